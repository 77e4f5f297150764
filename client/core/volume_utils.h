// Volume and size utilities that the desktop client's lists and its restore
// worker share with the recovery client: size texts and their comparison,
// which volumes may be offered, and the restore's progress
// (doc/client-core.md).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qvn {

inline constexpr size_t kSizeTextUnits = 32;  // the callers' buffers, terminator included
inline constexpr size_t kVolumeLabelUnits = 512;

// "0.0 MB" for 0; tenths of a MiB ("%d.%d MB") up to and including 1 GiB;
// tenths of a GiB ("%d.%d GB") above it; truncated, never rounded.
[[nodiscard]] std::u16string FormatSize(int64_t bytes);
// The tenths of a MiB a size text stands for: digits accumulate, a capital G
// multiplies what came before by 1024, everything else is skipped. Equal
// sizes in MB and GB compare equal ("1024.0 MB" and "1.0 GB": 10240).
[[nodiscard]] uint64_t ParseSizeText(std::u16string_view text);

// Whether the volume at |root| ("X:\") may be offered: fixed (or removable
// with |allow_removable|), opens, not a volume of an attached image, NTFS
// when |require_ntfs|. Its label in |*label| ("Local Disk" when it has
// none) when it may.
[[nodiscard]] bool GetUsableVolumeLabel(std::u16string* label, std::u16string_view root,
                                        bool allow_removable, bool require_ntfs);

// What the restore's progress drives (the restore dialog's progress bar).
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void SetRange(int32_t maximum) = 0;  // 0 .. maximum
  virtual void SetPosition(int32_t position) = 0;
};

// The view the restore worker hands the progress to; none (the initial
// value) means progress is ignored. A view that has gone is ignored too.
void SetProgressTarget(std::weak_ptr<ProgressView> view);
// The restore's progress callback: first the negated number of steps (the
// range from 0 and position 0), then the number of each step done.
void ReportProgress(int32_t value);

}  // namespace qvn
