#include "client/core/client_services.h"

#include "engine/backup_logon.h"
#include "platform/objects.h"
#include "platform/processes.h"

namespace qvn {
namespace {

constexpr size_t kCommandLineUnits = 512;

}  // namespace

int RunHidden(std::u16string_view command_line) {
  if (command_line.size() > kCommandLineUnits - 1) return 0;
  platform::Process process;
  if (!platform::CreateProcess(command_line, platform::CREATE_NO_WINDOW, &process)) return 0;
  (void)platform::WaitForSingleObject(process, platform::INFINITE);
  return 1;
}

bool BackupAccountLogon::Logon(std::u16string_view user, std::u16string_view password) {
  platform::Token token;
  if (!LogonBackupAccount(user, password, &token)) return false;
  token.Close();
  return true;
}

}  // namespace qvn
