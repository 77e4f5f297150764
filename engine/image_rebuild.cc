#include "engine/image_rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/image_chain.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qvn {
namespace {

constexpr uint32_t kShareAll =
    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
// The footer fields before Checksum add up to 64 bytes, from the cookie (8) through the disk type
// (4).
constexpr size_t kFooterChecksumOffset = 64;

// Null unless SetRebuildHookForTest sets it; Hook then does nothing.
RebuildHook g_hook = nullptr;

void Hook(RebuildPoint point, uint32_t k = 0) {
  if (g_hook) g_hook(point, k);
}

// The new block's buffers, allocated once for the process and reused; and
// the slot (bitmap and data) of the newest holder of a folded block.
struct RebuildBuffers {
  AlignedBuffer bitmap;
  AlignedBuffer data;
  AlignedBuffer newest_slot;
};

// The object is never freed, so no destructor runs at process exit. All rebuilds use this one pair
// of buffers, so two must not run at the same time.
RebuildBuffers& Buffers() {
  static RebuildBuffers* buffers = new RebuildBuffers;
  return *buffers;
}

std::u16string_view CallerName(RebuildCaller caller) {
  switch (caller) {
    case RebuildCaller::kMerge:
      return u"Merge";
    case RebuildCaller::kResync:
      return u"Resync";
    case RebuildCaller::kRestoreVolume:
      return u"RestoreVolume";
    case RebuildCaller::kCreateVHDFile:
      break;
  }
  return u"CreateVHDFile";
}

// Logs "<caller><text>" at |level|.
void Line(RebuildCaller caller, uint32_t level, std::u16string_view text) {
  std::u16string message(CallerName(caller));
  message += text;
  WriteLog(level, message);
}

bool Exists(std::u16string_view path) {
  return platform::GetFileAttributes(path) != platform::INVALID_FILE_ATTRIBUTES;
}

// Gives an empty string when |name| is empty or the result would not fit in kWorkingNameUnits with
// one unit to spare. Callers must test for that before they touch a file.
std::u16string SuffixedName(std::u16string_view name, std::u16string_view suffix) {
  if (name.empty() || name.size() + suffix.size() + 1 > kWorkingNameUnits) return {};
  std::u16string out(name);
  out += suffix;
  return out;
}

// The rebuild's steps 2 to 9; false after the failed step's line.
bool WriteTarget(RebuildCaller caller, platform::File& target,
                 std::span<const uint8_t, kHeaderAreaSize> header_area,
                 std::span<const uint8_t, kFooterSize> footer, bool footer_changed,
                 const BlockRule& rule) {
  VHDHandle& image = ChainEntry(0);
  const uint32_t bat_size = image.bat_size;
  RebuildBuffers& buffers = Buffers();
  if (!buffers.bitmap) buffers.bitmap = AllocateAligned(kSectorBitmapSize);
  if (!buffers.data) buffers.data = AllocateAligned(kBlockSize);
  AlignedBuffer bat = AllocateAligned(bat_size);
  if (!buffers.bitmap || !buffers.data || !bat) {
    Line(caller, LOG_ERROR, u":malloc failed.");
    return false;
  }
  RebuildBlock block{std::span<uint8_t, kSectorBitmapSize>(buffers.bitmap.get(), kSectorBitmapSize),
                     std::span<uint8_t, kBlockSize>(buffers.data.get(), kBlockSize)};

  // Block 0: its bitmap and MBR sector, right behind entry 0's BAT.
  const int64_t block0 = int64_t{kBatOffset} + bat_size;
  if (!platform::SetFilePointerEx(image.file, block0, nullptr, platform::FILE_BEGIN)) {
    Line(caller, LOG_ERROR, u":SetFilePointerEx failed.");
    return false;
  }
  const std::span<uint8_t> block0_in[] = {block.bitmap, block.data.first(kSector)};
  uint32_t got = 0;
  const bool read0 = platform::ReadFileScatter(image.file, block0_in, &got);
  if (got < kSectorBitmapSize) {
    Line(caller, LOG_ERROR, u":ReadFile bitmap failed.");
    return false;
  }
  if (!read0 || got != kSectorBitmapSize + kSector) {
    Line(caller, LOG_ERROR, u":ReadFile MBR failed.");
    return false;
  }
  std::fill(bat.get(), bat.get() + bat_size, uint8_t{0xFF});
  platform::StoreBigEndian32(bat.get(), Block0Sector(bat_size));
  if (!platform::SetFilePointerEx(target, block0, nullptr, platform::FILE_BEGIN)) {
    Line(caller, LOG_ERROR, u":SetFilePointerEx2 failed.");
    return false;
  }
  const std::span<const uint8_t> block0_out[] = {block.bitmap, block.data.first(kSector)};
  uint32_t put = 0;
  const bool wrote0 = platform::WriteFileGather(target, block0_out, &put);
  if (put < kSectorBitmapSize) {
    Line(caller, LOG_ERROR, u":WriteFile bitmap failed.");
    return false;
  }
  if (!wrote0 || put != kSectorBitmapSize + kSector) {
    Line(caller, LOG_ERROR, u":WriteFile MBR failed.");
    return false;
  }
  // Block 0 keeps a whole slot; only its first 1,024 bytes are written.
  if (!platform::SetFilePointerEx(target, static_cast<int64_t>(FirstDataBlockOffset(bat_size)),
                                  nullptr, platform::FILE_BEGIN)) {
    Line(caller, LOG_ERROR,
         caller == RebuildCaller::kResync ? u":SetFilePointerEx2 failed."
                                          : u":SetFilePointerEx3 failed.");
    return false;
  }

  // The blocks go out as one stream whose writes end on 4 KiB, as the
  // image writer writes them (BlockStream).
  const std::u16string_view data_line =
      caller == RebuildCaller::kResync ? u":WriteFile buf2 failed." : u":WriteFile buf failed.";
  BlockStream stream(static_cast<int64_t>(FirstDataBlockOffset(bat_size)));
  for (uint32_t k = 1; k < image.block_count; ++k) {
    if (ExitRequested()) {
      Line(caller, LOG_INFO, u": service exit.");
      return false;
    }
    const int verdict = rule(k, block);
    if (verdict < 0) return false;
    if (verdict == 0) continue;
    platform::StoreBigEndian32(bat.get() + 4 * size_t{k},
                               static_cast<uint32_t>(stream.next() / kSector));
    // What is carried, the bitmap and the data side by side, in one transfer.
    const BlockStream::Result put = stream.Put(target, block.bitmap, block.data);
    if (put == BlockStream::Result::kPositionFailed) {
      Line(caller, LOG_ERROR, u":SetFilePointerEx5 failed.");
      return false;
    }
    if (put == BlockStream::Result::kBitmapFailed) {
      Line(caller, LOG_ERROR, u":WriteFile bitmap2 failed.");
      return false;
    }
    if (put != BlockStream::Result::kWritten) {
      Line(caller, LOG_ERROR, data_line);
      return false;
    }
    Hook(RebuildPoint::kBlockWritten, k);
  }
  // The last block's carried end; the target's position is then behind it.
  if (const int finished = stream.Finish(target); finished != 1) {
    Line(caller, LOG_ERROR, finished < 0 ? u":SetFilePointerEx5 failed." : data_line);
    return false;
  }

  // Checksums and byte order: the header's checksum always, the footer's
  // only when the header step changed it (else it stays byte for byte).
  alignas(kSector) HeaderAreaBytes area_bytes;
  BuildHeaderArea(ParseHeaderArea(header_area, ByteOrder::kHost), area_bytes, ByteOrder::kDisk);
  alignas(kSector) FooterBytes footer_bytes;
  std::copy(footer.begin(), footer.end(), footer_bytes.begin());
  SwapFooter(footer_bytes);
  if (footer_changed) {
    platform::StoreBigEndian32(footer_bytes.data() + kFooterChecksumOffset, 0);
    platform::StoreBigEndian32(footer_bytes.data() + kFooterChecksumOffset,
                               FooterChecksum(footer_bytes));
  }
  if (WriteHeaderFooter(target, area_bytes, footer_bytes,
                        std::span<const uint8_t>(bat.get(), bat_size)) != 1) {
    return false;
  }
  // The exchange renames this file into the image's place: its bytes must be
  // on the disk before the name is.
  if (!platform::FlushFileBuffers(target)) {
    Line(caller, LOG_ERROR, u":FlushFileBuffers failed.");
    return false;
  }
  return true;
}

}  // namespace

