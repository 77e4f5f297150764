// A library of its own: only a program that binds the engine's exports links it.
#include "client/core/client_services.h"
#include "engine/exports.h"

namespace qvn {

int32_t DllExports::GetBackupStatus() { return ::GetBackupStatus(); }

void DllExports::GetMountDrivers(std::span<char16_t, 26> drives) {
  (void)::GetMountDrivers(drives.data());
}

int32_t DllExports::BackupNow(const std::u16string& name) { return ::BackupNow(name.c_str()); }

int32_t DllExports::GenerateVHDFile(const std::u16string& image, const std::u16string& folder) {
  return ::GenerateVHDFile(image.c_str(), folder.c_str());
}

int DllExports::Mount(const std::u16string& path) { return ::Mount(path.c_str()); }

int DllExports::Unmount(uint32_t index) { return ::Unmount(index); }

int32_t DllExports::MakeISO() { return ::MakeISO(); }

}  // namespace qvn
