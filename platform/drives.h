// The host's list of drive letters (GetLogicalDrives). Drive types and
// volume facts are in volumes.h.
#pragma once

#include <cstdint>

namespace platform {

// A bitmask of the letters the drive table holds: bit 0 A:, bit 1 B: ...
// bit 25 Z:, connected share letters included, letters of type
// DRIVE_NO_ROOT_DIR left out. 0 with the last error set when the host cannot
// be read (or has no drives, last error 0).
[[nodiscard]] uint32_t GetLogicalDrives();

}  // namespace platform
