// The VHD attach library (the system's "vhdmount.dll") on Linux: attaching a
// VHD file as a disk of the host, detaching it, and the attached disk's SCSI
// address (doc/mount.md).
//
// An attached disk has a host-wide disk number, a SCSI address
// ("Port%dPath%dTarget%dLun%d") and one volume, the partition at 2 MiB of the
// disk, with a volume GUID of its own; it is recorded in the host (table
// "attached" of host.db) so every process, the filter daemon and the
// `diskpart` stand-in see it. Two backends:
// - "chain" (the default): the filter daemon serves the VHD file and its
//   parents as the disk ("<host>/filter/mnt/Disk<n>") and its partition
//   ("Disk<n>p1"); writes land in the attached file only (doc/filter.md);
// - "record" (unit tests; host fact "AttachBackend" = "record"): nothing is
//   served; the disk and its volume are only recorded, and answers follow the
//   script in the host fact "AttachScript" (below). Every call of the three
//   entry points is appended to "<host>/attach.log".
//
// The three entry points keep the library's C shapes; "vhdmount.dll" (the
// shared object platform/vhdmount/) exports them under those names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace platform {

// UnmountVHD's answer for a disk that is in use.
inline constexpr uint32_t kAttachBusy = 2404;
// The partition of every attached image starts here on its disk.
inline constexpr int64_t kAttachedPartitionOffset = 0x200000;

// MountVHD(path, 0): attaches the VHD file |path| (Windows form). 0 on
// success, else an error code: ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION
// (already attached), ERROR_FILE_CORRUPT (not a VHD, or a damaged one or a
// chain whose parents do not fit), ERROR_INVALID_FUNCTION (no filter daemon) ...
// On a host that reports a Windows 6.x server the disk comes up offline and
// read-only (its volume is not seen until `diskpart` brings it online).
[[nodiscard]] int AttachVirtualDisk(std::u16string_view path);
// UnmountVHD(path, 0): detaches it: 0, kAttachBusy while the disk is in use
// (its volume mounted with files open, or a handle of the disk open), or an
// error code (ERROR_FILE_NOT_FOUND when it is not attached). The volume's
// drive letter, if it still has one, goes with it.
[[nodiscard]] int DetachVirtualDisk(std::u16string_view path);
// GetSCSIAddress(path, 0, size, buffer): writes the attached disk's address,
// terminated, into |buffer| of |size| characters; 0, or ERROR_FILE_NOT_FOUND
// (not attached), ERROR_NOT_READY (not available yet), ERROR_INSUFFICIENT_BUFFER.
[[nodiscard]] int GetAttachedDiskAddress(std::u16string_view path, uint32_t size, char16_t* buffer);

// One attached disk as the host records it.
struct AttachedDisk {
  uint32_t disk = 0;       // disk number, host-wide
  std::u16string path;     // the VHD file as attached (Windows form)
  std::string linux_path;  // the same file
  std::string backend;     // "chain" or "record"
  uint8_t port = 0, path_id = 0, target = 0, lun = 0;
  int64_t length = 0;          // the virtual disk's size
  std::u16string volume_guid;  // "{...}" of its volume
  std::string raw;             // the disk's bytes (Linux path)
  std::string partition;       // the partition alone ("" for the record backend)
  bool online = true;
  bool read_only = false;
  std::u16string file_system = u"NTFS";
  char16_t letter = 0;  // the volume's drive letter, 0 none
  // Script counters of the record backend.
  int64_t address_calls = 0, detach_calls = 0, enumerations = 0, label_calls = 0;
};

// The drive-table entry of the disk's volume (the partition at 2 MiB, mount
// kAttachedMount), at |letter| (0 for a volume without one).
[[nodiscard]] DriveEntry AttachedVolumeEntry(const AttachedDisk& disk, char16_t letter);

// "Port%dPath%dTarget%dLun%d" of a disk.
[[nodiscard]] std::u16string ScsiAddressText(uint8_t port, uint8_t path_id, uint8_t target,
                                             uint8_t lun);

[[nodiscard]] std::vector<AttachedDisk> ListAttachedDisks();
[[nodiscard]] std::optional<AttachedDisk> FindAttachedDisk(uint32_t disk);
// By the attached file (Linux path compared).
[[nodiscard]] std::optional<AttachedDisk> FindAttachedDiskByPath(std::u16string_view path);
[[nodiscard]] std::optional<AttachedDisk> FindAttachedVolume(std::u16string_view volume_guid);
// What `diskpart` changes: online state and the read-only attribute.
bool SetAttachedDiskState(uint32_t disk, bool online, bool read_only);
// The record's drive letter (0: none) and, for the record backend, its counters.
bool SetAttachedDiskLetter(uint32_t disk, char16_t letter);
// Adds one to a record-backend counter ("address_calls", "detach_calls",
// "label_calls") and returns the count before; "enumerations" of every disk.
int64_t CountAttachedDiskCall(uint32_t disk, std::string_view counter);
void CountVolumeEnumeration();
// True when the disk's volume is there to be seen: online, and for the record
// backend once the script's volume_after enumerations have passed.
[[nodiscard]] bool AttachedVolumeVisible(const AttachedDisk& disk);

// The record backend's script (host fact "AttachScript"): entries
// "name=value" separated by ';':
//   address_not_ready=N   GetSCSIAddress answers ERROR_NOT_READY N times first
//   busy=N                UnmountVHD answers kAttachBusy N times first (-1: always)
//   volume_after=N        the volume is seen from the N+1-th enumeration on
//   label_not_ready=N     SetVolumeLabel answers ERROR_NOT_READY N times first
//   mount_error=E         MountVHD answers E
//   file_system=NAME      the volume's file system ("NTFS"; "" a raw volume)
struct AttachScript {
  int64_t address_not_ready = 0;
  int64_t busy = 0;
  int64_t volume_after = 0;
  int64_t label_not_ready = 0;
  int64_t mount_error = 0;
  std::u16string file_system = u"NTFS";
};
[[nodiscard]] AttachScript ReadAttachScript();
// The record backend's call log, one line per call ("MountVHD <path> -> 0").
[[nodiscard]] std::string AttachLogPath();

// Detaches every attached disk the host records (test and host teardown: the
// shared record of mounts may be gone while disks stay attached). Drive
// letters of their volumes go first. Returns the number still attached.
int DetachAllVirtualDisks();

}  // namespace platform