std::u16string WorkingFileName(std::u16string_view name) {
  return SuffixedName(name, kWorkingSuffix);
}
std::u16string OldFileName(std::u16string_view name) { return SuffixedName(name, kOldSuffix); }

void SetRebuildHookForTest(RebuildHook hook) { g_hook = hook; }

int FoldBlock(RebuildCaller caller, int entries, uint32_t k, RebuildBlock& out) {
  constexpr size_t kPieceSize = 4096;
  constexpr size_t kPieces = kSectorBitmapSize;
  const bool restore = caller == RebuildCaller::kRestoreVolume;
  const auto seek = [caller, restore](platform::File& file, uint64_t offset) {
    if (platform::SetFilePointerEx(file, static_cast<int64_t>(offset), nullptr,
                                   platform::FILE_BEGIN)) {
      return true;
    }
    Line(caller, LOG_ERROR,
         restore ? u":SetFilePointerEx2 failed." : u":SetFilePointerEx4 failed.");
    return false;
  };
  const auto bitmap_failed = [caller, restore] {
    Line(caller, LOG_ERROR, restore ? u":ReadFile bitmap failed." : u":ReadFile bitmap2 failed.");
    return -1;
  };
  const auto data_failed = [caller] {
    Line(caller, LOG_ERROR, u":ReadFile buf failed.");
    return -1;
  };
  // The newest holder nearly always supplies pieces: its bitmap and data
  // come in one transfer. Older holders' bitmaps come first, their data only
  // when they supply a piece.
  AlignedBuffer& newest_slot = Buffers().newest_slot;
  if (!newest_slot) newest_slot = AllocateAligned(kBlockSlotSize);
  if (!newest_slot) {
    Line(caller, LOG_ERROR, u":malloc failed.");
    return -1;
  }
  std::array<uint32_t, kChainEntries> sector{};
  int newest = -1;
  for (int j = 0; j < entries; ++j) {
    VHDHandle& entry = ChainEntry(j);
    sector[j] = BatEntry(entry, k);
    if (sector[j] == kBatAbsent) continue;
    if (!seek(entry.file, uint64_t{sector[j]} * kSector)) return -1;
    if (newest < 0) {
      newest = j;
      uint32_t read = 0;
      if (!platform::ReadFile(entry.file, std::span<uint8_t>(newest_slot.get(), kBlockSlotSize),
                              &read) ||
          read != kBlockSlotSize) {
        return read < kSectorBitmapSize ? bitmap_failed() : data_failed();
      }
      std::memcpy(entry.sector_bitmap.data(), newest_slot.get(), kSectorBitmapSize);
      continue;
    }
    if (!ReadExactly(entry.file, entry.sector_bitmap)) return bitmap_failed();
  }
  if (newest < 0) return 0;

  std::array<int8_t, kPieces> supplier;
  std::array<bool, kChainEntries> needed{};
  bool held = false;
  for (size_t p = 0; p < kPieces; ++p) {
    supplier[p] = -1;
    for (int j = 0; j < entries; ++j) {
      if (sector[j] != kBatAbsent && ChainEntry(j).sector_bitmap[p] != 0) {
        supplier[p] = static_cast<int8_t>(j);
        needed[j] = true;
        held = true;
        break;
      }
    }
  }
  if (!held) return 0;
  std::array<const uint8_t*, kChainEntries> data{};
  data[newest] = newest_slot.get() + kSectorBitmapSize;
  for (int j = newest + 1; j < entries; ++j) {
    if (!needed[j]) continue;
    VHDHandle& entry = ChainEntry(j);
    if (!seek(entry.file, uint64_t{sector[j]} * kSector + kSectorBitmapSize)) return -1;
    if (!ReadExactly(entry.file, std::span<uint8_t>(entry.block_buffer.get(), kBlockSize))) {
      return data_failed();
    }
    data[j] = entry.block_buffer.get();
  }
  for (size_t p = 0; p < kPieces; ++p) {
    uint8_t* piece = out.data.data() + p * kPieceSize;
    if (supplier[p] >= 0) {
      out.bitmap[p] = 0xFF;
      std::memcpy(piece, data[supplier[p]] + p * kPieceSize, kPieceSize);
    } else {
      out.bitmap[p] = 0;
      std::memset(piece, 0, kPieceSize);
    }
  }
  return 1;
}

