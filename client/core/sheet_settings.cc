// The sheet's settings record: loaded from the settings key when the sheet is
// constructed, rebuilt from the pages and written back on each save
// (doc/settings.md for the key, doc/client.md for the client's rules).
#include <algorithm>
#include <array>

#include "cipher/des_cipher.h"
#include "client/core/account_dialog.h"
#include "client/core/sheet.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

inline constexpr size_t kModulePathChars = 255;    // GetModuleFileNameW's 256 characters
inline constexpr size_t kComputerNameChars = 127;  // GetComputerNameW's 128 characters

bool AnyOfFirstBlock(std::span<const uint8_t, kStoredPasswordBytes> buffer) {
  return std::any_of(buffer.begin(), buffer.begin() + 8, [](uint8_t b) { return b != 0; });
}

// The plain text of a stored password; the deciphered copy is wiped.
std::u16string DecipheredText(std::span<const uint8_t, kStoredPasswordBytes> stored) {
  std::array<uint8_t, kStoredPasswordBytes> plain{};
  std::copy(stored.begin(), stored.end(), plain.begin());
  if (AnyOfFirstBlock(plain)) DecipherPassword(plain);
  std::u16string text = PasswordText(plain);
  std::fill(plain.begin(), plain.end(), 0);
  return text;
}

int ClampDays(int days, int fallback) {
  return days == 0 || days > static_cast<int>(kMaxPruneDays) ? fallback : days;
}

// Deletes the computer's catalog under |destination|; nothing for an empty
// destination, which would name "\QVNImageBackup\..." on the current drive.
void DeleteCatalog(std::u16string_view destination, std::u16string_view computer) {
  if (destination.empty()) return;
  (void)platform::DeleteFile(
      platform::Format(u"%s\\QVNImageBackup\\Catalog\\%s.cat", destination, computer));
}

}  // namespace

void CMOXLSheet::LoadSettings() {
  settings = BackupSettings{};
  (void)LoadSettingsValues(&settings);
  ApplyClientLoadDefaults(&settings);
  StoreCipherKey();

  m_settingPage.m_nFrequency = static_cast<int>(settings.frequency);
  m_settingPage.m_nMaintainTime = static_cast<int>(settings.maintain_time);
  m_settingPage.m_nDailyPruneDays = static_cast<int>(settings.daily_prune_days);
  m_settingPage.m_nPruneDays = static_cast<int>(settings.prune_days);
  m_settingPage.m_nSpacePresent = static_cast<int>(settings.space_present);
  m_settingPage.m_strUser = std::u16string(SettingsText(settings.username));
  m_settingPage.m_strPassword = DecipheredText(settings.password);
  m_destPage.m_strDestination = std::u16string(SettingsText(settings.destination));
  m_destPage.m_strRemoteUser = std::u16string(SettingsText(settings.remote_username));
  m_destPage.m_strRemotePassword = DecipheredText(settings.remote_password);
  m_sourcePage.m_strSource = std::u16string(SettingsText(settings.source));
  m_sourcePage.m_bIncludeDest = static_cast<int>(settings.include_dest);
}

void CMOXLSheet::OnSaveSettings() {
  CSettingPage& general = m_settingPage;
  // Signed here: a negative number passes, and loads as the default next time.
  general.m_nDailyPruneDays = ClampDays(general.m_nDailyPruneDays, kDefaultDailyPruneDays);
  general.m_nPruneDays = ClampDays(general.m_nPruneDays, kDefaultPruneDays);
  if (general.m_nSpacePresent > static_cast<int>(kMaxSpacePresent)) {
    general.m_nSpacePresent = kDefaultSpacePresent;
  }
  settings.frequency = static_cast<uint32_t>(general.m_nFrequency);
  settings.maintain_time = static_cast<uint32_t>(general.m_nMaintainTime);
  settings.daily_prune_days = static_cast<uint32_t>(general.m_nDailyPruneDays);
  settings.prune_days = static_cast<uint32_t>(general.m_nPruneDays);
  settings.space_present = static_cast<uint32_t>(general.m_nSpacePresent);

  settings.source.fill(0);
  settings.destination.fill(0);
  settings.username.fill(0);
  settings.remote_username.fill(0);
  settings.password.fill(0);
  settings.remote_password.fill(0);

  // Cut to the 127 characters the buffers keep.
  SetSettingsText(settings.username, general.m_strUser);
  SetSettingsText(settings.remote_username, m_destPage.m_strRemoteUser);
  StoreCipherKey();
  EncipherPasswordText(general.m_strPassword, settings.password);
  EncipherPasswordText(m_destPage.m_strRemotePassword, settings.remote_password);

  const std::u16string destination = m_destPage.DestinationFromControls();
  SetSettingsText(settings.destination, destination);
  m_destPage.m_strDestination = std::u16string(SettingsText(settings.destination));

  settings.include_dest = m_sourcePage.controls().exclude_dest ? 0 : 1;
  m_sourcePage.m_strSource = m_sourcePage.SourceFromControls();
  SetSettingsText(settings.source, m_sourcePage.m_strSource);
  m_sourcePage.m_bIncludeDest = static_cast<int>(settings.include_dest);

  (void)SaveSettingsToRegistry(m_destPage.m_bLocal);

  if (general.controls().run_option) {
    const std::u16string program = platform::GetModuleFileName();
    if (!program.empty() && program.size() <= kModulePathChars) {
      // Quoted, so a blank in a folder name cannot make another program of it.
      (void)WriteRunValue(u"\"" + program + u"\"");
    }
  }
}

int CMOXLSheet::SaveSettingsToRegistry(int local) {
  platform::RegKey key;
  if (CreateSettingsKey(platform::KEY_READ | platform::KEY_WRITE, &key) !=
      platform::ERROR_SUCCESS) {
    return 0;
  }
  std::array<char16_t, kDestinationBytes / 2> stored{};
  (void)ReadSettingsText(key, kDestinationValue, stored);
  const std::u16string_view old_destination = SettingsText(stored);
  const std::u16string_view new_destination = SettingsText(settings.destination);
  if (!platform::EqualsIgnoreCase(old_destination, new_destination)) {
    // Without its catalog the next run starts new bases in the new store.
    const std::u16string computer = platform::GetComputerName();
    if (!computer.empty() && computer.size() <= kComputerNameChars) {
      DeleteCatalog(new_destination, computer);
      DeleteCatalog(old_destination, computer);
    }
    (void)WriteSettingsText(key, kDestinationValue, kDestinationType, new_destination);
  }
  WriteSettingsValues(key, settings, local != 0);
  return 1;
}

}  // namespace qvn
