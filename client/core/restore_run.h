// One restore run of a restore dialog's list, as its worker thread does it:
// the size check, the locks, the confirmation, the restore of each volume and
// the clean-up (doc/recovery-client.md). The recovery client's worker is
// RunVolumeRestore; the desktop client's Restore Volumes worker is the same
// run with its image check between the two steps:
//
//   RestoreRun run(path, rows, &window, &restorer, progress);
//   run.CheckSizes();
//   ... its own image check, unticking through window.Uncheck and
//       run.rows()[i].checked ...
//   return run.LockAndRestore({.confirm = true, .show_summary = true});
//
// The run works on its own copy of the rows (the dialog is disabled while
// its worker runs, so the list cannot change under it) and shows every
// change, text and question through RestoreRunWindow, whose calls the dialog
// runs on its user-interface thread (CallOnUiThread, ui_call.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/volume_utils.h"

// A volume handle as the engine's LockVolume hands it out (engine/exports.h).
struct LockedVolume;

namespace qvn {

inline constexpr std::u16string_view kTooSmallText =
    u"Some volumes was unchecked automatically, since destinations are too small.";
inline constexpr std::u16string_view kFailedToLockText = u"Failed to Lock ";
inline constexpr std::u16string_view kNoVolumeLockedText =
    u", no volume will be restore, please close explorer or other applecations, try again then.";
inline constexpr std::u16string_view kSomeNotLockedText =
    u", do you want to just restore other volumes? Or close explorer or other applecations, try "
    u"again then.";
inline constexpr std::u16string_view kAllDataText =
    u"ALL DATA on destination volume(s) will be lost, are you sure you want to continue with the "
    u"recovery?";
inline constexpr std::u16string_view kRestoringText = u"Restoring %s...";
inline constexpr std::u16string_view kRestoreFailedText =
    u"Restore %s failed, do you want to continue with the recovery for other volumes?";
inline constexpr std::u16string_view kDoneText = u"Done.";
// Image paths are cut to this many characters.
inline constexpr size_t kRestorePathChars = 255;

// One row of a restore list as the run sees it.
struct RestoreRow {
  bool checked = false;
  std::u16string source;       // column 0: the image file's name in the recovery point
  std::u16string destination;  // column 2: DestinationText of the chosen volume, or empty
  int64_t source_length = 0;   // the source volume's length recorded in the image
  // The destination volume's length (Volumes::VolumeLength when it was
  // chosen); 0 unknown.
  int64_t destination_length = 0;
};

// The dialog as its worker reaches it. Every call returns once the dialog
// has handled it; Ask returns IDYES or IDNO.
class RestoreRunWindow {
 public:
  virtual ~RestoreRunWindow() = default;
  virtual void Uncheck(int row) = 0;
  virtual void SetStatus(std::u16string_view text) = 0;  // static 1015
  virtual void ShowMessage(std::u16string_view text) = 0;
  [[nodiscard]] virtual int Ask(std::u16string_view text) = 0;
};

// The engine's restore path (the exports LockVolume, RestoreVolume and the
// release of a volume that was not restored).
class VolumeRestorer {
 public:
  virtual ~VolumeRestorer() = default;
  // LockVolume: |drive_text|'s first character is the letter ("D: ").
  // The locked volume, or null.
  [[nodiscard]] virtual LockedVolume* Lock(std::u16string_view drive_text) = 0;
  // RestoreVolume with ReportProgress as its progress: 0 or more when the
  // image chain is on the volume and the volume was released; negative when
  // it failed, the volume still locked.
  [[nodiscard]] virtual int32_t Restore(LockedVolume* volume, std::u16string_view image_path) = 0;
  // A volume that was not restored: the desktop client's UnlockVolume; the
  // recovery client's dismount, unlock and close.
  virtual void Release(LockedVolume* volume) = 0;
};

struct RestoreRunOptions {
  bool confirm = true;       // ask kAllDataText before anything is written
  bool show_summary = true;  // "Restore C: D: successfully." when a volume was restored
};

class RestoreRun {
 public:
  // |path| the recovery point folder; |progress| the dialog's progress bar
  // (set as the progress target while volumes are restored).
  RestoreRun(std::u16string path, std::vector<RestoreRow> rows, RestoreRunWindow* window,
             VolumeRestorer* restorer, std::weak_ptr<ProgressView> progress);

  // The size check: every checked row without a destination, or whose
  // source volume is longer than the destination volume (bytes; equal
  // lengths pass), is unticked, and kTooSmallText shown once when one was.
  // True when a row was unticked.
  bool CheckSizes();

  // Locks the checked rows' volumes (asking whether to go on when some do
  // not lock), confirms when |options| say so, restores each locked volume
  // in row order and releases every volume that was not restored.
  // Returns 0 when at least one volume was restored and no answer stopped
  // the run, else -1 (nothing locked, a No, or every restore failed).
  [[nodiscard]] int LockAndRestore(const RestoreRunOptions& options);

  [[nodiscard]] std::vector<RestoreRow>& rows() { return rows_; }
  // Volumes restored by LockAndRestore.
  [[nodiscard]] int restored() const { return restored_; }

 private:
  void Uncheck(size_t row);

  std::u16string path_;
  std::vector<RestoreRow> rows_;
  RestoreRunWindow* window_;
  VolumeRestorer* restorer_;
  std::weak_ptr<ProgressView> progress_;
  int restored_ = 0;
};

// The drive text of a destination cell: its letter, a colon and a blank
// ("D: "); empty for a cell that names no volume.
[[nodiscard]] std::u16string DestinationDriveText(std::u16string_view cell);

// The recovery client's worker: CheckSizes, then LockAndRestore with the
// confirmation unless |automatic| (the countdown started it) and the
// summary only when the computer does not reboot afterwards.
[[nodiscard]] int RunVolumeRestore(RestoreRun& run, bool automatic, bool reboot_when_finished);

}  // namespace qvn
