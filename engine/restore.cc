// Volume restore (doc/restore.md): LockVolume, UnlockVolume, RestoreVolume
// with RestoreBlocks and the check mode, FindDriverLetter.
#include "engine/restore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volumes.h"

#ifndef QVN_ENGINE_RECOVERY
#include "engine/catalog.h"
#include "engine/mount.h"
#include "engine/shared_state.h"
#include "platform/objects.h"
#include "platform/system.h"
#endif

#define QVN_EXPORT __attribute__((visibility("default")))

// The volume handle of the exports: the raw volume and the letter it was
// opened by, which the extension step opens again once the handle is gone.
struct LockedVolume {
  platform::File file;
  char16_t letter = 0;
};

namespace qvn {
namespace {

// The buffers the paths of a restore live in, terminator included.
constexpr size_t kPathUnits = 512;
constexpr uint32_t kShareReadWrite = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
constexpr uint32_t kShareAll = kShareReadWrite | platform::FILE_SHARE_DELETE;

std::u16string VolumePath(char16_t letter) { return u"\\\\.\\" + std::u16string(1, letter) + u":"; }

// A control code without input or output; false with the last error set.
bool Control(platform::File& volume, uint32_t code) {
  return platform::DeviceIoControl(volume, code, {}, {}, nullptr);
}

// IOCTL_DISK_GET_LENGTH_INFO; nullopt with the last error set.
std::optional<int64_t> VolumeLength(platform::File& volume) {
  std::array<uint8_t, platform::kLengthInfoSize> out{};
  if (!platform::DeviceIoControl(volume, platform::IOCTL_DISK_GET_LENGTH_INFO, {}, out, nullptr)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(platform::LoadLittleEndian64(out.data()));
}

int64_t SourceVolumeLength(const VHDHandle& entry) {
  return ParseHeaderArea(entry.header_area, ByteOrder::kHost).source_volume_length;
}

// The length a target must have to take every block of |entry|'s chain: the
// image's SourceVolumeLength, and never less than the volume its disk holds
// behind block 0 (Current Size less 2 MB, which the chain reader checked
// against Max Table Entries and every parent). The engine's own field is
// checked by nothing else: a damaged one, or the 0 of a flattened file,
// would let a shorter volume be written up to its end before the block
// that does not fit.
int64_t RequiredVolumeLength(const VHDHandle& entry) {
  const int64_t disk =
      static_cast<int64_t>(ParseFooter(entry.footer, ByteOrder::kHost).current_size);
  return std::max(SourceVolumeLength(entry), disk - int64_t{kBlockSize});
}

// The output block and the bitmap the fold fills beside it: process-wide,
// allocated on the first restore and reused.
struct RestoreBuffers {
  AlignedBuffer bitmap;
  AlignedBuffer data;
};

RestoreBuffers& Buffers() {
  static RestoreBuffers* buffers = new RestoreBuffers;
  return *buffers;
}

// After a successful restore: the file system grows to a volume larger than
// the one backed up. Never changes the result.
void ExtendRestoredVolume(char16_t letter, int64_t source_length) {
  platform::File volume = platform::CreateFile(
      VolumePath(letter), platform::GENERIC_READ | platform::GENERIC_WRITE, kShareReadWrite,
      platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
  if (!volume) {
    WriteLog(LOG_WARNING, u"RestoreVolume:CreateFile failed.");
    return;
  }
  int64_t length = 0;
  if (std::optional<int64_t> got = VolumeLength(volume)) {
    length = *got;
  } else {
    WriteLog(LOG_WARNING, u"RestoreVolume:IOCTL_DISK_GET_LENGTH_INFO failed: %d.",
             platform::GetLastError());
  }
  if (length != 0 && length > source_length) {
    std::array<uint8_t, 8> sectors{};
    platform::StoreLittleEndian64(sectors.data(), static_cast<uint64_t>(length / kSector));
    if (!platform::DeviceIoControl(volume, platform::FSCTL_EXTEND_VOLUME, sectors, {}, nullptr)) {
      WriteLog(LOG_WARNING, u"RestoreVolume:FSCTL_EXTEND_VOLUME failed: %d.",
               platform::GetLastError());
    }
  }
}

#ifndef QVN_ENGINE_RECOVERY

// The catalog names of the image's letter are cleared: the chain no longer
// describes the restored volume, so its next backup starts a chain of its own
// (a differential or full image). Write failures are not looked at.
void ResetCatalogNames(char16_t letter) {
  const std::u16string computer = platform::GetComputerName();
  if (computer.empty() || computer.size() > 255) return;
  const CatalogFile catalog(CatalogReference(computer));
  for (std::u16string_view section : {kLastBackup, kLastIncrFullBackup, kLastFullBackup}) {
    (void)catalog.WriteName(section, letter, u"");
  }
}

// The check's test attach of the image through the mount code, as Mount
// makes it but in check mode. |working| holds the image's path; the chain is
// open. Returns
// MountVHDFile's result in check mode (an index, 0 or -2), or -1 after its
// line.
int TestAttach(const std::u16string& working, std::u16string_view image_path) {
  char16_t buffer[kMountFileUnits] = {};
  platform::CopyTruncated(buffer, working);
  // CreateMountFile logs its own failure.
  if (CreateMountFile(buffer) != 0) return -1;
  const std::u16string temp(buffer, platform::StrLenBounded(buffer, kMountFileUnits));
  int result = -1;
  platform::Mutex mutex = platform::CreateMutex(false, kMountMutexName);
  const uint32_t wait =
      mutex ? platform::WaitForSingleObject(mutex, platform::INFINITE) : platform::WAIT_FAILED;
  if (wait == platform::WAIT_OBJECT_0 || wait == platform::WAIT_ABANDONED) {
    // It attaches, looks for the volume, detaches and deletes the copy.
    result = Engine().restore_hook(std::u16string(image_path).c_str(), buffer, 1);
    (void)platform::ReleaseMutex(mutex);
  } else {
    // Never attached: the temporary copy is not left behind.
    (void)platform::DeleteFile(temp);
  }
  if (result == -1) {
    WriteLog(LOG_ERROR, u"RestoreVolume: VHDFile checking failed.");
    return -1;
  }
  return result;
}

#endif  // QVN_ENGINE_RECOVERY

// Check mode: whether the image can be attached at all.
int CheckImage(const std::u16string& working, std::u16string_view image_path) {
#ifdef QVN_ENGINE_RECOVERY
  // The recovery client has no VHD mount library: its check always passes.
  (void)working;
  (void)image_path;
  return 0;
#else
  // No VHD mount library (nor a load routine that set the restore's hook):
  // nothing to attach with, the image counts as checked.
  if (Engine().MountVHD == nullptr || Engine().restore_hook == nullptr) return 0;
  return TestAttach(working, image_path);
#endif
}

int32_t RestoreVolumeImpl(LockedVolume* volume, std::u16string_view path,
                          RestoreProgress progress) {
  if (path.size() < 6 || path[path.size() - 6] != u'\\') {
    WriteLog(LOG_ERROR, u"RestoreVolume: VHDName format is wrong %s.", path);
    return -1;
  }
  // A path cut to its buffer could name another image.
  if (path.size() >= kPathUnits) {
    WriteLog(LOG_ERROR, u"RestoreVolume: path too long, refused: %s.", path);
    return -1;
  }
  const std::u16string saved = platform::GetCurrentDirectory();
  if (saved.empty() || saved.size() >= kPathUnits) {
    WriteLog(LOG_ERROR, u"RestoreVolume:GetCurrentDirectory failed.");
    return -1;
  }
  std::u16string working(path);
  if (!platform::SetCurrentDirectory(working.substr(0, working.size() - 6))) {
    WriteLog(LOG_ERROR, u"RestoreVolume:SetCurrentDirectory failed.");
    return -1;
  }
  uint32_t mode = kChainModeRead;
  const int n = CreateVHDHandle(working, &mode);
  if (n < 0) {
    if (n != kChainFailed) CloseVHDHandle();
    (void)platform::SetCurrentDirectory(saved);
    return -1;
  }

  int32_t result;
  if (volume != nullptr) {
    result = RestoreBlocks(progress, *volume, n, path);
    if (result == 0) {
      // Dismounted while locked: the restored file system is mounted afresh
      // at the next access, which the extension step makes.
      if (!Control(volume->file, platform::FSCTL_DISMOUNT_VOLUME)) {
        WriteLog(LOG_WARNING, u"RestoreVolume:FSCTL_DISMOUNT_VOLUME failed: %d.",
                 platform::GetLastError());
      }
      if (!Control(volume->file, platform::FSCTL_UNLOCK_VOLUME)) {
        WriteLog(LOG_WARNING, u"RestoreVolume:FSCTL_UNLOCK_VOLUME failed: %d.",
                 platform::GetLastError());
      }
      const char16_t letter = volume->letter;
      delete volume;
      ExtendRestoredVolume(letter, SourceVolumeLength(ChainEntry(0)));
    }
  } else {
    result = CheckImage(working, path);
  }
  CloseVHDHandle();
  (void)platform::SetCurrentDirectory(saved);
  return result;
}

// FindDriverLetter's test of one drive: a fixed volume of |length| bytes with
// the image's first disk extent. Attached images are never proposed.
bool VolumeMatches(char16_t letter, int64_t length, std::span<const uint8_t> stored) {
  if (platform::GetDriveType(std::u16string(1, letter) + u":\\") != platform::DRIVE_FIXED) {
    return false;
  }
  platform::File volume = platform::CreateFile(VolumePath(letter), platform::GENERIC_READ,
                                               kShareReadWrite, platform::OPEN_EXISTING, 0);
  if (!volume) return false;
  const std::optional<int64_t> volume_length = VolumeLength(volume);
  std::array<uint8_t, kDiskExtentsSize> extents{};
  if (!volume_length ||
      !platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {},
                                 extents, nullptr)) {
    return false;
  }
  // Known by the drive table's mark of what the VHD attach library attached,
  // not by where its extent starts: a real volume may begin at 2 MiB.
  if (std::optional<platform::DriveEntry> drive = platform::FindDrive(letter);
      drive && drive->mount == platform::kAttachedMount) {
    return false;
  }
  volume.Close();
  const uint32_t count = platform::LoadLittleEndian32(extents.data());
  const auto mine = platform::ParseDiskExtents(extents);
  const auto image = platform::ParseDiskExtents(stored);
  if (*volume_length != length || count != platform::LoadLittleEndian32(stored.data()) || !mine ||
      !image || mine->empty() || image->empty()) {
    return false;
  }
  const platform::DiskExtent& a = mine->front();
  const platform::DiskExtent& b = image->front();
  return a.disk_number == b.disk_number && a.starting_offset == b.starting_offset &&
         a.extent_length == b.extent_length;
}

int32_t FindDriverLetterImpl(std::u16string_view path, int64_t* length) {
  platform::File image =
      platform::CreateFile(path, platform::GENERIC_READ, kShareAll, platform::OPEN_EXISTING, 0);
  if (!image) {
    WriteLog(LOG_ERROR, u"FindDriverLetter:CreateFile failed.");
    return -1;
  }
  FooterBytes footer{};
  HeaderAreaBytes header{};
  if (!ReadExactly(image, footer)) {
    WriteLog(LOG_ERROR, u"FindDriverLetter:ReadFile footer failed.");
    return -1;
  }
  if (!ReadExactly(image, header)) {
    WriteLog(LOG_ERROR, u"FindDriverLetter:ReadFile header failed.");
    return -1;
  }
  image.Close();
  // The engine's own fields are little-endian in either byte order.
  const HeaderArea area = ParseHeaderArea(header);
  if (length != nullptr) *length = area.source_volume_length;
  for (int index = 2; index <= 25; ++index) {
    if (VolumeMatches(static_cast<char16_t>(u'A' + index), area.source_volume_length,
                      area.source_disk_extents)) {
      return index;
    }
  }
  return 0;
}

}  // namespace

int RestoreBlocks(RestoreProgress progress, LockedVolume& volume, int n,
                  std::u16string_view image_path) {
  int result = -1;
  const VHDHandle& image = ChainEntry(0);
  const uint32_t blocks = image.block_count;
  [&] {
    RestoreBuffers& buffers = Buffers();
    if (!buffers.bitmap) buffers.bitmap = AllocateAligned(kSectorBitmapSize);
    if (!buffers.data) buffers.data = AllocateAligned(kBlockSize);
    if (!buffers.bitmap || !buffers.data) {
      WriteLog(LOG_ERROR, u"RestoreVolume:malloc failed.");
      return;
    }
    RebuildBlock block{
        std::span<uint8_t, kSectorBitmapSize>(buffers.bitmap.get(), kSectorBitmapSize),
        std::span<uint8_t, kBlockSize>(buffers.data.get(), kBlockSize)};
    // A volume too short for the image is not touched: a restore cut short
    // would leave a file system that claims sectors past its end.
    const std::optional<int64_t> target = VolumeLength(volume.file);
    if (!target) {
      WriteLog(LOG_ERROR, u"RestoreVolume:IOCTL_DISK_GET_LENGTH_INFO failed: %d.",
               platform::GetLastError());
      return;
    }
    const int64_t source = RequiredVolumeLength(image);
    if (*target < source) {
      WriteLog(LOG_ERROR, u"RestoreVolume: volume is smaller than the image, %d < %d.", *target,
               source);
      return;
    }
    if (!platform::SetFilePointerEx(volume.file, 0, nullptr, platform::FILE_BEGIN)) {
      WriteLog(LOG_ERROR, u"RestoreVolume:SetFilePointerEx failed.");
      return;
    }
    if (progress != nullptr) progress(-static_cast<int32_t>(blocks));
    for (uint32_t k = 1; k < blocks; ++k) {
      if (progress != nullptr) progress(static_cast<int32_t>(k));
      bool held = false;
      for (int j = 0; j <= n && !held; ++j) held = BatEntry(ChainEntry(j), k) != kBatAbsent;
      if (!held) {
        // The volume keeps what it holds there.
        if (!platform::SetFilePointerEx(volume.file, kBlockSize, nullptr, platform::FILE_CURRENT)) {
          WriteLog(LOG_ERROR, u"RestoreVolume:SetFilePointerEx3 failed.");
          return;
        }
        continue;
      }
      const int folded = FoldBlock(RebuildCaller::kRestoreVolume, n + 1, k, block);
      if (folded < 0) return;
      if (folded == 0) std::fill(block.data.begin(), block.data.end(), uint8_t{0});
      // The last block of a volume whose length is no multiple of 2 MB ends
      // at the volume's end; that write too must be whole.
      const int64_t at = int64_t{k - 1} * kBlockSize;
      const size_t bytes =
          static_cast<size_t>(std::clamp<int64_t>(*target - at, 0, int64_t{kBlockSize}));
      if (bytes == 0 || !WriteExactly(volume.file, block.data.first(bytes))) {
        WriteLog(LOG_ERROR, u"RestoreVolume:WriteFile buf failed.");
        return;
      }
    }
    // Written is not restored until it is on the disk.
    if (!platform::FlushFileBuffers(volume.file)) {
      WriteLog(LOG_ERROR, u"RestoreVolume:FlushFileBuffers failed: %d.", platform::GetLastError());
      return;
    }
    result = 0;
  }();
#ifndef QVN_ENGINE_RECOVERY
  // After a failed restore too: the volume holds some of the chain's blocks.
  if (Engine().MountVHD != nullptr && image_path.size() > 6) {
    ResetCatalogNames(image_path[image_path.size() - 5]);
  }
#else
  (void)image_path;
#endif
  return result;
}

}  // namespace qvn

extern "C" {

QVN_EXPORT LockedVolume* LockVolume(const char16_t* drive) {
  const char16_t letter = drive != nullptr ? drive[0] : u'\0';
  // A volume handle does not go through the file cache on Windows: its
  // transfers are sector-aligned and reach the volume directly. So here.
  platform::File file = platform::CreateFile(
      qvn::VolumePath(letter), platform::GENERIC_READ | platform::GENERIC_WRITE,
      qvn::kShareReadWrite, platform::OPEN_EXISTING,
      platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_NO_BUFFERING);
  if (!file) {
    qvn::WriteLog(qvn::LOG_ERROR, u"LockVolume:CreateFile failed.");
    return nullptr;
  }
  if (!qvn::Control(file, platform::FSCTL_LOCK_VOLUME)) {
    const uint32_t error = platform::GetLastError();
    file.Close();
    qvn::WriteLog(qvn::LOG_ERROR, u"LockVolume:FSCTL_LOCK_VOLUME failed: %d.", error);
    return nullptr;
  }
  return new LockedVolume{std::move(file), letter};
}

QVN_EXPORT int32_t UnlockVolume(LockedVolume* volume) {
  if (volume == nullptr) return -1;
  int32_t result = 0;
  if (!qvn::Control(volume->file, platform::FSCTL_DISMOUNT_VOLUME)) {
    qvn::WriteLog(qvn::LOG_WARNING, u"UnlockVolume:FSCTL_DISMOUNT_VOLUME failed: %d.",
                  platform::GetLastError());
    result = -1;
  }
  if (!qvn::Control(volume->file, platform::FSCTL_UNLOCK_VOLUME)) {
    qvn::WriteLog(qvn::LOG_WARNING, u"UnlockVolume:FSCTL_UNLOCK_VOLUME failed: %d.",
                  platform::GetLastError());
    result = -1;
  }
  delete volume;
  return result;
}

QVN_EXPORT int32_t RestoreVolume(LockedVolume* volume, const char16_t* image_path,
                                 RestoreProgress progress) {
  const std::u16string_view path =
      image_path != nullptr ? std::u16string_view(image_path) : std::u16string_view();
  return qvn::RestoreVolumeImpl(volume, path, progress);
}

QVN_EXPORT int32_t FindDriverLetter(const char16_t* image_path, int64_t* length) {
  const std::u16string_view path =
      image_path != nullptr ? std::u16string_view(image_path) : std::u16string_view();
  return qvn::FindDriverLetterImpl(path, length);
}

}  // extern "C"
