#include "engine/image_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

using platform::File;

constexpr uint32_t kShareAll =
    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
constexpr uint32_t kImageFlags = platform::FILE_FLAG_NO_BUFFERING | platform::FILE_ATTRIBUTE_SYSTEM;
constexpr size_t kProbeBitmapSize = platform::kVolumeBitmapHeaderSize + 8;  // 24
constexpr size_t kPointersStep = 1 << 20;
constexpr uint32_t kRetryPauseMs = 1000;
// "*{????????-????-????-????-????????????}", spelled so that no "??-" trigraph warning fires.
constexpr char16_t kSkipPattern[] =
    u"*{????????"
    u"-????"
    u"-????"
    u"-????"
    u"-????????????}";

// The writer's working storage, kept for the process and reused for every
// block and volume. The data buffer is sector aligned for unbuffered reads of
// the snapshot and unbuffered writes of the image.
struct ImageWriterState {
  AlignedBuffer data;
  alignas(kSector) std::array<uint8_t, kSectorBitmapSize> sector_bitmap{};
};

ImageWriterState& Writer() {
  static ImageWriterState state;
  return state;
}

// A heap buffer of |size| bytes, or null.
std::unique_ptr<uint8_t[]> Allocate(size_t size) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// Equal bytes, settled first by 8-byte probes every |step| bytes.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t size, size_t step) {
  for (size_t at = 0; at + 8 <= size; at += step) {
    if (std::memcmp(a + at, b + at, 8) != 0) return false;
  }
  return std::memcmp(a, b, size) == 0;
}

// The record's handles, the BAT and map, and the base chain, released on
// every way out of WriteImage.
struct WriteCleanup {
  VolumeBackupInfo& info;
  bool chain_open = false;
  ~WriteCleanup() {
    if (info.ImageHandle.valid()) info.ImageHandle.Close();
    if (chain_open) CloseVHDHandle();
    if (info.SnapshotHandle.valid()) info.SnapshotHandle.Close();
    if (info.VolumeHandle.valid()) info.VolumeHandle.Close();
  }
};

void SetImageName(VolumeBackupInfo& info, std::u16string_view name) {
  info.ImageName.fill(0);
  std::copy_n(name.begin(), std::min(name.size(), info.ImageName.size() - 1),
              info.ImageName.begin());
}

// The retry of a failed data write: the image is closed and opened again,
// and the block's 2 MB go to their own place, behind the sector bitmap
// written before the first try; the file is cut behind them, so nothing of
// the failed attempt stays past the block. Returns true when the block is
// written.
bool RetryDataWrite(VolumeBackupInfo& info, int64_t data_position, std::span<const uint8_t> data) {
  const uint32_t error = platform::GetLastError();
  platform::Sleep(kRetryPauseMs);
  info.ImageHandle.Close();
  platform::Sleep(kRetryPauseMs);
  WriteLog(LOG_WARNING, u"WriteImage:Retry WriteFile: %d.", error);
  info.ImageHandle = platform::CreateFile(info.ImageName.data(), platform::GENERIC_WRITE, 0,
                                          platform::OPEN_EXISTING, kImageFlags);
  if (!info.ImageHandle) {
    WriteLog(LOG_ERROR, u"WriteImage:CreateFile2 failed: %d.", platform::GetLastError());
    return false;
  }
  if (!platform::SetFilePointerEx(info.ImageHandle, data_position, nullptr, platform::FILE_BEGIN)) {
    WriteLog(LOG_ERROR, u"WriteImage:SetFilePointerEx4 failed.");
    return false;
  }
  uint32_t written = 0;
  if (!platform::WriteFile(info.ImageHandle, data, &written) || written != data.size()) {
    WriteLog(LOG_ERROR, u"WriteImage:WriteFile buf3 failed, %d.", platform::GetLastError());
    return false;
  }
  if (!platform::SetEndOfFile(info.ImageHandle)) {
    WriteLog(LOG_ERROR, u"WriteImage:SetEndOfFile failed: %d.", platform::GetLastError());
    return false;
  }
  return true;
}

}  // namespace

