/*
 * Turns a compression request on an open file or folder into a change of its stored attributes.
 * Handle, input, access rights and drive are checked in that order, and nothing is stored unless
 * they all pass.
 */
#include "platform/compression.h"

#include "platform/error.h"
#include "platform/file_state.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform::internal {

bool SetCompression(File& file, std::span<const uint8_t> in, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (IsDevicePath(s->windows_path) || s->linux_path.empty()) return Fail(ERROR_INVALID_FUNCTION);
  if (in.size() < 2) return Fail(ERROR_INVALID_PARAMETER);
  const uint16_t format = LoadLittleEndian16(in.data());
  if (format > COMPRESSION_FORMAT_LZNT1) return Fail(ERROR_INVALID_PARAMETER);
  constexpr uint32_t kWriteRights =
      GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
  if ((s->access & kWriteRights) == 0) return Fail(ERROR_ACCESS_DENIED);
  const std::u16string& path = s->windows_path;
  // Paths without a drive letter skip the file system check. Clearing bit 0x20 makes the letter
  // upper case for the lookup, 'c' (0x63) becoming 'C' (0x43).
  if (path.size() >= 2 && path[1] == u':') {
    const std::optional<DriveEntry> drive = FindDrive(static_cast<char16_t>(path[0] & ~0x20));
    if (!drive || !EqualsIgnoreCase(drive->file_system, u"NTFS")) {
      return Fail(ERROR_INVALID_FUNCTION);
    }
  }
  uint32_t attributes = AttributesOf(s->linux_path, s->directory);
  // NORMAL is valid only when it stands alone, and DIRECTORY is a fact of the object rather than a
  // settable attribute, so neither is passed on.
  attributes &= ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
  if (format == COMPRESSION_FORMAT_NONE) {
    attributes &= ~FILE_ATTRIBUTE_COMPRESSED;
  } else {
    attributes |= FILE_ATTRIBUTE_COMPRESSED;
  }
  return StoreAttributes(s->linux_path, attributes);
}

}  // namespace platform::internal
