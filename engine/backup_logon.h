// The backup account's logon as the system makes it everywhere: the backup
// run (and prune) before it impersonates the account, and the desktop
// client's account check, which proves an account before it is stored. One
// function, so a user text such as "DOMAIN\user" that the client accepted is
// the account the run later logs on with (doc/accounts.md).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/accounts.h"

namespace qvn {

// LOGON32_LOGON_INTERACTIVE before Windows 6 (the host's reported version),
// LOGON32_LOGON_BATCH from 6 on.
[[nodiscard]] uint32_t BackupLogonType();

// Logs |username| on with |password|: the stored user text whole as the user
// name, an empty domain, BackupLogonType() and the default provider. True
// with *token filled; false with the last error of LogonUser.
bool LogonBackupAccount(std::u16string_view username, std::u16string_view password,
                        platform::Token* token);

}  // namespace qvn
