// "vhdmount.dll": the host's VHD attach library, the shared object the
// engine's load routine binds (doc/mount.md). It exports the library's three
// entry points with their C shapes over the layer's attach functions
// (platform/attach.h), with the layer linked in and hidden.
#include <cstdint>

#include "platform/attach.h"
#include "platform/text.h"

#define VHDMOUNT_EXPORT extern "C" __attribute__((visibility("default")))

VHDMOUNT_EXPORT int MountVHD(const char16_t* path, uint32_t flags) {
  if (path == nullptr) return 87;  // ERROR_INVALID_PARAMETER
  return platform::AttachVirtualDisk(path);
}

VHDMOUNT_EXPORT int UnmountVHD(const char16_t* path, uint32_t flags) {
  if (path == nullptr) return 87;
  return platform::DetachVirtualDisk(path);
}

VHDMOUNT_EXPORT int GetSCSIAddress(const char16_t* path, uint32_t flags, uint32_t size,
                                   char16_t* address) {
  if (path == nullptr) return 87;
  return platform::GetAttachedDiskAddress(path, size, address);
}
