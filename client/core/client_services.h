// The production side of the client's seams that need no widgets: the host's
// volumes (host_volumes.h, shared with the recovery client), the backup run's
// logon and the engine's exports.
#pragma once

#include "client/core/client_seams.h"
#include "client/core/host_volumes.h"

namespace qvn {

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
};

}  // namespace qvn
