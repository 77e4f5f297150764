#include "client/core/host_volumes.h"

#include <array>

#include "client/core/volume_utils.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

std::u16string Root(char16_t letter) { return std::u16string{letter, u':', u'\\'}; }

}  // namespace

bool HostVolumes::UsableLabel(char16_t letter, bool allow_removable, bool require_ntfs,
                              std::u16string* label) {
  return GetUsableVolumeLabel(label, Root(letter), allow_removable, require_ntfs);
}

uint64_t HostVolumes::TotalFreeBytes(char16_t letter) {
  uint64_t free_bytes = 0;
  if (!platform::GetDiskFreeSpaceEx(Root(letter), nullptr, nullptr, &free_bytes)) return 0;
  return free_bytes;
}

uint64_t HostVolumes::TotalBytes(char16_t letter) {
  uint64_t total = 0;
  if (!platform::GetDiskFreeSpaceEx(Root(letter), nullptr, &total, nullptr)) return 0;
  return total;
}

std::u16string HostVolumes::SystemDirectory() { return platform::GetSystemDirectory(); }

int64_t HostVolumes::VolumeLength(char16_t letter) {
  platform::File volume = platform::CreateFile(
      u"\\\\.\\" + std::u16string(1, letter) + u":", platform::GENERIC_READ,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  if (!volume) return 0;
  std::array<uint8_t, platform::kLengthInfoSize> length{};
  if (!platform::DeviceIoControl(volume, platform::IOCTL_DISK_GET_LENGTH_INFO, {}, length,
                                 nullptr)) {
    return 0;
  }
  return static_cast<int64_t>(platform::LoadLittleEndian64(length.data()));
}

std::u16string HostVolumes::VolumeLabel(char16_t letter) {
  platform::VolumeInformation info;
  if (!platform::GetVolumeInformation(Root(letter), &info) || info.label.empty()) {
    return u"Local Disk";
  }
  return info.label.substr(0, kVolumeLabelUnits - 1);
}

}  // namespace qvn
