// Disks and volumes beyond the drive letters: the volume enumeration, volume
// mount points (drive letters given to and taken from a volume), volume
// labels, and the SCSI address of a physical drive (doc/mount.md).
//
// The host's volumes are its drive table's entries with a volume GUID and a
// raw backing; a disk the VHD attach library attached (attach.h) adds one
// volume, seen once the disk is online, with or without a letter. Physical
// drives "\\.\PHYSICALDRIVEn" open through CreateFile (files.h): disk n of the
// host's drives (the backing of its volumes, from offset 0) or attached disk n.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Control code of a physical drive handle: its SCSI_ADDRESS (8 bytes: Length
// 8 as a 32-bit value, then port, path id, target id, logical unit).
inline constexpr uint32_t IOCTL_SCSI_GET_ADDRESS = 0x00041018;
inline constexpr size_t kScsiAddressSize = 8;

struct ScsiAddress {
  uint8_t port = 0;
  uint8_t path_id = 0;
  uint8_t target = 0;
  uint8_t lun = 0;
};
void StoreScsiAddress(const ScsiAddress& address, std::span<uint8_t, kScsiAddressSize> out);
[[nodiscard]] ScsiAddress ParseScsiAddress(std::span<const uint8_t, kScsiAddressSize> in);
// The address of disk |disk| of the host's own drives.
[[nodiscard]] ScsiAddress HostDiskAddress(uint32_t disk);

// A running volume enumeration: the names as they were when it started.
class FindVolumeHandle {
 public:
  FindVolumeHandle() = default;
  explicit FindVolumeHandle(std::vector<std::u16string> names)
      : names_(std::move(names)), live_(true) {}
  [[nodiscard]] bool valid() const { return live_; }
  explicit operator bool() const { return valid(); }
  // The next name, or false at the end.
  bool Next(std::u16string* name);
  void Close() { live_ = false; }

 private:
  std::vector<std::u16string> names_;
  size_t next_ = 0;
  bool live_ = false;
};

// Starts an enumeration and writes the first volume's name
// ("\\?\Volume{GUID}\", terminated) into |name| of |size| characters. An
// invalid handle with ERROR_NO_MORE_FILES when there is no volume,
// ERROR_FILENAME_EXCED_RANGE when the name does not fit.
[[nodiscard]] FindVolumeHandle FindFirstVolumeW(char16_t* name, uint32_t size);
// The next name; false with ERROR_NO_MORE_FILES at the end.
bool FindNextVolumeW(FindVolumeHandle& handle, char16_t* name, uint32_t size);
bool FindVolumeClose(FindVolumeHandle& handle);

// Gives the volume |volume_name| ("\\?\Volume{GUID}\", trailing backslash
// required) the drive letter of |root| ("X:\"). Only volumes of attached
// disks take letters (the host's own volumes keep theirs). Errors:
// ERROR_INVALID_PARAMETER (a root or name of another form, a volume that has
// a letter), ERROR_DIR_NOT_EMPTY (the letter is taken), ERROR_FILE_NOT_FOUND
// (no such volume, or not seen yet), ERROR_GEN_FAILURE (ntfs-3g failed on an
// NTFS volume). An image-chain volume is mounted with ntfs-3g at
// "<host>/drives/X" (read-only while its disk is); a volume without an NTFS
// file system gets the letter without a mount ("RAW"). The drive table then
// holds the letter with mount kAttachedMount.
bool SetVolumeMountPointW(std::u16string_view root, std::u16string_view volume_name);
// Takes the letter of |root| from its volume (the volume stays, without a
// letter). ERROR_FILE_NOT_FOUND no such letter, ERROR_ACCESS_DENIED a volume
// of the host's own (not an attached disk's), ERROR_BUSY while files are open
// under its mount.
bool DeleteVolumeMountPointW(std::u16string_view root);
// Sets (an empty |label| clears) the label of the volume at |root|.
// ERROR_PATH_NOT_FOUND no such drive, ERROR_UNRECOGNIZED_VOLUME (1005) a
// volume that is not NTFS, ERROR_LABEL_TOO_LONG (154) beyond NTFS's 32
// characters, ERROR_NOT_READY (21) while its disk is offline (or the record
// backend's script says so). The label is kept in the drive table.
bool SetVolumeLabelW(std::u16string_view root, std::u16string_view label);

}  // namespace platform
