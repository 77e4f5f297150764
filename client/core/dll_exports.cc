// A library of its own: only a program that binds the engine's exports links it.
#include "client/core/client_services.h"
#include "client/core/volume_utils.h"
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

LockedVolume* DllExports::LockVolume(const std::u16string& drive) {
  return ::LockVolume(drive.c_str());
}

int32_t DllExports::UnlockVolume(LockedVolume* volume) { return ::UnlockVolume(volume); }

int32_t DllExports::RestoreVolume(LockedVolume* volume, const std::u16string& image,
                                  bool report_progress) {
  return ::RestoreVolume(volume, image.c_str(), report_progress ? &ReportProgress : nullptr);
}

int32_t DllExports::FindDriverLetter(const std::u16string& image, int64_t* length) {
  return ::FindDriverLetter(image.c_str(), length);
}

}  // namespace qvn
