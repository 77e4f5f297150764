// The production side of the client's seams that need no widgets: the host's
// volumes (host_volumes.h, shared with the recovery client), the backup run's
// logon and the engine's exports.
#pragma once

#include <string_view>

#include "client/core/client_seams.h"
#include "client/core/host_volumes.h"

namespace qvn {

// The client's process launcher (the engine's CreateProc, without a log):
// runs |command_line| without a window and waits for it to end. 1 when it
// was started, 0 when not; a command line longer than the launcher's 511
// characters is refused, never cut into another command.
int RunHidden(std::u16string_view command_line);

// LogonBackupAccount (engine/backup_logon.h), the token closed at once.
class BackupAccountLogon : public AccountLogon {
 public:
  bool Logon(std::u16string_view user, std::u16string_view password) override;
};

// The exports of libQVNDll.so (library qvn_client_exports; a program that
// uses it links QVNDll after it or, in tests, the static engine).
class DllExports : public EngineExports {
 public:
  int32_t GetBackupStatus() override;
  void GetMountDrivers(std::span<char16_t, 26> drives) override;
  int32_t BackupNow(const std::u16string& name) override;
  int32_t GenerateVHDFile(const std::u16string& image, const std::u16string& folder) override;
  int Mount(const std::u16string& path) override;
  int Unmount(uint32_t index) override;
  int32_t MakeISO() override;
  LockedVolume* LockVolume(const std::u16string& drive) override;
  int32_t UnlockVolume(LockedVolume* volume) override;
  int32_t RestoreVolume(LockedVolume* volume, const std::u16string& image,
                        bool report_progress) override;
  int32_t FindDriverLetter(const std::u16string& image, int64_t* length) override;
};

}  // namespace qvn
