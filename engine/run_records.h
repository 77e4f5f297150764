// The records a backup run hands from step to step: the run's BackupMethod,
// one VolumeBackupInfo per volume and the process's backup-account token.
// None is guarded: a process runs one backup run at a time, on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/files.h"

namespace qvn {

// The kind of a run (DoBackup's first argument, and each record's Method).
enum BackupMethod : int32_t {
  METHOD_INCREMENTAL = 0,   // blocks of the driver's change map; parent = LastBackup image
  METHOD_CUMULATIVE = 1,    // as incremental; re-parented onto LastIncrFullBackup later
  METHOD_DIFFERENTIAL = 2,  // used blocks that differ from the base; child of the base
  METHOD_FULL = 3,          // all used blocks; becomes the volume's new base
  METHOD_CUSTOM = 4,        // a user's run: a differential into its own folder (never in a record)
};

// One extent of a volume on a disk (the platform's DISK_EXTENT).
struct DiskExtent {
  uint32_t DiskNumber = 0;
  int64_t StartingOffset = 0;
  int64_t ExtentLength = 0;
};

inline constexpr size_t kMaxDiskExtents = 16;
inline constexpr size_t kVolumeDiskExtentsSize = 392;

// A volume's disk extents as the volume-extent query gives them (the
// platform's VOLUME_DISK_EXTENTS with room for 16 extents).
struct VolumeDiskExtents {
  uint32_t NumberOfDiskExtents = 0;
  std::array<DiskExtent, kMaxDiskExtents> Extents{};
};

// The stored form (392 bytes, little-endian): count, 4 reserved bytes, then
// 16 records of disk number, 4 reserved bytes, starting offset and length.
[[nodiscard]] std::array<uint8_t, kVolumeDiskExtentsSize> EncodeDiskExtents(
    const VolumeDiskExtents& extents);
// Decodes the stored form; a count above 16 (a damaged image) is cut to 16.
[[nodiscard]] VolumeDiskExtents DecodeDiskExtents(
    std::span<const uint8_t, kVolumeDiskExtentsSize> bytes);

inline constexpr size_t kImageNameUnits = 16;
inline constexpr size_t kSnapshotDevicePathUnits = 512;

// The state of one volume of a run, in the run's drive-list order. A record
// whose ImageName is empty takes no further part in the run.
struct VolumeBackupInfo {
  platform::File VolumeHandle;    // the live volume (CreateSnapShot); closed by WriteImage
  platform::File SnapshotHandle;  // the snapshot device (CreateSnapShot); closed by WriteImage
  // The image being written (WriteImage); closed and made invalid by
  // FillFullImage when it succeeds, else closed by WriteImage.
  platform::File ImageHandle;
  int32_t Method = METHOD_INCREMENTAL;  // after the downgrade rules; never METHOD_CUSTOM
  uint32_t IsCustom = 0;                // 1 in a METHOD_CUSTOM run
  uint32_t SectorsPerCluster = 0;
  uint32_t BytesPerSector = 0;
  uint32_t Granularity = 0;  // bytes per bit of the driver's change map; 0 without driver
  int64_t VolumeLength = 0;
  VolumeDiskExtents DiskExtents;
  // The root ("C:\") while volumes are chosen, then "C.qvn.new" while the
  // image is written, "C.qvn" once it is finished, and empty when nothing more
  // is to be done for the volume in this run.
  std::array<char16_t, kImageNameUnits> ImageName{};
  std::array<char16_t, kSnapshotDevicePathUnits> SnapshotDevicePath{};
};

}  // namespace qvn
