// NTFS volumes for tests: made with mkntfs in an image file under the host,
// filled with ntfscp, entered in the drive table; no mount, unless served
// through the volume filter afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/host.h"
#include "platform/volumes.h"
#include "tests/support/temp_host.h"

namespace qvn::test {

struct NtfsVolumeOptions {
  int64_t size = 64 << 20;
  std::u16string label = u"TESTVOL";
  // Files copied in: path in the volume ("/name"; its folders must exist) and bytes.
  std::vector<std::pair<std::string, std::string>> files;
  // When not 0, the volume is placed inside a disk image at this offset.
  int64_t offset = 0;
  uint32_t disk_number = 1;
  platform::DriveType type = platform::DriveType::kFixed;
  // The drive's folder ("" none); a plain folder, not a mount.
  std::string folder;
};

// Makes the volume and records drive |letter|; returns its raw backing (the
// image file, or the disk image). Fails the test on error.
std::string AddNtfsVolume(const TempHost& host, char16_t letter, const NtfsVolumeOptions& options);

// Makes the volume as AddNtfsVolume does (options.folder given) and mounts it
// read-write with ntfs-3g at its folder, the drive's mount "ntfs-3g". Returns
// the folder; "" after a test failure. The caller unmounts it, also after a
// failure.
std::string MountNtfsVolume(const TempHost& host, char16_t letter,
                            const NtfsVolumeOptions& options);

// Serves drive |letter| through the volume filter: its mount "filter", the
// filter enabled, the filter daemon started and the volume mounted on its
// folder with ntfs-3g. Returns the folder; "" after a test failure. The
// caller stops the daemon and unmounts the folder, also after a failure
// (StopServingThroughFilter).
std::string ServeThroughFilter(char16_t letter);
// Why the worker cannot be run on a filtered volume and read back by
// libvhdi here (no /dev/fuse, no python3-libvhdi); empty when it can.
[[nodiscard]] std::string FilteredRunsUnavailable();
// The setting of a worker test: the programs installed, the machine named
// |computer|, drive C: an NTFS volume of |options| (its folder made under the
// host) served through the filter and mounted (*folder; "" after a failure),
// the run's settings Destination D: and Source C. Returns C:'s raw backing.
std::string SetUpFilteredRun(const TempHost& host, std::u16string_view computer,
                             NtfsVolumeOptions options, std::string* folder);
// Unmounts |folder| (when not empty) and stops the filter daemon (killed when
// it does not stop, which fails the test), leaving no mount behind.
void StopServingThroughFilter(const std::string& folder);

// Opens the raw volume of drive |letter| and reads its NTFS data and its
// cluster bitmap (the 16-byte header first). Fails the test when it cannot.
void ReadClusterBitmap(char16_t letter, platform::File* volume, platform::NtfsVolumeData* data,
                       std::vector<uint8_t>* bitmap);

// The allocated clusters of the live NTFS drive |letter| (raw backing |raw|)
// that read otherwise in |read| (the volume as an image chain shows it), each
// as "cluster N: <its owner>". Left out are the clusters a backup run itself
// rewrites after its snapshot: its snapshot's placeholder and storage files
// in "System Volume Information" come and go, which rewrites file records,
// the bitmaps and that folder's (and the root's) index; ntfscluster names
// each cluster's owner. Fails the test when the volume cannot be read.
[[nodiscard]] std::vector<std::string> ClustersDifferingFromLive(char16_t letter,
                                                                 const std::string& raw,
                                                                 const std::string& read);

// A run's settings as the client stores them: Destination and Source
// (REG_MULTI_SZ) of HKLM\Software\Quorvane.
void ConfigureRun(std::u16string_view destination, std::u16string_view source);

// Incompressible test bytes (one in seven zero) for |seed|.
[[nodiscard]] std::string FileBytes(size_t n, uint32_t seed);

}  // namespace qvn::test
