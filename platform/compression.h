// FSCTL_SET_COMPRESSION: the compressed state of a file or folder.
//
// DeviceIoControl (volumes.h) sends it to a file or folder handle (a folder
// opened with FILE_FLAG_BACKUP_SEMANTICS). The input is a 16-bit
// little-endian format: COMPRESSION_FORMAT_NONE clears the compressed
// attribute, COMPRESSION_FORMAT_DEFAULT and COMPRESSION_FORMAT_LZNT1 set it
// (SetFileAttributes' store of attributes, files.h): on an ntfs-3g mount
// NTFS's own attribute, which ntfs-3g passes on to what is made below.
// Failures: ERROR_INVALID_FUNCTION on a drive whose file system is not NTFS
// (drive table) and on raw volume handles, ERROR_INVALID_PARAMETER
// for a short input or another format, ERROR_ACCESS_DENIED for a handle
// opened without write rights. Paths on shares count as NTFS.
#pragma once

#include <cstdint>
#include <span>

#include "platform/files.h"

namespace platform {

inline constexpr uint32_t FSCTL_SET_COMPRESSION = 0x0009C040;
inline constexpr uint32_t FSCTL_GET_COMPRESSION = 0x0009003C;
inline constexpr uint16_t COMPRESSION_FORMAT_NONE = 0;
inline constexpr uint16_t COMPRESSION_FORMAT_DEFAULT = 1;
inline constexpr uint16_t COMPRESSION_FORMAT_LZNT1 = 2;

namespace internal {
// FSCTL_SET_COMPRESSION on |file|, for DeviceIoControl.
bool SetCompression(File& file, std::span<const uint8_t> in, uint32_t* returned);
}  // namespace internal

}  // namespace platform
