/*
 * Folds the drive table into a letter mask; a table holding just C: and D: gives 12.
 */
#include "platform/drives.h"

#include "platform/error.h"
#include "platform/host.h"

namespace platform {

uint32_t GetLogicalDrives() {
  // Cleared first, so an older error cannot accompany a zero mask.
  SetLastError(ERROR_SUCCESS);
  uint32_t mask = 0;
  for (const DriveEntry& d : ListDrives()) {
    if (d.type == DriveType::kNoRootDir || d.letter < u'A' || d.letter > u'Z') continue;
    mask |= uint32_t{1} << (d.letter - u'A');
  }
  return mask;
}

}  // namespace platform
