#include "engine/resync.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qvn {
namespace {

constexpr size_t kPieceSize = 4096;
constexpr size_t kPieces = kSectorBitmapSize;
constexpr size_t kDatedTail = 30;
constexpr size_t kDirectoryUnits = 256;

bool ReadBlockLogged(size_t index, uint32_t k, const char16_t* const (&lines)[3]) {
  int failed = 0;
  if (ReadChainBlock(index, k, &failed)) return true;
  if (failed == 0) {
    WriteLog(LOG_ERROR, lines[0]);
  } else {
    WriteLog(LOG_ERROR, lines[failed], platform::GetLastError());
  }
  return false;
}

// True when one of entries 1..last holds piece |p| of block |k| (their
// sector bitmaps read for the block).
bool HeldAbove(int last, uint32_t k, size_t p) {
  for (int j = 1; j <= last; ++j) {
    const VHDHandle& entry = ChainEntry(j);
    if (BatEntry(entry, k) != kBatAbsent && entry.sector_bitmap[p] != 0) return true;
  }
  return false;
}

// The entry of m..n that gives piece |p| of block |k| to the old chain (a
// dynamic disk holds every piece of its present blocks); null when none.
const VHDHandle* OldChainHolder(int m, int n, uint32_t k, size_t p) {
  for (int j = m; j <= n; ++j) {
    const VHDHandle& entry = ChainEntry(j);
    if (BatEntry(entry, k) == kBatAbsent) continue;
    if (entry.sector_bitmap[p] != 0 ||
        ParseFooter(entry.footer, ByteOrder::kHost).disk_type == kDiskTypeDynamic) {
      return &entry;
    }
  }
  return nullptr;
}

// The index of the image's old parent in the alternate chain: the entry whose
// Unique Id the image names (the base for a differential); 1 (nothing lies
// between) when none does.
int OldParentIndex(int n, uint32_t mode) {
  if (mode == 2) return n;
  const platform::Guid parent =
      ParseHeaderArea(ChainEntry(0).header_area, ByteOrder::kHost).header.parent_unique_id;
  for (int j = 1; j <= n; ++j) {
    const platform::Guid id = ParseFooter(ChainEntry(j).footer, ByteOrder::kHost).unique_id;
    if (std::memcmp(id.bytes, parent.bytes, sizeof id.bytes) == 0) return j;
  }
  return 1;
}

// The resync block rule: the image's pieces that the alternate chain (entries
// 1..n) does not already hold with the same bytes.
//
// The image's old parent is entry |m| of the alternate chain (the base, entry
// n, for a differential; the alternate parent itself, m = 1, for a merged
// cumulative image). A piece that one of entries 1..m-1 holds and the image
// does not was read through the old parent before the re-parenting and would
// be read from that entry after it; such a piece is written into the rebuilt
// image with the bytes the old chain gave it, so that the volume stays the
// same byte for byte.
int ResyncBlock(int n, int m, uint32_t k, RebuildBlock& out) {
  VHDHandle& own = ChainEntry(0);
  const bool own_present = BatEntry(own, k) != kBatAbsent;
  const int bridged = m - 1;  // entries 1..bridged lie above the old parent
  bool bridge = false;
  for (int j = 1; j <= bridged && !bridge; ++j) bridge = BatEntry(ChainEntry(j), k) != kBatAbsent;
  if (!own_present && !bridge) return 0;
  static constexpr const char16_t* kOwnLines[] = {u"Resync:SetFilePointerEx3 failed.",
                                                  u"Resync:ReadFile bitmap2 failed, %d.",
                                                  u"Resync:ReadFile buf2 failed, %d."};
  static constexpr const char16_t* kAncestorLines[] = {u"Resync:SetFilePointerEx4 failed.",
                                                       u"Resync:ReadFile bitmap3 failed, %d.",
                                                       u"Resync:ReadFile buf3 failed, %d."};
  if (own_present) {
    if (!ReadBlockLogged(0, k, kOwnLines)) return -1;
  } else {
    own.sector_bitmap.fill(0);
  }
  bool any_ancestor = false;
  for (int j = 1; j <= n; ++j) {
    if (BatEntry(ChainEntry(j), k) == kBatAbsent) continue;
    if (!ReadBlockLogged(j, k, kAncestorLines)) return -1;
    any_ancestor = true;
  }
  if (!any_ancestor) {
    // Only the image holds the block: it is written as it is.
    std::memcpy(out.data.data(), own.block_buffer.get(), kBlockSize);
    for (size_t p = 0; p < kPieces; ++p) {
      if (own.sector_bitmap[p] == 0) {
        out.bitmap[p] = 0;
        std::memset(out.data.data() + p * kPieceSize, 0, kPieceSize);
      } else {
        out.bitmap[p] = 0xFF;
      }
    }
    return 1;
  }
  bool kept_any = false;
  for (size_t p = 0; p < kPieces; ++p) {
    uint8_t* piece = out.data.data() + p * kPieceSize;
    const uint8_t own_byte = own.sector_bitmap[p];
    if (own_byte == 0) {
      if (bridged > 0 && HeldAbove(bridged, k, p)) {
        // What the image showed here came through its old parent.
        const VHDHandle* holder = OldChainHolder(m, n, k, p);
        if (holder) {
          std::memcpy(piece, holder->block_buffer.get() + p * kPieceSize, kPieceSize);
        } else {
          std::memset(piece, 0, kPieceSize);
        }
        out.bitmap[p] = 0xFF;
        kept_any = true;
      } else {
        out.bitmap[p] = 0;
        std::memset(piece, 0, kPieceSize);
      }
      continue;
    }
    const uint8_t* own_piece = own.block_buffer.get() + p * kPieceSize;
    const VHDHandle* nearest = nullptr;
    for (int j = 1; j <= n && !nearest; ++j) {
      const VHDHandle& entry = ChainEntry(j);
      if (BatEntry(entry, k) != kBatAbsent && entry.sector_bitmap[p] != 0) nearest = &entry;
    }
    const bool keep =
        !nearest || nearest->sector_bitmap[p] != own_byte ||
        CompareBlock(std::span<const uint8_t, kPieceSize>(own_piece, kPieceSize),
                     std::span<const uint8_t, kPieceSize>(
                         nearest->block_buffer.get() + p * kPieceSize, kPieceSize)) != 0;
    if (keep) {
      std::memcpy(piece, own_piece, kPieceSize);
      out.bitmap[p] = 0xFF;
      kept_any = true;
    } else {
      out.bitmap[p] = 0;
      std::memset(piece, 0, kPieceSize);
    }
  }
  return kept_any ? 1 : 0;
}

std::u16string FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// The resync header step on |area| (entry 0's, host order). False when a path
// check fails: the rebuilt image would then still be read through its old
// parent, so it must not replace the image.
bool ResyncHeaderStep(HeaderArea& area, uint32_t mode, std::u16string_view image) {
  area.header.parent_unique_id = ParseFooter(ChainEntry(1).footer, ByteOrder::kHost).unique_id;
  area.image_status = IMAGE_RESYNCED;
  const std::u16string absolute = DecodePathField(area.locator1_data).value_or(u"");
  const std::u16string relative = DecodePathField(area.locator2_data).value_or(u"");
  const std::u16string alternate = DecodePathField(area.alternate_parent_path).value_or(u"");
  std::u16string new_absolute = absolute;
  std::u16string new_relative = relative;
  if (mode == 2) {
    if (alternate.starts_with(u"..\\..\\")) {
      // The alternate parent is the base, which is the parent already.
    } else if (!alternate.starts_with(u"..\\")) {
      WriteLog(LOG_WARNING, u"Resync: parent info is wrong2: %s.", std::u16string(image));
      return false;
    } else {
      const std::u16string directory = platform::GetCurrentDirectory();
      const size_t slash = directory.rfind(u'\\');
      if (directory.size() >= kDirectoryUnits || slash == std::u16string::npos) {
        WriteLog(LOG_WARNING, u"Resync: parent info is wrong: %s.", std::u16string(image));
        return false;
      }
      const std::u16string folders = directory.substr(0, slash);
      new_absolute = platform::Format(u"%s\\%s", folders, std::u16string_view(alternate).substr(3));
      new_relative = u"..\\" + new_absolute.substr(folders.size() + 1);
      if (new_absolute.size() > kPathFieldUnits ||
          !SetParentUnicodeName(area.header, FileNameOf(alternate))) {
        WriteLog(LOG_WARNING, u"Resync: parent info is wrong: %s.", std::u16string(image));
        return false;
      }
      area.alternate_parent_path = area.locator2_data;
    }
  } else {
    if (absolute.size() < kDatedTail + 2 || absolute[absolute.size() - kDatedTail - 1] != u'\\') {
      WriteLog(LOG_WARNING, u"Resync: parent info is wrong4: %s.", std::u16string(image));
      return false;
    }
    if (!alternate.starts_with(u".") || alternate.size() < 3 || relative.size() < 3) {
      WriteLog(LOG_WARNING, u"Resync: parent info is wrong3: %s.", std::u16string(image));
      return false;
    }
    const std::u16string part = alternate.substr(3);
    new_absolute = absolute.substr(0, absolute.size() - kDatedTail) + part;
    new_relative = relative.substr(0, 3) + part;
    if (new_absolute.size() > kPathFieldUnits || new_relative.size() > kPathFieldUnits) {
      WriteLog(LOG_WARNING, u"Resync: parent info is wrong4: %s.", std::u16string(image));
      return false;
    }
    area.alternate_parent_path = area.locator2_data;
  }
  return SetParentLocators(area, new_absolute, new_relative);
}

// Keeps the old image and settles it. Its own fields are derived from the
// header area as read, whatever a header step did in memory: status 2 and
// AlternateParentPath = its own relative parent path.
int KeepOldImage(std::u16string_view name, std::span<const uint8_t, kHeaderAreaSize> original,
                 bool had_new) {
  const std::u16string image(name);
  alignas(kSector) HeaderAreaBytes bytes;
  std::copy(original.begin(), original.end(), bytes.begin());
  std::copy_n(bytes.begin() + (kLocator2DataOffset - kHeaderAreaOffset), kPathFieldSize,
              bytes.begin() + (kAlternatePathOffset - kHeaderAreaOffset));
  bytes[kImageStatusOffset - kHeaderAreaOffset] = IMAGE_RESYNCED;
  if (WriteOwnFields(RebuildCaller::kResync, name, bytes) != 0) return -1;
  const std::u16string working = WorkingFileName(name);
  if (!working.empty()) platform::DeleteFile(working);
  if (had_new) {
    WriteLog(LOG_INFO, u"Resync: incr vhd is larger than diff vhd, use diff vhd directly: %s.",
             image);
  } else {
    WriteLog(LOG_INFO, u"Resync: cannot generate incr vhd, use diff vhd directly: %s.", image);
  }
  return 0;
}

// The size decision: the rebuilt file when it exists (and, for a cumulative
// image, is small enough), else the old image settled.
int Decide(std::u16string_view name, uint32_t mode,
           std::span<const uint8_t, kHeaderAreaSize> original) {
  uint32_t high = 0;
  platform::SetLastError(0);
  const uint32_t low = GetCompressedFileSize(name, &high);
  if (low == 0xFFFFFFFF && platform::GetLastError() != 0) {
    WriteLog(LOG_ERROR, u"Resync:GetCompressedFileSize failed.");
    return -1;
  }
  const uint64_t old_size = (uint64_t{high} << 32) | low;
  const std::u16string working = WorkingFileName(name);
  uint32_t new_high = 0;
  platform::SetLastError(0);
  const uint32_t new_low = working.empty() ? 0xFFFFFFFF : GetCompressedFileSize(working, &new_high);
  const bool has_new =
      !(new_low == 0xFFFFFFFF && (working.empty() || platform::GetLastError() != 0));
  const uint64_t new_size = (uint64_t{new_high} << 32) | new_low;
  const bool replace = has_new && (mode == 2 || RebuiltIsSmallEnough(old_size, new_size));
  if (replace) return ExchangeRebuiltImage(name);
  return KeepOldImage(name, original, has_new);
}

}  // namespace

