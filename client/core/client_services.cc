#include "client/core/client_services.h"

#include "client/core/volume_utils.h"
#include "engine/backup_logon.h"
#include "platform/system.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

std::u16string Root(char16_t letter) { return std::u16string{letter, u':', u'\\'}; }

}  // namespace

bool HostVolumes::UsableLabel(char16_t letter, bool allow_removable, bool require_ntfs,
                              std::u16string* label) {
  return GetUsableVolumeLabel(label, Root(letter), allow_removable, require_ntfs);
}

uint64_t HostVolumes::TotalFreeBytes(char16_t letter) {
  uint64_t free_bytes = 0;
  if (!platform::GetDiskFreeSpaceEx(Root(letter), nullptr, nullptr, &free_bytes)) return 0;
  return free_bytes;
}

uint64_t HostVolumes::TotalBytes(char16_t letter) {
  uint64_t total = 0;
  if (!platform::GetDiskFreeSpaceEx(Root(letter), nullptr, &total, nullptr)) return 0;
  return total;
}

std::u16string HostVolumes::SystemDirectory() { return platform::GetSystemDirectory(); }

bool BackupAccountLogon::Logon(std::u16string_view user, std::u16string_view password) {
  platform::Token token;
  if (!LogonBackupAccount(user, password, &token)) return false;
  token.Close();
  return true;
}

}  // namespace qvn
