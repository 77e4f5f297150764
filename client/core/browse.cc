/*
 * Runs the shell's folder browser for several kinds of choice and keeps OK in step with what the
 * selected item may be used for. The context form of RunBrowse binds a BrowseContext to
 * BrowseCallbackProc and hands it to the callback form, which shows the dialog and turns the
 * chosen item into a path. While the dialog is up, the callback places the window, sets its
 * caption and asks AcceptsBrowseChoice about each new selection. The kind in the context drives
 * all these decisions.
 */
#include "client/core/browse.h"

#include <algorithm>
#include <utility>

#include "engine/settings_key.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

constexpr size_t kComputerNameUnits = 64;

// Appends |text| to the zero-terminated text in |buffer|, cut so that the
// buffer keeps its terminator.
void AppendTruncated(std::span<char16_t> buffer, std::u16string_view text) {
  const size_t length = platform::StrLenBounded(buffer.data(), buffer.size());
  // A buffer of 8 units holding 7 characters has room for its terminator only, so it stays as it
  // is.
  if (length + 1 >= buffer.size()) return;
  // The copy starts on the old terminator, which the first appended character replaces.
  platform::CopyTruncated(buffer.subspan(length), text);
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// |path| must already hold zero-terminated text, since both appends look for its end.
void AppendRecoveryPointTail(std::span<char16_t> path) {
  AppendTruncated(path, kRecoveryPointRootTail);
  const std::u16string computer = platform::GetComputerName();
  // An empty name, or one of 64 units or more, adds neither name nor backslash: the path then ends
  // with the root tail.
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
      // Refuses a bare ".qvn" and keeps the subtraction below from wrapping around on shorter
      // paths.
      if (path.size() <= 4) return false;
      const std::u16string_view extension = path.substr(path.size() - 4);
      return platform::EqualsIgnoreCase(extension, u".qvn") ||
             platform::EqualsIgnoreCase(extension, u".vhd");
    }
    // Only the last component counts: "D:\x\Backup 1" passes, while "D:\Backup 1\x" and a path
    // ending in a backslash do not.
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
    // With the cursor at (800, 600) and a 300 by 400 window, the left edge is 500, or 800 for a
    // reselect; the top is 200 either way.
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
    // Starts zeroed, so an item that yields no path reads as empty text, which the kinds checked
    // below refuse.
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
  return RunBrowse(
      owner, root,
      [&context](platform::BrowseWindow& window, uint32_t message,
                 const platform::ItemIdList* item) {
        return BrowseCallbackProc(window, message, item, context);
      },
      instruction, flags, path);
}

bool RunBrowse(platform::HWND owner, const platform::ItemIdList& root,
               platform::BrowseCallback callback, std::u16string_view instruction, uint32_t flags,
               std::span<char16_t, kBrowsePathUnits> path) {
  std::array<char16_t, kBrowsePathUnits> display_name{};
  platform::BrowseInfo info;
  info.owner = owner;
  info.root = root;
  info.display_name = display_name;
  info.title = std::u16string(instruction);
  info.flags = flags;
  info.callback = std::move(callback);
  const std::optional<platform::ItemIdList> chosen = platform::SHBrowseForFolder(info);
  // Cancelling leaves |path| untouched.
  if (!chosen) return false;
  (void)platform::SHGetPathFromIDList(*chosen, path);
  return true;
}

}  // namespace qvn