bool IsSupportedBytesPerBit(uint32_t bytes_per_bit) {
  return bytes_per_bit >= 512 && bytes_per_bit <= 65536 &&
         (bytes_per_bit & (bytes_per_bit - 1)) == 0;
}

int FillSectorBitmap(uint32_t bytes_per_bit, std::span<const uint8_t> slice,
                     std::span<uint8_t, kSectorBitmapSize> out) {
  if (!IsSupportedBytesPerBit(bytes_per_bit)) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return 0;
  }
  const size_t n = kMapBitsPerBlock / bytes_per_bit;
  if (slice.size() < n) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    return 0;
  }
  slice = slice.first(n);
  if (std::all_of(slice.begin(), slice.end(), [](uint8_t b) { return b == 0; })) return 0;
  std::fill(out.begin(), out.end(), uint8_t{0});
  const uint32_t s = bytes_per_bit / kSector;  // sectors per map bit
  for (uint32_t m = 0; m < kBlockSectors; ++m) {
    const uint32_t bit = m / s;
    if ((slice[bit / 8] >> (bit % 8)) & 1) out[m / 8] |= static_cast<uint8_t>(0x80 >> (m % 8));
  }
  return 1;
}

int GetSkipFileList(std::u16string_view snapshot_path, std::vector<std::u16string>* list) {
  list->clear();
  try {
    list->reserve(kSkipListStep);
  } catch (const std::bad_alloc&) {
    WriteLog(LOG_ERROR, u"GetSkipFileList:malloc failed.");
    return -1;
  }
  const std::u16string root(snapshot_path);
  list->push_back(root + u"\\pagefile.sys");
  list->push_back(root + u"\\hiberfil.sys");

  const std::u16string folder = root + u"\\System Volume Information\\";
  platform::FindData found;
  platform::FindHandle search = platform::FindFirstFile(folder + kSkipPattern, &found);
  if (!search) {
    WriteLog(LOG_INFO, u"GetSkipFileList:FindFirstFile failed.");
    return 2;
  }
  do {
    const std::u16string path = folder + found.name;
    const uint32_t attributes = platform::GetFileAttributes(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES ||
        (attributes & platform::FILE_ATTRIBUTE_SYSTEM) == 0) {
      continue;
    }
    if (list->size() == list->capacity()) {
      try {
        list->reserve(list->capacity() + kSkipListStep);
      } catch (const std::bad_alloc&) {
        WriteLog(LOG_INFO, u"GetSkipFileList:realloc failed.");
        break;
      }
    }
    list->push_back(path);
  } while (platform::FindNextFile(search, &found));
  return static_cast<int>(list->size());
}

