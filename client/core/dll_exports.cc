// A library of its own: only a program that binds the engine's exports links it.
#include "client/core/client_services.h"
#include "engine/exports.h"

namespace qvn {

int32_t DllExports::GetBackupStatus() { return ::GetBackupStatus(); }

void DllExports::GetMountDrivers(std::span<char16_t, 26> drives) {
  (void)::GetMountDrivers(drives.data());
}

}  // namespace qvn
