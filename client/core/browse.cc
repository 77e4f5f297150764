#include "client/core/browse.h"

#include <algorithm>

#include "cipher/des_cipher.h"
#include "client/core/client_services.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"

namespace qvn {
namespace {

constexpr size_t kComputerNameUnits = 64;

// Appends |text| to the zero-terminated text in |buffer|, cut so that the
// buffer keeps its terminator.
void AppendTruncated(std::span<char16_t> buffer, std::u16string_view text) {
  const size_t length = platform::StrLenBounded(buffer.data(), buffer.size());
  if (length + 1 >= buffer.size()) return;
  platform::CopyTruncated(buffer.subspan(length), text);
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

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

  AppendTruncated(path, kRecoveryPointRootTail);
  const std::u16string computer = platform::GetComputerName();
  if (!computer.empty() && computer.size() < kComputerNameUnits) {
    AppendTruncated(path, computer);
    AppendTruncated(path, u"\\");
  }
}

std::u16string_view BrowseCaption(uint32_t kind) {
  switch (kind) {
    case BROWSE_MOUNT:
      return u"Mount";
    case BROWSE_RESTORE:
    case BROWSE_RESELECT:
      return u"Restore Volumes";
    case BROWSE_SYSTEM_RECOVERY:
      return u"System Recovery";
    default:
      return u"Select Path";
  }
}

bool AcceptsBrowseChoice(uint32_t kind, std::u16string_view path) {
  switch (kind) {
    case BROWSE_SELECT_PATH:
      return true;
    case BROWSE_MOUNT: {
      if (path.size() <= 4) return false;
      const std::u16string_view extension = path.substr(path.size() - 4);
      return platform::EqualsIgnoreCase(extension, u".qvn") ||
             platform::EqualsIgnoreCase(extension, u".vhd");
    }
    default: {
      const size_t slash = path.find_last_of(u'\\');
      if (slash == std::u16string_view::npos) return false;
      const std::u16string_view name = path.substr(slash + 1);
      return StartsWithIgnoreCase(name, u"Custom - ") || StartsWithIgnoreCase(name, u"Backup ");
    }
  }
}

int BrowseCallbackProc(platform::BrowseWindow& window, uint32_t message,
                       const platform::ItemIdList* item, const BrowseContext& context) {
  if (message == platform::BFFM_INITIALIZED) {
    const platform::RECT rect = window.GetWindowRect();
    const int32_t width = rect.right - rect.left;
    const int32_t height = rect.bottom - rect.top;
    const int32_t left =
        context.Kind == BROWSE_RESELECT ? context.Cursor.x : context.Cursor.x - width;
    window.MoveWindow(left, context.Cursor.y - height, width, height, false);
    if (context.Kind == BROWSE_SELECT_PATH) {
      window.SetWindowText(BrowseCaption(context.Kind));
      window.EnableOk(true);
      return 0;
    }
    if (context.Path[0] != 0) {
      const std::u16string_view path = SettingsText(context.Path);
      window.SetSelection(path);
      window.SetExpanded(path);
    }
    // Off at the start even on an acceptable pre-selection.
    window.EnableOk(false);
    window.SetWindowText(BrowseCaption(context.Kind));
    return 0;
  }
  if (message == platform::BFFM_SELCHANGED && item != nullptr) {
    std::array<char16_t, kBrowsePathUnits> path{};
    (void)platform::SHGetPathFromIDList(*item, path);
    if (context.Kind == BROWSE_SELECT_PATH) return 0;
    window.EnableOk(AcceptsBrowseChoice(context.Kind, SettingsText(path)));
  }
  return 0;
}

bool GetBrowseRoot(platform::ItemIdList* root) {
  platform::ShellFolder desktop;
  if (!platform::SHGetDesktopFolder(&desktop)) return false;
  return desktop.ParseDisplayName(platform::kMyComputerParseName, root);
}

bool RunBrowse(platform::HWND owner, const platform::ItemIdList& root, const BrowseContext& context,
               std::u16string_view instruction, uint32_t flags,
               std::span<char16_t, kBrowsePathUnits> path) {
  std::array<char16_t, kBrowsePathUnits> display_name{};
  platform::BrowseInfo info;
  info.owner = owner;
  info.root = root;
  info.display_name = display_name;
  info.title = std::u16string(instruction);
  info.flags = flags;
  info.callback = [&context](platform::BrowseWindow& window, uint32_t message,
                             const platform::ItemIdList* item) {
    return BrowseCallbackProc(window, message, item, context);
  };
  const std::optional<platform::ItemIdList> chosen = platform::SHBrowseForFolder(info);
  if (!chosen) return false;
  (void)platform::SHGetPathFromIDList(*chosen, path);
  return true;
}

void DeleteBrowseMapping(const BrowseContext& context) {
  if (context.Mapped == 0) return;
  std::u16string command = u"net use ?: /delete";
  command[8] = context.Path[0];
  (void)RunHidden(command);
}

}  // namespace qvn
