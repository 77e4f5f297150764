// The records a backup run hands from step to step: the run's BackupMethod,
// one VolumeBackupInfo per volume and the process's backup-account token.
// None is guarded: a process runs one backup run at a time, on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/files.h"

namespace platform {
class Token;  // a logon token of the host layer's accounts interface
}  // namespace platform

namespace qvn {

// The kind of a run (DoBackup's first argument, and each record's Method).
enum BackupMethod : int32_t {
  METHOD_INCREMENTAL = 0,   // blocks of the driver's change map; parent = LastBackup image
  METHOD_CUMULATIVE = 1,    // as incremental; re-parented onto LastIncrFullBackup later
  METHOD_DIFFERENTIAL = 2,  // used blocks that differ from the base; child of the base
  METHOD_FULL = 3,          // all used blocks; becomes the volume's new base
  METHOD_CUSTOM = 4,        // a user's run: a differential into its own folder (never in a record)
};

// A volume's disk extents as IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS fills them
// (VOLUME_DISK_EXTENTS with room for 16 extents, platform/volumes.h decodes it).
inline constexpr size_t kVolumeDiskExtentsSize = 392;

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
  std::array<uint8_t, kVolumeDiskExtentsSize> DiskExtents{};  // stored in the image as is
  // The root ("C:\") while volumes are chosen, then "C.qvn.new" while the
  // image is written, "C.qvn" once it is finished, and empty when nothing more
  // is to be done for the volume in this run.
  std::array<char16_t, kImageNameUnits> ImageName{};
  std::array<char16_t, kSnapshotDevicePathUnits> SnapshotDevicePath{};
};

// The process's backup-run state that outlives a run.
struct BackupRunProcess {
  // LogonToken: the backup account's logon token, made by DoBackup when it is
  // not set and Username is not empty, and kept for the later runs of the
  // process; whoever finds that impersonating it fails resets it (closing the
  // token). Null when not set. (A shared_ptr, so the token's type may stay
  // incomplete here.)
  std::shared_ptr<platform::Token> LogonToken;
};
[[nodiscard]] BackupRunProcess& BackupRun();

}  // namespace qvn