int FilterSkipFiles(std::u16string_view snapshot_path, std::span<uint8_t> map,
                    uint32_t clusters_per_map_byte) {
  size_t capacity = kPointersStep;
  std::unique_ptr<uint8_t[]> pointers = Allocate(capacity);
  if (!pointers) {
    WriteLog(LOG_ERROR, u"FilterSkipFiles:malloc failed.");
    return -1;
  }
  std::vector<std::u16string> list;
  if (GetSkipFileList(snapshot_path, &list) < 0) return -1;
  const int64_t c = clusters_per_map_byte;
  if (c == 0) return 0;
  const int64_t map_size = static_cast<int64_t>(map.size());

  std::array<uint8_t, 8> from_vcn0{};
  for (const std::u16string& path : list) {
    File file =
        platform::CreateFile(path, platform::GENERIC_READ, kShareAll, platform::OPEN_EXISTING, 0);
    if (!file) continue;
    uint32_t returned = 0;
    bool answered = false;
    for (;;) {
      if (platform::DeviceIoControl(file, platform::FSCTL_GET_RETRIEVAL_POINTERS, from_vcn0,
                                    std::span<uint8_t>(pointers.get(), capacity), &returned)) {
        answered = true;
        break;
      }
      if (platform::GetLastError() != platform::ERROR_MORE_DATA) break;
      std::unique_ptr<uint8_t[]> larger = Allocate(capacity + kPointersStep);
      if (!larger) {
        WriteLog(LOG_ERROR, u"FilterSkipFiles:realloc failed.");
        return -1;
      }
      pointers = std::move(larger);
      capacity += kPointersStep;
    }
    if (!answered) continue;
    std::optional<platform::RetrievalPointers> extents =
        platform::ParseRetrievalPointers(std::span<const uint8_t>(pointers.get(), returned));
    if (!extents) continue;
    int64_t vcn = extents->starting_vcn;
    for (const platform::RetrievalExtent& extent : extents->extents) {
      const int64_t count = extent.next_vcn - vcn;
      vcn = extent.next_vcn;
      // A run without clusters (sparse, Lcn -1) stands for no map byte.
      if (extent.lcn < 0 || count < c) continue;
      const int64_t first = (extent.lcn + c - 1) / c;
      const int64_t number = (extent.lcn + count - first * c) / c;
      const int64_t end = std::min(first + number, map_size);
      if (first >= end) continue;
      std::fill(map.begin() + first, map.begin() + end, uint8_t{0});
    }
  }
  return 0;
}

