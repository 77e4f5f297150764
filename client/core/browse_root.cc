// The browse's pre-selection as the desktop client's commands find it (a
// store on a share connected to a free drive letter first), and the
// mapping's removal.
#include <algorithm>

#include "cipher/des_cipher.h"
#include "client/core/browse.h"
#include "client/core/client_services.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {

void OpenRecoveryPointRoot(BrowseContext* context) {
  std::span<char16_t> path(context->Path);
  std::array<char16_t, kUserNameBytes / 2> user{};
  std::array<uint8_t, kStoredPasswordBytes> password{};
  {
    platform::RegKey key;
    if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) return;
    // The 512-unit Path takes at most 511 characters: it stays terminated
    // whatever the value holds.
    (void)ReadSettingsText(key, kDestinationValue, path);
    (void)ReadSettingsText(key, kRemoteUsernameValue, user);
    (void)ReadSettingsBytes(key, kRemotePasswordValue, password);
  }
  if (path[0] == 0) return;

  if (path[0] == u'\\' && path[1] == u'\\') {
    (void)DecipherPassword(password);
    std::u16string plain = PasswordText(password);
    std::fill(password.begin(), password.end(), 0);
    for (char16_t letter = u'Z'; letter >= u'C'; --letter) {
      const std::u16string root{letter, u':', u'\\'};
      if (platform::GetDriveType(root) != platform::DRIVE_NO_ROOT_DIR) continue;
      platform::NetResource resource;
      resource.type = platform::RESOURCETYPE_DISK;
      resource.local_name = root.substr(0, 2);
      resource.remote_name = std::u16string(SettingsText(path));
      (void)platform::WNetAddConnection2(resource, plain, SettingsText(user), 0);
      platform::CopyTruncated(path, resource.local_name);
      context->Mapped = 1;
      break;
    }
    std::fill(plain.begin(), plain.end(), u'\0');
  }

  AppendRecoveryPointTail(path);
}

void DeleteBrowseMapping(const BrowseContext& context) {
  if (context.Mapped == 0) return;
  std::u16string command = u"net use ?: /delete";
  command[8] = context.Path[0];
  (void)RunHidden(command);
}

}  // namespace qvn
