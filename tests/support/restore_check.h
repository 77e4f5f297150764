// The independent checks of a restored volume, shared by the restore tests
// and the recovery client's: The Sleuth Kit, ntfs-3g and libvhdi judge it,
// no code of the engine.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qvn::test {

// The first |n| bytes of a file or device.
[[nodiscard]] std::string ReadHead(const std::string& path, int64_t n);

// The file system on |device| (a volume or a volume's bytes in a file, not
// mounted) is clean (ntfsfix -n), lists every file of |files| (fls) and no
// "old.txt", and an ntfs-3g mount of it (at |scratch|/check) holds exactly
// |files|, byte for byte.
void ExpectFiles(const std::string& device, const std::map<std::string, std::string>& files,
                 const std::string& scratch);

// ExpectFiles, then every cluster in use at the backup (the chain's own
// $Bitmap, read by icat) of the first |length| bytes of |device| equals the
// chain of |image| (a Linux path) as libvhdi reads it (into |scratch|). On a
// grown volume (|grown|) clusters ntfscluster gives to a metadata file are
// not compared: ntfsresize rewrote them. More than |min_allocated| bytes
// must be in use (so the files were there to compare).
void ExpectRestored(const std::string& device, const std::string& image, int64_t length,
                    const std::map<std::string, std::string>& files, const std::string& scratch,
                    int64_t min_allocated, bool grown = false);

}  // namespace qvn::test