int WriteImage(VolumeBackupInfo& info, std::u16string_view catalog_path) {
  WriteCleanup cleanup{info};
  ImageWriterState& writer = Writer();
  const int64_t length = info.VolumeLength;
  const char16_t letter = info.ImageName[0];

  // 1. BAT: block 0 and one entry per 2 MB of the volume, the last partial.
  const uint64_t entries = BlockCountForVolume(std::max<int64_t>(length, 0));
  const uint64_t bat_size64 = BatSizeForBlocks(entries);
  AlignedBuffer bat = bat_size64 <= UINT32_MAX ? AllocateAligned(bat_size64) : nullptr;
  if (!writer.data) writer.data = AllocateAligned(kBlockSize);
  if (!bat || !writer.data) {
    WriteLog(LOG_ERROR, u"WriteImage:malloc failed.");
    return -1;
  }
  const uint32_t bat_size = static_cast<uint32_t>(bat_size64);
  std::fill(bat.get(), bat.get() + bat_size, uint8_t{0xFF});
  platform::StoreBigEndian32(bat.get(), Block0Sector(bat_size));

  // 2. The source map.
  std::unique_ptr<uint8_t[]> map_buffer;
  std::span<uint8_t> map;
  uint32_t bytes_per_bit = 0;
  const uint32_t cluster_size = info.BytesPerSector * info.SectorsPerCluster;
  if (info.Method == METHOD_DIFFERENTIAL || info.Method == METHOD_FULL) {
    bytes_per_bit = cluster_size;
    if (!IsSupportedBytesPerBit(bytes_per_bit)) {
      WriteLog(LOG_ERROR, u"WriteImage: unsupported map unit: %u bytes per bit.", bytes_per_bit);
      return -1;
    }
    std::array<uint8_t, 8> from_cluster0{};
    std::array<uint8_t, kProbeBitmapSize> probe{};
    if (platform::DeviceIoControl(info.SnapshotHandle, platform::FSCTL_GET_VOLUME_BITMAP,
                                  from_cluster0, probe, nullptr)) {
      WriteLog(LOG_ERROR, u"WriteImage:FSCTL_GET_VOLUME_BITMAP failed.");
      return -1;
    }
    if (platform::GetLastError() != platform::ERROR_MORE_DATA) {
      WriteLog(LOG_ERROR, u"WriteImage:FSCTL_GET_VOLUME_BITMAP2 failed.");
      return -1;
    }
    const uint64_t clusters = platform::LoadLittleEndian64(probe.data() + 8);
    if (clusters >= (uint64_t{1} << 32)) {
      WriteLog(LOG_ERROR, u"WriteImage:FSCTL_GET_VOLUME_BITMAP3 failed.");
      return -1;
    }
    const size_t size = (clusters + 7) / 8 + platform::kVolumeBitmapHeaderSize + kClusterMapSlack;
    map_buffer = Allocate(size);
    if (!map_buffer) {
      WriteLog(LOG_ERROR, u"WriteImage:malloc failed.");
      return -1;
    }
    std::memset(map_buffer.get(), 0, size);
    if (!platform::DeviceIoControl(info.SnapshotHandle, platform::FSCTL_GET_VOLUME_BITMAP,
                                   from_cluster0, std::span<uint8_t>(map_buffer.get(), size),
                                   nullptr)) {
      WriteLog(LOG_ERROR, u"WriteImage:FSCTL_GET_VOLUME_BITMAP4 failed.");
      return -1;
    }
    map = std::span<uint8_t>(map_buffer.get() + platform::kVolumeBitmapHeaderSize,
                             size - platform::kVolumeBitmapHeaderSize);
    // The NTFS backup boot sector is the volume's last sector, outside the
    // clusters the bitmap counts; only a padding bit of $Bitmap's last byte
    // may stand for it, and none does when the cluster count is a multiple
    // of 64. Its cluster is always copied (the slack behind the map holds it).
    if (const uint64_t last = static_cast<uint64_t>(length - 1) / cluster_size;
        length > 0 && last / 8 < map.size()) {
      map[last / 8] = static_cast<uint8_t>(map[last / 8] | (1u << (last % 8)));
    }

    if (info.Method == METHOD_DIFFERENTIAL) {
      const CatalogFile catalog{std::u16string(catalog_path)};
      std::u16string base = catalog.ReadName(kBaseBackup, letter);
      if (base.size() > kCatalogNameUnits) base.resize(kCatalogNameUnits);
      if (!base.empty() && platform::GetFileAttributes(base) == platform::INVALID_FILE_ATTRIBUTES) {
        WriteLog(LOG_ERROR, u"WriteImage: %s is deleted?", base);
        return -1;
      }
      uint32_t mode = kChainModeRead;
      const int opened = CreateVHDHandle(base, &mode);
      cleanup.chain_open = opened != kChainFailed;
      if (opened != 0) return -1;
    }
  } else if (info.Method == METHOD_INCREMENTAL || info.Method == METHOD_CUMULATIVE) {
    bytes_per_bit = info.Granularity;
    if (!IsSupportedBytesPerBit(bytes_per_bit)) {
      WriteLog(LOG_ERROR, u"WriteImage: unsupported map unit: %u bytes per bit.", bytes_per_bit);
      return -1;
    }
    const size_t size = (static_cast<uint64_t>(std::max<int64_t>(length, 0)) + 0x3FFFFF) /
                        (uint64_t{bytes_per_bit} * 8);
    map_buffer = Allocate(std::max<size_t>(size, 1));
    if (!map_buffer) {
      WriteLog(LOG_ERROR, u"WriteImage:malloc2 failed.");
      return -1;
    }
    std::memset(map_buffer.get(), 0, size);
    map = std::span<uint8_t>(map_buffer.get(), size);
    std::array<uint8_t, 8> from_start{};
    if (!platform::DeviceIoControl(info.VolumeHandle, platform::IOCTL_GETBITMAP, from_start, map,
                                   nullptr)) {
      WriteLog(LOG_ERROR, u"WriteImage:IOCTL_GETBITMAP failed.");
      return -1;
    }
  } else {
    WriteLog(LOG_ERROR, u"WriteImage: wrong method: %d.", info.Method);
    return -1;
  }

  // 3. Skip files, under the process's own account.
  const uint32_t clusters_per_map_byte = cluster_size == 0 ? 0 : bytes_per_bit * 8 / cluster_size;
  std::shared_ptr<platform::Token>& token = BackupRun().LogonToken;
  if (token) platform::RevertToSelf();
  const std::u16string snapshot_path(info.SnapshotDevicePath.data());
  // Without a snapshot path the skip files would be looked up on some other drive.
  if (!snapshot_path.empty()) {
    (void)FilterSkipFiles(snapshot_path, map, clusters_per_map_byte);
  }
  if (token && !platform::ImpersonateLoggedOnUser(*token)) {
    token->Close();
    token.reset();
  }

  // 4. The image file, positioned behind block 0's slot.
  SetImageName(info, std::u16string(1, letter) + u".qvn.new");
  info.ImageHandle = platform::CreateFile(info.ImageName.data(), platform::GENERIC_WRITE, 0,
                                          platform::CREATE_ALWAYS, kImageFlags);
  if (!info.ImageHandle) {
    WriteLog(LOG_ERROR, u"WriteImage:CreateFile failed.");
    return -1;
  }
  if (!platform::SetFilePointerEx(info.ImageHandle,
                                  static_cast<int64_t>(FirstDataBlockOffset(bat_size)), nullptr,
                                  platform::FILE_BEGIN)) {
    WriteLog(LOG_ERROR, u"WriteImage:SetFilePointer failed.");
    return -1;
  }

  // 5. The block loop.
  const std::span<uint8_t> data(writer.data.get(), kBlockSize);
  const std::span<uint8_t, kSectorBitmapSize> bitmap(writer.sector_bitmap);
  const size_t slice_size = kMapBitsPerBlock / bytes_per_bit;
  const bool base_open = info.Method == METHOD_DIFFERENTIAL;
  uint32_t same_blocks = 0;
  uint32_t written_blocks = 0;
  // The blocks go out as one stream whose writes end on 4 KiB (BlockStream):
  // the slots are 2 MB + 512 long, so 7 writes in 8 would otherwise end inside
  // a file-system block, which ext4 writes unbuffered only on its slow path.
  BlockStream stream(static_cast<int64_t>(FirstDataBlockOffset(bat_size)));
  int64_t offset = 0;
  for (uint64_t k = 1; offset < length; ++k, offset += kBlockSize) {
    if (k >= bat_size / 4) {
      WriteLog(LOG_ERROR, u"WriteImage: bitmap size wrong?");
      break;
    }
    if (ExitRequested()) {
      WriteLog(LOG_INFO, u"WriteImage: service exit.");
      return -1;
    }
    if (offset + 2 * int64_t{kBlockSize} > length) std::fill(data.begin(), data.end(), uint8_t{0});

    // The slice; a map shorter than the volume reads as zero past its end.
    const size_t slice_at = (k - 1) * slice_size;
    std::array<uint8_t, kSectorBitmapSize> tail{};
    std::span<const uint8_t> slice;
    if (slice_at + slice_size <= map.size()) {
      slice = map.subspan(slice_at, slice_size);
    } else {
      if (slice_at < map.size()) {
        std::copy(map.begin() + slice_at, map.end(), tail.begin());
      }
      slice = std::span<const uint8_t>(tail.data(), slice_size);
    }
    if (FillSectorBitmap(bytes_per_bit, slice, bitmap) == 0) continue;

    if (!platform::SetFilePointerEx(info.SnapshotHandle, offset, nullptr, platform::FILE_BEGIN)) {
      WriteLog(LOG_ERROR, u"WriteImage:SetFilePointerEx2 failed.");
      return -2;
    }
    uint32_t read = 0;
    if (!platform::ReadFile(info.SnapshotHandle, data, &read)) {
      WriteLog(LOG_ERROR, u"WriteImage:ReadFile buf failed: %d.", platform::GetLastError());
      return -2;
    }
    // A short read would put zeros into the image where the volume has data.
    const int64_t on_volume = std::min<int64_t>(kBlockSize, length - offset);
    if (read < on_volume) {
      WriteLog(LOG_ERROR, u"WriteImage:ReadFile buf short: %u of %d bytes at %d.", read, on_volume,
               offset);
      return -2;
    }

    if (base_open) {
      VHDHandle& base = ChainEntry(0);
      const uint32_t sector = BatEntry(base, k);
      if (sector != kBatAbsent) {
        if (!platform::SetFilePointerEx(base.file, int64_t{sector} * kSector, nullptr,
                                        platform::FILE_BEGIN)) {
          WriteLog(LOG_ERROR, u"WriteImage:SetFilePointerEx3 failed.");
          return -2;
        }
        // The base's bitmap and data in one transfer; its data counts
        // only when the bitmaps are the same.
        const std::span<uint8_t> base_data(base.block_buffer.get(), kBlockSize);
        const std::span<uint8_t> pieces[] = {base.sector_bitmap, base_data};
        uint32_t got = 0;
        const bool read_base = platform::ReadFileScatter(base.file, pieces, &got);
        if (got < kSectorBitmapSize) {
          WriteLog(LOG_ERROR, u"WriteImage:ReadFile bitmap2 failed.");
          return -2;
        }
        if (SameBytes(base.sector_bitmap.data(), bitmap.data(), kSectorBitmapSize, 32)) {
          if (!read_base || got != kSectorBitmapSize + kBlockSize) {
            WriteLog(LOG_ERROR, u"WriteImage:ReadFile buf2 failed, %d.", platform::GetLastError());
            return -2;
          }
          if (SameBytes(base_data.data(), data.data(), kBlockSize, 128 * 1024)) {
            ++same_blocks;
            continue;
          }
        }
      }
    }

    const int64_t position = stream.next();
    platform::StoreBigEndian32(bat.get() + 4 * k, static_cast<uint32_t>(position / kSector));
    // What is carried, the sector bitmap and the data lie side by side: one
    // transfer. How far it got tells which of them failed.
    const BlockStream::Result put = stream.Put(
        info.ImageHandle, bitmap, std::span<const uint8_t, kBlockSize>(data.data(), kBlockSize));
    if (put == BlockStream::Result::kPositionFailed) {
      WriteLog(LOG_ERROR, u"WriteImage:SetFilePointerEx3 failed.");
      return -2;
    }
    if (put == BlockStream::Result::kBitmapFailed) {
      WriteLog(LOG_ERROR, u"WriteImage:WriteFile bitmap failed.");
      return -2;
    }
    if (info.Method == METHOD_DIFFERENTIAL || info.Method == METHOD_FULL) ++written_blocks;
    if (put == BlockStream::Result::kDataShort) {
      WriteLog(LOG_ERROR, u"WriteImage:WriteFile buf4 failed, %d.", platform::GetLastError());
      return -2;
    }
    if (put == BlockStream::Result::kDataFailed) {
      // The retry writes the block's whole data at its place and cuts the
      // file behind it.
      if (!RetryDataWrite(info, position + kSectorBitmapSize, data)) return -2;
      stream.Written();
    }
  }
  // The last block's carried end; the image's position is then behind it.
  if (const int finished = stream.Finish(info.ImageHandle); finished != 1) {
    if (finished < 0) {
      WriteLog(LOG_ERROR, u"WriteImage:SetFilePointerEx3 failed.");
    } else {
      WriteLog(LOG_ERROR, u"WriteImage:WriteFile buf4 failed, %d.", platform::GetLastError());
    }
    return -2;
  }

  // 7. Metadata, final name and catalog.
  const int result = FillFullImage(info, std::span<uint8_t>(bat.get(), bat_size), catalog_path);
  if (result != 0) return result;
  if (base_open && written_blocks > 0 && same_blocks < written_blocks) {
    const CatalogFile catalog{std::u16string(catalog_path)};
    (void)catalog.WriteBaseLength(letter, -length);
    WriteLog(LOG_INFO, u"WriteImage: diff vhd equal full vhd almost, need a new base.");
  }
  if (info.IsCustom == 0 &&
      !platform::DeviceIoControl(info.VolumeHandle, platform::IOCTL_FINISH, {}, {}, nullptr)) {
    WriteLog(LOG_INFO, u"WriteImage:IOCTL_FINISH failed.");
  }
  return 0;
}

}  // namespace qvn
