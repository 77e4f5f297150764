// Volumes: raw volume handles, their control codes, drive types and free space
// (doc/volumes.md).
//
// "\\.\X:" opens drive X's raw backing (an image file or a block device) at
// the partition's offset, through CreateFile (files.h): ReadFile, WriteFile and
// SetFilePointerEx then work on the partition's bytes only (a read past its end
// returns 0 bytes, a write is cut at its end). Drive facts come from the host's
// drive table (host.h); NTFS metadata (volume data, the cluster bitmap, file
// extents) is read from the backing by The Sleuth Kit.
//
// Control-code outputs keep the Windows byte layouts (little-endian), written
// and read with the codecs below; failures return false with the last error
// set, as DeviceIoControl does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"

namespace platform {

// Control codes.
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x00090018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x0009001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x00090020;
inline constexpr uint32_t FSCTL_GET_NTFS_VOLUME_DATA = 0x00090064;
inline constexpr uint32_t FSCTL_GET_VOLUME_BITMAP = 0x0009006F;
inline constexpr uint32_t FSCTL_GET_RETRIEVAL_POINTERS = 0x00090073;
inline constexpr uint32_t FSCTL_EXTEND_VOLUME = 0x000900F0;

// FSCTL_UNLOCK_VOLUME on a volume this handle has not locked.
inline constexpr uint32_t ERROR_NOT_LOCKED = 158;

// GetDriveType results (the values of DriveType, host.h).
inline constexpr uint32_t DRIVE_UNKNOWN = 0;
inline constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_REMOTE = 4;
inline constexpr uint32_t DRIVE_CDROM = 5;
inline constexpr uint32_t DRIVE_RAMDISK = 6;

// Sends |code| to |file| (a raw volume handle, or for
// FSCTL_GET_RETRIEVAL_POINTERS a file on an NTFS drive). *returned (may be
// null) receives the bytes written to |out|. Results as on Windows:
// - IOCTL_DISK_GET_LENGTH_INFO: 8 bytes, the partition length;
// - IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: one extent (disk number, the
//   partition's offset and length); ERROR_INSUFFICIENT_BUFFER below 32 bytes;
// - FSCTL_GET_NTFS_VOLUME_DATA: the 96-byte NTFS_VOLUME_DATA_BUFFER;
//   ERROR_INVALID_FUNCTION on a volume that is not NTFS;
// - FSCTL_GET_VOLUME_BITMAP: input the starting cluster (8 bytes); output the
//   starting cluster rounded down to a multiple of 8, the number of clusters
//   from there to the volume's end, then the bitmap bytes; ERROR_MORE_DATA
//   when they do not all fit (the header and what fits are written);
// - FSCTL_GET_RETRIEVAL_POINTERS: input the starting VCN (8 bytes); output
//   the extent count, the VCN at which the first extent returned starts, then
//   (NextVcn, Lcn) pairs, Lcn -1 for a sparse run; ERROR_MORE_DATA when more
//   extents follow, ERROR_HANDLE_EOF at or past the end of the allocation or
//   for data kept inside the file record;
// - FSCTL_LOCK_VOLUME: unmounts the drive's ntfs-3g mount, then holds the
//   volume exclusively (other raw opens fail with ERROR_ACCESS_DENIED) until
//   FSCTL_UNLOCK_VOLUME or the handle closes, when the mount comes back;
//   ERROR_ACCESS_DENIED while another handle holds the lock or the mount is busy;
// - FSCTL_DISMOUNT_VOLUME: succeeds on a locked or unmounted volume (an
//   unlocked one is unmounted and mounted again when the handle closes);
// - FSCTL_EXTEND_VOLUME: input the new sector count (8 bytes); grows the NTFS
//   file system to it with ntfsresize (the drive's mount, if any, goes first
//   and comes back when the handle closes); ERROR_INVALID_PARAMETER beyond
//   the partition or below the file system's present size, ERROR_ACCESS_DENIED
//   when the mount is busy, ERROR_GEN_FAILURE when ntfsresize fails;
// - any other code: ERROR_INVALID_FUNCTION.
bool DeviceIoControl(File& file, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                     uint32_t* returned);

// The drive type of a root ("C:\", "C:" or "C:\any\path"; empty: the current
// drive): DRIVE_NO_ROOT_DIR for a letter the host has no drive for.
[[nodiscard]] uint32_t GetDriveType(std::u16string_view root);

// Geometry and space of the drive holding |root|. An NTFS volume with a raw
// backing reports its own cluster size and cluster counts; any other drive
// those of the Linux file system under its folder (512-byte sectors). A host
// fact "DiskSpace.X" ("free_bytes total_bytes") overrides what drive X reports,
// so a test can run a drive full. False with ERROR_PATH_NOT_FOUND (no such
// drive) or ERROR_NOT_READY (neither backing nor folder).
bool GetDiskFreeSpace(std::u16string_view root, uint32_t* sectors_per_cluster,
                      uint32_t* bytes_per_sector, uint32_t* free_clusters,
                      uint32_t* total_clusters);
// Bytes free to the caller, total and free, of the drive or folder holding
// |path| (any Windows-form path on a drive); each pointer may be null.
bool GetDiskFreeSpaceEx(std::u16string_view path, uint64_t* free_to_caller, uint64_t* total,
                        uint64_t* total_free);

// GetVolumeInformation of a root: label, serial number (the NTFS serial's low
// 32 bits for a raw NTFS volume), longest name (255), flags, file system name.
struct VolumeInformation {
  std::u16string label;
  uint32_t serial_number = 0;
  uint32_t max_component_length = 255;
  uint32_t flags = 0;
  std::u16string file_system;
};
bool GetVolumeInformation(std::u16string_view root, VolumeInformation* info);

// ---------------------------------------------------------------------------
// Output layouts.

inline constexpr size_t kLengthInfoSize = 8;
inline constexpr size_t kDiskExtentsHeaderSize = 8;  // NumberOfDiskExtents + padding
inline constexpr size_t kDiskExtentSize = 24;        // DiskNumber, pad, offset, length
inline constexpr size_t kNtfsVolumeDataSize = 96;
inline constexpr size_t kVolumeBitmapHeaderSize = 16;  // StartingLcn, BitmapSize
inline constexpr size_t kRetrievalHeaderSize = 16;     // ExtentCount + pad, StartingVcn
inline constexpr size_t kRetrievalExtentSize = 16;     // NextVcn, Lcn

struct DiskExtent {
  uint32_t disk_number = 0;
  int64_t starting_offset = 0;
  int64_t extent_length = 0;
};
// Writes the extents into |out| as VOLUME_DISK_EXTENTS; returns the bytes
// written, or 0 when not even the header and one extent fit.
size_t StoreDiskExtents(std::span<const DiskExtent> extents, std::span<uint8_t> out);
// Reads a VOLUME_DISK_EXTENTS (as many extents as |in| holds); nullopt when
// shorter than the header.
[[nodiscard]] std::optional<std::vector<DiskExtent>> ParseDiskExtents(std::span<const uint8_t> in);

struct NtfsVolumeData {
  int64_t volume_serial_number = 0;
  int64_t number_sectors = 0;
  int64_t total_clusters = 0;
  int64_t free_clusters = 0;
  int64_t total_reserved = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t bytes_per_file_record_segment = 0;
  uint32_t clusters_per_file_record_segment = 0;
  int64_t mft_valid_data_length = 0;
  int64_t mft_start_lcn = 0;
  int64_t mft2_start_lcn = 0;
  int64_t mft_zone_start = 0;
  int64_t mft_zone_end = 0;
};
void StoreNtfsVolumeData(const NtfsVolumeData& data, std::span<uint8_t, kNtfsVolumeDataSize> out);
[[nodiscard]] NtfsVolumeData ParseNtfsVolumeData(std::span<const uint8_t, kNtfsVolumeDataSize> in);

struct RetrievalExtent {
  int64_t next_vcn = 0;
  int64_t lcn = 0;  // -1: sparse
};
struct RetrievalPointers {
  int64_t starting_vcn = 0;
  std::vector<RetrievalExtent> extents;
};
// Reads a RETRIEVAL_POINTERS_BUFFER (the extents that |in| holds of its
// count); nullopt when shorter than the header.
[[nodiscard]] std::optional<RetrievalPointers> ParseRetrievalPointers(std::span<const uint8_t> in);

}  // namespace platform
