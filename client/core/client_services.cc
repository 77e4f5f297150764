#include "client/core/client_services.h"

#include "engine/backup_logon.h"

namespace qvn {

bool BackupAccountLogon::Logon(std::u16string_view user, std::u16string_view password) {
  platform::Token token;
  if (!LogonBackupAccount(user, password, &token)) return false;
  token.Close();
  return true;
}

}  // namespace qvn