bool ReadChainBlock(size_t index, uint32_t k, int* failed_step) {
  VHDHandle& entry = ChainEntry(index);
  const uint32_t sector = BatEntry(entry, k);
  if (!platform::SetFilePointerEx(entry.file, int64_t{sector} * kSector, nullptr,
                                  platform::FILE_BEGIN)) {
    *failed_step = 0;
    return false;
  }
  const std::span<uint8_t> pieces[] = {entry.sector_bitmap,
                                       std::span<uint8_t>(entry.block_buffer.get(), kBlockSize)};
  uint32_t got = 0;
  const bool read = platform::ReadFileScatter(entry.file, pieces, &got);
  if (got < kSectorBitmapSize) {
    *failed_step = 1;
    return false;
  }
  if (!read || got != kSectorBitmapSize + kBlockSize) {
    *failed_step = 2;
    return false;
  }
  return true;
}

int RebuildImage(RebuildCaller caller, std::u16string_view target, std::u16string_view log_name,
                 std::span<const uint8_t, kHeaderAreaSize> header_area,
                 std::span<const uint8_t, kFooterSize> footer, bool footer_changed,
                 const BlockRule& rule, platform::File* hold) {
  platform::File file =
      platform::CreateFile(target, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                           platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_FLAG_NO_BUFFERING);
  if (!file) {
    Line(caller, LOG_ERROR, u":CreateFile failed.");
    return -1;
  }
  const bool done = WriteTarget(caller, file, header_area, footer, footer_changed, rule);
  if (done) *hold = platform::HoldFile(target);
  file.Close();
  if (done) return 0;
  platform::DeleteFile(target);
  std::u16string message(CallerName(caller));
  message += u": failed exit %s.";
  WriteLog(LOG_WARNING, message, std::u16string(log_name));
  return -1;
}

