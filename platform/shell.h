// The shell: the folder browser (SHBrowseForFolderW and its callback), the
// namespace it shows (My Computer, the host's drive letters, their folders and
// files, all in Windows-form paths), and the opener behind ShellExecuteW
// (doc/shell.md).
//
// The browser's window is not the layer's: a program with a user interface
// installs one (SetFolderBrowserUi; the Qt dialog of platform/shell_ui), and
// tests install a scripted one, so commands that browse run headless. The
// layer runs the browse protocol the same way for both: the callback gets
// BFFM_INITIALIZED when the window stands and BFFM_SELCHANGED after every
// change of the selection, a BFFM_SETSELECTIONW it sends included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A window handle the layer passes through without looking at it (HWND):
// the owner of a browse, as the installed browser window knows it.
struct Window;
using HWND = Window*;

struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// BROWSEINFOW flags and the callback's messages.
inline constexpr uint32_t BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr uint32_t BIF_BROWSEINCLUDEFILES = 0x4000;
inline constexpr uint32_t BFFM_INITIALIZED = 1;
inline constexpr uint32_t BFFM_SELCHANGED = 2;

// The shell's name of the My Computer folder, parsed in the desktop folder.
inline constexpr std::u16string_view kMyComputerParseName =
    u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
// Paths the browser hands out (SHGetPathFromIDListW, display names): 512 units.
inline constexpr size_t kShellPathUnits = 512;

// An item of the shell's namespace (an ITEMIDLIST): My Computer, which has no
// file-system path, or a drive root ("X:\"), a folder or a file below it.
struct ItemIdList {
  std::u16string path;  // Windows form; empty for My Computer
  [[nodiscard]] bool is_computer() const { return path.empty(); }
  bool operator==(const ItemIdList&) const = default;
};

// The browse window as the callback reaches it (the messages it sends to
// the window handle it is given).
class BrowseWindow {
 public:
  virtual ~BrowseWindow() = default;
  [[nodiscard]] virtual RECT GetWindowRect() = 0;
  // MoveWindow: the window's outer rectangle; |repaint| as MoveWindow's.
  virtual void MoveWindow(int32_t left, int32_t top, int32_t width, int32_t height,
                          bool repaint) = 0;
  virtual void SetWindowText(std::u16string_view caption) = 0;
  // BFFM_SETSELECTIONW with wParam TRUE (a path): selects the item of that
  // path when it exists (its parents expanded), which runs the callback with
  // BFFM_SELCHANGED; a path that names nothing changes nothing.
  virtual void SetSelection(std::u16string_view path) = 0;
  // BFFM_SETEXPANDED with wParam TRUE (a path): expands the item of that path.
  virtual void SetExpanded(std::u16string_view path) = 0;
  // BFFM_ENABLEOK.
  virtual void EnableOk(bool enable) = 0;
};

// The browse callback (BFFCALLBACK): |item| is the selected item for
// BFFM_SELCHANGED, null for BFFM_INITIALIZED. Its result is not used.
using BrowseCallback =
    std::function<int(BrowseWindow& window, uint32_t message, const ItemIdList* item)>;

// BROWSEINFOW.
struct BrowseInfo {
  HWND owner = nullptr;
  ItemIdList root;  // pidlRoot: the browse shows this item and what lies below it
  // pszDisplayName: receives the chosen item's display name, cut to fit.
  std::span<char16_t> display_name;
  std::u16string title;  // lpszTitle, the instruction above the tree
  uint32_t flags = 0;
  BrowseCallback callback;  // may be empty
};

// What shows a browse: the Qt dialog, or a test's script. Browse runs the
// window modally; it calls the callback with BFFM_INITIALIZED once the window
// stands (before the user can act) and with BFFM_SELCHANGED on every change
// of the selection, and returns the item chosen with OK (only while OK is
// enabled), or nullopt for Cancel.
class FolderBrowserUi {
 public:
  virtual ~FolderBrowserUi() = default;
  [[nodiscard]] virtual std::optional<ItemIdList> Browse(const BrowseInfo& info) = 0;
};