int CompareBlock(std::span<const uint8_t, 4096> a, std::span<const uint8_t, 4096> b) {
  for (size_t offset = 0; offset < 4096; offset += 256) {
    if (std::memcmp(a.data() + offset, b.data() + offset, 8) != 0) return 1;
  }
  return std::memcmp(b.data(), a.data(), 4096);
}

uint32_t GetCompressedFileSize(std::u16string_view path, uint32_t* high) {
  // The store's files are plain on this system: their size is what they take.
  platform::FindData data;
  platform::FindHandle find = platform::FindFirstFile(path, &data);
  if (!find) {
    if (platform::GetLastError() == 0) platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    *high = 0;
    return 0xFFFFFFFF;
  }
  *high = static_cast<uint32_t>(data.size >> 32);
  platform::SetLastError(0);
  return static_cast<uint32_t>(data.size);
}

int Resync(std::u16string_view name, int n, uint32_t mode) {
  const std::u16string image(name);
  alignas(kSector) const HeaderAreaBytes original = ChainEntry(0).header_area;
  if (n == 0) {
    WriteLog(LOG_INFO, u"Resync: .qvn.new is ready: %s.", image);
    return Decide(name, mode, original);
  }
  if (n == kChainTooLong) {
    WriteLog(LOG_INFO, u"Resync: Too many parents, use diff vhd: %s.", image);
    return KeepOldImage(name, original, false);
  }
  if (n == kChainParentMissing) {
    WriteLog(LOG_INFO, u"Resync: parent isn't existed, use diff vhd: %s.", image);
    return KeepOldImage(name, original, false);
  }
  if (n < 0 || n >= static_cast<int>(kChainEntries) || (mode != 2 && mode != 3)) return -1;

  HeaderArea area = ParseHeaderArea(original, ByteOrder::kHost);
  if (!ResyncHeaderStep(area, mode, name)) return KeepOldImage(name, original, false);
  const std::u16string working = WorkingFileName(name);
  if (working.empty()) {
    WriteLog(LOG_ERROR, u"Resync:CreateFile failed.");
    return -1;
  }
  alignas(kSector) HeaderAreaBytes header;
  BuildHeaderArea(area, header, ByteOrder::kHost);
  Footer footer = ParseFooter(ChainEntry(0).footer, ByteOrder::kHost);
  footer.disk_type = kDiskTypeDifferencing;
  alignas(kSector) FooterBytes footer_bytes;
  BuildFooter(footer, footer_bytes, ByteOrder::kHost);

  const int m = OldParentIndex(n, mode);
  const BlockRule rule = [n, m](uint32_t k, RebuildBlock& out) {
    return ResyncBlock(n, m, k, out);
  };
  platform::File hold;
  if (RebuildImage(RebuildCaller::kResync, working, image, header, footer_bytes, true, rule,
                   &hold) != 0) {
    return -1;
  }
  return Decide(name, mode, original);
}

}  // namespace qvn