// Updates an existing image in place, from file offset 0xA00 to 0xDFF. These fields lie behind the
// 1,024-byte dynamic header, so no checksum changes, and they are little-endian in either order,
// so a host-order |header_area| can be written as it is.
int WriteOwnFields(RebuildCaller caller, std::u16string_view name,
                   std::span<const uint8_t, kHeaderAreaSize> header_area) {
  platform::File file =
      platform::CreateFile(name, platform::GENERIC_WRITE, kShareAll, platform::OPEN_EXISTING,
                           platform::FILE_ATTRIBUTE_NORMAL);
  if (!file) {
    Line(caller, LOG_ERROR, u":CreateFile2 failed.");
    return -1;
  }
  if (!platform::SetFilePointerEx(file, kAlternatePathOffset, nullptr, platform::FILE_BEGIN)) {
    Line(caller, LOG_ERROR, u":SetFilePointerEx6 failed.");
    return -1;
  }
  // Skips 0xA00 - 0x200 = 2,048 bytes of the area and writes the remaining 1,024.
  if (!WriteExactly(file, header_area.subspan(kAlternatePathOffset - kHeaderAreaOffset))) {
    Line(caller, LOG_ERROR, u":WriteFile header to org vhd failed.");
    return -1;
  }
  file.Close();
  platform::SetFileAttributes(name, platform::FILE_ATTRIBUTE_SYSTEM);
  return 0;
}

int ExchangeRebuiltImage(std::u16string_view name) {
  const std::u16string old_name = OldFileName(name);
  const std::u16string working = WorkingFileName(name);
  if (old_name.empty()) return -1;
  platform::DeleteFile(old_name);
  Hook(RebuildPoint::kOldDeleted);
  if (!platform::MoveFile(name, old_name)) return -1;
  Hook(RebuildPoint::kRenamedToOld);
  if (!platform::MoveFile(working, name)) {
    platform::MoveFile(old_name, name);
    return -1;
  }
  Hook(RebuildPoint::kRenamedToImage);
  // The old file goes only once the new name is on the disk.
  if (!platform::FlushFolder(u".")) return -1;
  platform::DeleteFile(old_name);
  return 0;
}

