#include "engine/merge.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "platform/files.h"

namespace qvn {
namespace {

// A dated recovery point folder, its backslash and the file name: the tail of
// an absolute parent path that a merge replaces.
constexpr size_t kDatedTail = 30;

// The header step's new parent paths, or nullopt when they cannot be
// rewritten: an absolute path that does not end in a dated folder and file,
// a relative path of entry n-1 that is not a reference, or a result that does
// not fit its field.
struct MergedPaths {
  std::u16string absolute;
  std::u16string relative;
};
std::optional<MergedPaths> NewParentPaths(const HeaderArea& image, const HeaderArea& last) {
  const std::optional<std::u16string> absolute = DecodePathField(image.locator1_data);
  const std::optional<std::u16string> relative = DecodePathField(last.locator2_data);
  if (!absolute || absolute->size() < kDatedTail + 2 ||
      (*absolute)[absolute->size() - kDatedTail - 1] != u'\\') {
    return std::nullopt;
  }
  if (!relative || relative->size() < 3 || (*relative)[0] != u'.') return std::nullopt;
  MergedPaths paths;
  paths.absolute = absolute->substr(0, absolute->size() - kDatedTail) + relative->substr(3);
  paths.relative = *relative;
  if (paths.absolute.size() > kPathFieldUnits) return std::nullopt;
  return paths;
}

}  // namespace

int Merge(std::u16string_view name, int n) {
  const std::u16string image(name);
  if (n == 0) {
    WriteLog(LOG_INFO, u"Merge: .qvn.new is ready, rename it directly: %s.", image);
    return ExchangeRebuiltImage(name);
  }
  if (n == kChainTooLong) {
    WriteLog(LOG_INFO, u"Merge: too many parent, try again later: %s.", image);
    return -1;
  }
  if (n == kChainParentMissing) {
    WriteLog(LOG_ERROR, u"Merge: parent isn't exist, cannot merge: %s.", image);
    return -1;
  }
  if (n < 0 || n >= static_cast<int>(kChainEntries)) return -1;

  VHDHandle& entry0 = ChainEntry(0);
  HeaderArea area = ParseHeaderArea(entry0.header_area, ByteOrder::kHost);
  const uint8_t settled =
      area.image_status == IMAGE_INCR_MERGE ? IMAGE_INCREMENTAL : IMAGE_CUMUL_RESYNC;
  if (n == 1) {
    // Already on the child of the base: nothing to fold, but the image must
    // not wait for a merge for ever.
    WriteLog(LOG_INFO, u"Merge: no need merge: %s.", image);
    alignas(kSector) HeaderAreaBytes bytes = entry0.header_area;
    bytes[kImageStatusOffset - kHeaderAreaOffset] = settled;
    return WriteOwnFields(RebuildCaller::kMerge, name, bytes);
  }

  // Paths first: a merged image whose Parent Unique Id names entry n while its
  // paths still lead to entry 1 would be read through the wrong parent.
  const HeaderArea last = ParseHeaderArea(ChainEntry(n - 1).header_area, ByteOrder::kHost);
  const std::optional<MergedPaths> paths = NewParentPaths(area, last);
  if (!paths) {
    WriteLog(LOG_WARNING, u"Merge: parent info is wrong: %s.", image);
    WriteLog(LOG_WARNING, u"Merge: failed exit %s.", image);
    return -1;
  }
  const std::u16string working = WorkingFileName(name);
  if (working.empty()) {
    WriteLog(LOG_ERROR, u"Merge:CreateFile failed.");
    return -1;
  }

  area.header.parent_unique_id = ParseFooter(ChainEntry(n).footer, ByteOrder::kHost).unique_id;
  area.image_status = settled;
  (void)EncodePathField(paths->relative, area.locator2_data);
  (void)EncodePathField(paths->absolute, area.locator1_data);
  // The locator entries keep their places; their lengths follow the paths
  // (unchanged for dated folders, whose references all have one length).
  for (ParentLocator& locator : area.header.locators) {
    if (locator.data_offset == kLocator1DataOffset) {
      locator.data_length = static_cast<uint32_t>(paths->absolute.size() * 2);
    } else if (locator.data_offset == kLocator2DataOffset) {
      locator.data_length = static_cast<uint32_t>(paths->relative.size() * 2);
    }
  }
  alignas(kSector) HeaderAreaBytes header;
  BuildHeaderArea(area, header, ByteOrder::kHost);

  // Entry n (the child of the base) is never read.
  const BlockRule rule = [n](uint32_t k, RebuildBlock& out) {
    return FoldBlock(RebuildCaller::kMerge, n, k, out);
  };
  platform::File hold;
  if (RebuildImage(RebuildCaller::kMerge, working, image, header, entry0.footer, false, rule,
                   &hold) != 0) {
    return -1;
  }
  return ExchangeRebuiltImage(name);
}

}  // namespace qvn