// Installs the process's browser window (null: none). Returns the one it
// replaces. Without one every browse ends as if cancelled.
FolderBrowserUi* SetFolderBrowserUi(FolderBrowserUi* ui);

// The shell's desktop folder (IShellFolder of SHGetDesktopFolder).
class ShellFolder {
 public:
  // ParseDisplayName: My Computer for kMyComputerParseName, else a path that
  // exists. False with the last error (ERROR_FILE_NOT_FOUND) otherwise.
  bool ParseDisplayName(std::u16string_view name, ItemIdList* item) const;
};
// False with the last error set when the shell cannot be had (the fault hook
// kShellFolder).
bool SHGetDesktopFolder(ShellFolder* folder);

// SHBrowseForFolderW: runs the installed browser with |info|. The chosen item,
// its display name in info.display_name; nullopt when cancelled or when no
// browser is installed.
[[nodiscard]] std::optional<ItemIdList> SHBrowseForFolder(const BrowseInfo& info);
// SHGetPathFromIDListW: the item's path into |path| (cut to fit, terminated).
// False, with |path| empty, for an item without a file-system path (My
// Computer).
bool SHGetPathFromIDList(const ItemIdList& item, std::span<char16_t> path);

// One entry of the namespace below an item.
struct ShellEntry {
  ItemIdList item;
  std::u16string display_name;  // "System (C:)" for a drive, else the file name
  bool folder = false;          // a drive or a folder (it may have children)
};
// The children of |parent| as the browser lists them: below My Computer the
// host's drive letters in order ("Label (X:)", "Local Disk (X:)" without a
// label); below a drive or folder its folders, then (with |include_files|) its
// files, each group sorted by name without regard to case, hidden entries
// left out as the shell leaves them out by default. Empty when |parent| cannot
// be listed.
[[nodiscard]] std::vector<ShellEntry> ListShellChildren(const ItemIdList& parent,
                                                        bool include_files);
// Whether ListShellChildren(|parent|, |include_files|) would list anything;
// stops at the first entry it would list.
[[nodiscard]] bool HasShellChildren(const ItemIdList& parent, bool include_files);
// The display name of one item: "My Computer", a drive's "Label (X:)", a
// file's name.
[[nodiscard]] std::u16string ShellDisplayName(const ItemIdList& item);
// The items from the root of the namespace down to |path| (My Computer, the
// drive, each folder), each as the namespace spells it (case taken from the
// file system); nullopt when some part of |path| does not exist, or it lies
// on no drive letter.
[[nodiscard]] std::optional<std::vector<ItemIdList>> ShellItemsDownTo(std::u16string_view path);

// ---------------------------------------------------------------- opener

inline constexpr uint32_t SW_SHOWNORMAL = 1;
// ShellExecuteW results at or below 32 are failures.
inline constexpr intptr_t SE_ERR_NOASSOC = 31;

// ShellExecuteW: hands |file| (a path or an address) with |verb| to the
// host's opener. Every request is recorded in the host first (host.db, see
// ListShellRequests); the opener is the Linux program named by the host fact
// "ShellOpener" (default "/usr/bin/xdg-open"), started with |file| as its one
// argument (never through a shell) and not waited for. Returns 42 when the
// opener was started; SE_ERR_NOASSOC for a verb other than "open" (or none);
// ERROR_FILE_NOT_FOUND when the host has no opener (the fact empty, or no
// such program) or it cannot be started.
intptr_t ShellExecute(HWND owner, std::u16string_view verb, std::u16string_view file,
                      std::u16string_view parameters, std::u16string_view directory, int32_t show);

struct ShellRequest {
  std::u16string verb;
  std::u16string file;
  std::u16string parameters;
  int32_t show = 0;
};
// The requests ShellExecute received on this host, oldest first.
[[nodiscard]] std::vector<ShellRequest> ListShellRequests();

}  // namespace platform