bool IsWorkingFileComplete(std::u16string_view working_name) {
  platform::File file = platform::CreateFile(working_name, platform::GENERIC_READ, kShareAll,
                                             platform::OPEN_EXISTING, 0);
  if (!file) return false;
  int64_t size = 0;
  if (!platform::GetFileSizeEx(file, &size) || size < int64_t{kBatOffset} + kFooterSize)
    return false;
  auto read_at = [&](int64_t offset, std::span<uint8_t> out) {
    return platform::SetFilePointerEx(file, offset, nullptr, platform::FILE_BEGIN) &&
           ReadExactly(file, out);
  };
  // The trailing footer is written last: the whole cookie, a valid checksum
  // and the same bytes as the copy at offset 0.
  std::array<uint8_t, kFooterSize> last{};
  std::array<uint8_t, kFooterSize> first{};
  if (!read_at(size - kFooterSize, last) || !read_at(0, first)) return false;
  if (std::memcmp(last.data(), "conectix", 8) != 0) return false;
  if (ParseFooter(last).checksum != FooterChecksum(last)) return false;
  if (last != first) return false;
  // The file must hold its whole BAT and every block the BAT names.
  std::array<uint8_t, kDynamicHeaderSize> header_bytes{};
  if (!read_at(kHeaderAreaOffset, header_bytes)) return false;
  std::array<uint8_t, kHeaderAreaSize> area_bytes{};
  // ParseHeaderArea wants the full 3,072 bytes, but only the dynamic header is used, so the rest
  // stays zero.
  std::copy(header_bytes.begin(), header_bytes.end(), area_bytes.begin());
  const DynamicHeader header = ParseHeaderArea(area_bytes).header;
  const int64_t data_end = size - kFooterSize;
  // Widening before the multiplication keeps a large entry count from wrapping at 32 bits.
  const uint64_t bat_bytes = uint64_t{header.max_table_entries} * 4;
  // Testing the offset first keeps the subtraction from wrapping. Passing both tests also bounds
  // the allocation below by the file's size.
  if (header.table_offset > static_cast<uint64_t>(data_end) ||
      bat_bytes > static_cast<uint64_t>(data_end) - header.table_offset) {
    return false;
  }
  std::vector<uint8_t> bat(bat_bytes);
  if (bat_bytes != 0 && !read_at(static_cast<int64_t>(header.table_offset), bat)) return false;
  for (uint32_t k = 0; k < header.max_table_entries; ++k) {
    const uint32_t entry = uint32_t{bat[4 * k]} << 24 | uint32_t{bat[4 * k + 1]} << 16 |
                           uint32_t{bat[4 * k + 2]} << 8 | bat[4 * k + 3];
    if (entry == kBatAbsent) continue;
    if (int64_t{entry} * kSector + kSectorBitmapSize > data_end) return false;
  }
  return true;
}

int FinishInterruptedExchange(std::u16string_view name) {
  const std::u16string old_name = OldFileName(name);
  const std::u16string working = WorkingFileName(name);
  if (old_name.empty() || !Exists(old_name)) return 0;
  // An exchange under way holds both files (the chain table the old one,
  // the rebuild's hold the new one); only a dead process's is finished.
  if (platform::IsFileInUse(old_name) || platform::IsFileInUse(working)) return 0;
  const std::u16string image(name);
  if (Exists(name)) {
    // Interrupted after the second rename: the image already holds the new content.
    platform::DeleteFile(old_name);
    WriteLog(LOG_INFO, u"FinishInterruptedExchange: old file left behind, delete it: %s.", image);
    return 1;
  }
  if (IsWorkingFileComplete(working)) {
    if (!platform::MoveFile(working, name)) {
      WriteLog(LOG_ERROR, u"FinishInterruptedExchange: rename .qvn.new failed, %d: %s.",
               platform::GetLastError(), image);
      return -1;
    }
    if (!platform::FlushFolder(u".")) {
      WriteLog(LOG_ERROR, u"FinishInterruptedExchange: flush folder failed, %d: %s.",
               platform::GetLastError(), image);
      return -1;
    }
    platform::DeleteFile(old_name);
    WriteLog(LOG_INFO, u"FinishInterruptedExchange: .qvn.new is ready, rename it: %s.", image);
    return 1;
  }
  if (!platform::MoveFile(old_name, name)) {
    WriteLog(LOG_ERROR, u"FinishInterruptedExchange: rename .qvn.old back failed, %d: %s.",
             platform::GetLastError(), image);
    return -1;
  }
  WriteLog(LOG_INFO, u"FinishInterruptedExchange: no ready .qvn.new, rename .qvn.old back: %s.",
           image);
  return 1;
}

}  // namespace qvn
