// Making and mounting the host's NTFS volumes with the ntfs-3g tools
// (mkntfs, ntfscp, ntfs-3g) and offset loop devices (losetup). Used by
// `qvnhost volume`, by the volume lock (volumes.h) and by tests; not by
// product code. See doc/volumes.md.
//
// Every function returns false on failure and, when |error| is not null, puts
// a one-line reason there (the tool's own message where it gave one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace platform {

// Runs a Linux tool with |argv| (argv[0] a bare name is looked for on PATH,
// then in /usr/sbin and /sbin) and waits for it. Returns its exit status, 127
// when it could not be started, 128 + n when signal n ended it. Its standard
// output and error go to *output when given (to nothing otherwise); a tool
// that leaves a daemon behind (ntfs-3g) returns when its first process does.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// Creates (or replaces) the image file |image| of |size| bytes holding a fresh
// NTFS volume: mkntfs -F -Q -s 512 -c |cluster_size| -L |label|, with
// |hidden_sectors| as the partition start the boot sector records.
bool MakeNtfsImage(const std::string& image, int64_t size, std::u16string_view label,
                   std::string* error, uint32_t cluster_size = 4096, int64_t hidden_sectors = 0);

// Copies the Linux file |source| into the NTFS volume of the image file
// |image| (at its start) as |ntfs_path| ("/folder/name"; folders must exist).
bool NtfsCopyIn(const std::string& image, const std::string& source, const std::string& ntfs_path,
                std::string* error);

// Copies |length| bytes of |from| (from its start) into |to| at |offset|,
// growing |to| as needed; holes stay holes.
bool CopyIntoImage(const std::string& from, const std::string& to, int64_t offset, int64_t length,
                   std::string* error);

// The -o options of every ntfs-3g mount the layer makes: |options| ("rw",
// "rw,big_writes", "ro" ...) and ntfs-3g's defaults without allow_other, so
// that the kernel admits only processes whose user and group ids are the
// mounting root's: the system's processes, whichever account a thread of
// theirs takes on. Every other local user gets EACCES (doc/volumes.md, "Who
// reaches a mounted volume").
[[nodiscard]] std::string NtfsMountOptions(std::string_view options);

// Mounts drive |drive|'s NTFS backing with ntfs-3g (NtfsMountOptions) at its
// folder (creating the folder, root-only); a partition at an offset, or of a
// length shorter than its backing, goes through a loop device made for it.
bool MountNtfsDrive(const DriveEntry& drive, std::string* error);
// Unmounts whatever is mounted at |folder| (fusermount -u, else umount) and
// detaches the loop device it stood on, if any. True when nothing is mounted there.
bool UnmountFolder(const std::string& folder, std::string* error);
// True when |folder| is a mount point.
[[nodiscard]] bool IsMountPoint(const std::string& folder);

// Grows the NTFS file system of drive |drive| (not mounted) to |bytes| with
// ntfsresize, run on a loop device made for the partition.
bool ExtendNtfs(const DriveEntry& drive, int64_t bytes, std::string* error);

// The bytes of a size text: "256M", "1G", "4096", "64K" (binary units).
[[nodiscard]] int64_t ParseSize(std::string_view text);

}  // namespace platform
