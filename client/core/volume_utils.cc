#include "client/core/volume_utils.h"

#include <array>
#include <optional>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

// Written and read on the restore worker thread only.
std::weak_ptr<ProgressView>& Target() {
  static std::weak_ptr<ProgressView> target;
  return target;
}

}  // namespace

std::u16string FormatSize(int64_t bytes) {
  if (bytes == 0) return u"0.0 MB";
  constexpr int64_t kGiB = int64_t{1} << 30;
  const bool gb = bytes > kGiB;
  // In 64 bits without overflow trouble; only the low 32 bits are shown.
  const uint64_t tenths = (static_cast<uint64_t>(bytes) * 10) >> (gb ? 30 : 20);
  const uint32_t t = static_cast<uint32_t>(tenths);
  return platform::Format(gb ? u"%d.%d GB" : u"%d.%d MB", t / 10, t % 10);
}

uint64_t ParseSizeText(std::u16string_view text) {
  uint64_t v = 0;
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      v = v * 10 + static_cast<uint64_t>(c - u'0');
    } else if (c == u'G') {
      v *= 1024;
    }
  }
  return v;
}

bool GetUsableVolumeLabel(std::u16string* label, std::u16string_view root, bool allow_removable,
                          bool require_ntfs) {
  label->clear();
  if (root.empty()) return false;
  const char16_t letter = root[0];
  const uint32_t type = platform::GetDriveType(root);
  if (type != platform::DRIVE_FIXED && !(allow_removable && type == platform::DRIVE_REMOVABLE)) {
    return false;
  }
  platform::File volume = platform::CreateFile(
      u"\\\\.\\" + std::u16string(1, letter) + u":", platform::GENERIC_READ,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  if (!volume) return false;
  std::array<uint8_t, 392> extents{};
  if (!platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {},
                                 extents, nullptr)) {
    return false;
  }
  // A volume of a mounted image is never offered. It is known by the drive
  // table's mark of what the VHD attach library attached, not by where its
  // extent starts: a real volume may well begin at 2 MiB of its disk.
  if (std::optional<platform::DriveEntry> drive = platform::FindDrive(letter);
      drive && drive->mount == platform::kAttachedMount) {
    return false;
  }
  if (require_ntfs) {
    std::array<uint8_t, platform::kNtfsVolumeDataSize> ntfs{};
    if (!platform::DeviceIoControl(volume, platform::FSCTL_GET_NTFS_VOLUME_DATA, {}, ntfs,
                                   nullptr)) {
      return false;
    }
  }
  volume.Close();
  platform::VolumeInformation info;
  (void)platform::GetVolumeInformation(root, &info);
  *label = info.label.empty() ? u"Local Disk" : info.label.substr(0, kVolumeLabelUnits - 1);
  return true;
}

void SetProgressTarget(std::weak_ptr<ProgressView> view) { Target() = std::move(view); }

void ReportProgress(int32_t value) {
  const std::shared_ptr<ProgressView> view = Target().lock();
  if (!view) return;
  if (value < 0) {
    view->SetRange(-value);
    view->SetPosition(0);
  } else {
    view->SetPosition(value);
  }
}

}  // namespace qvn
