// "vhdmount.dll": the host's VHD attach library, the shared object the
// engine's load routine binds (doc/mount.md). It exports the library's three
// entry points with their C shapes over the layer's attach functions
// (platform/attach.h), with the layer linked in and hidden.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/attach.h"
#include "platform/host.h"
#include "platform/text.h"

#define VHDMOUNT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library keeps its own view of the host; a process that moved to
// another host (tests make one each) is followed.
void FollowHost() {
  const char* env = std::getenv("QVN_HOST");
  std::string root = env != nullptr && *env != 0 ? env : platform::kDefaultHostRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != platform::HostRoot()) platform::ResetHostForTest();
}

}  // namespace

VHDMOUNT_EXPORT int MountVHD(const char16_t* path, uint32_t flags) {
  if (path == nullptr) return 87;  // ERROR_INVALID_PARAMETER
  FollowHost();
  return platform::AttachVirtualDisk(path);
}

VHDMOUNT_EXPORT int UnmountVHD(const char16_t* path, uint32_t flags) {
  if (path == nullptr) return 87;
  FollowHost();
  return platform::DetachVirtualDisk(path);
}

VHDMOUNT_EXPORT int GetSCSIAddress(const char16_t* path, uint32_t flags, uint32_t size,
                                   char16_t* address) {
  if (path == nullptr) return 87;
  FollowHost();
  return platform::GetAttachedDiskAddress(path, size, address);
}
