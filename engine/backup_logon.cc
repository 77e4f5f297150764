#include "engine/backup_logon.h"

#include "platform/system.h"

namespace qvn {

uint32_t BackupLogonType() {
  return platform::GetVersionEx().major < 6 ? platform::LOGON32_LOGON_INTERACTIVE
                                            : platform::LOGON32_LOGON_BATCH;
}

bool LogonBackupAccount(std::u16string_view username, std::u16string_view password,
                        platform::Token* token) {
  return platform::LogonUser(username, u"", password, BackupLogonType(),
                             platform::LOGON32_PROVIDER_DEFAULT, token);
}

}  // namespace qvn
