/*
 * Presents the host's drives and folders as a tree of items, each held as a Windows-form path,
 * with an empty path standing for the computer itself. Lookups by name go down the path one
 * component at a time, while listings pass through a single folder walk that drops hidden entries.
 * Browsing is delegated to whichever window is installed in a process-wide pointer. Open requests
 * are first written to a database table under the host database lock, then handed to a separately
 * spawned program.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/accounts.h"
#include "platform/drives.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/text.h"
#include "platform/volumes.h"

extern char** environ;

namespace platform {
namespace {

// AUTOINCREMENT never hands out an id again, so ordering by id is the order of insertion even if
// rows are deleted.
constexpr const char* kShellSchema =
    "CREATE TABLE IF NOT EXISTS shell_requests(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " verb TEXT NOT NULL, file TEXT NOT NULL, parameters TEXT NOT NULL, show INTEGER NOT NULL);";

// Borrowed, not owned: nothing here deletes the window, so whoever installs it must keep it alive
// while a browse can run.
std::atomic<FolderBrowserUi*> g_browser{nullptr};

bool IsDriveLetter(char16_t c) {
  // Clearing bit 0x20 folds lower case to upper: 'c' (0x63) becomes 'C' (0x43). The range test
  // then rejects everything that is not a letter.
  c = static_cast<char16_t>(c & ~0x20);
  return c >= u'A' && c <= u'Z';
}

// Expects a letter that has already been checked; 'c' gives "C:\".
std::u16string DriveRoot(char16_t letter) {
  return std::u16string{static_cast<char16_t>(letter & ~0x20), u':', u'\\'};
}

// A child's path below |parent| ("X:\" or "X:\folder").
std::u16string ChildPath(const std::u16string& parent, std::u16string_view name) {
  // The parent must not be empty, since back() is read at once. "C:\" already ends in a separator,
  // so only deeper folders such as "C:\a" get one added.
  std::u16string path = parent;
  if (path.back() != u'\\') path.push_back(u'\\');
  path += name;
  return path;
}

std::u16string DriveDisplayName(char16_t letter) {
  const std::u16string root = DriveRoot(letter);
  VolumeInformation info;
  std::u16string label;
  // A failed query leaves the label empty, just like a volume that has none, so both fall back to
  // a name chosen by drive type.
  if (GetVolumeInformation(root, &info)) label = info.label;
  if (label.empty()) {
    switch (GetDriveType(root)) {
      case DRIVE_REMOVABLE:
        label = u"Removable Disk";
        break;
      case DRIVE_REMOTE:
        label = u"Network Drive";
        break;
      case DRIVE_CDROM:
        label = u"CD Drive";
        break;
      default:
        label = u"Local Disk";
        break;
    }
  }
  // Only the first two units of the root are shown, giving "Local Disk (C:)" without the
  // backslash.
  return label + u" (" + root.substr(0, 2) + u")";
}

struct Listed {
  FindData data;
  bool folder = false;
};

// Hands the entries of folder |parent| (".", ".." and hidden ones left out)
// to |take| in the search's order, until it returns false.
void VisitFolder(const std::u16string& parent, const std::function<bool(const Listed&)>& take) {
  FindData data;
  FindHandle find = FindFirstFile(ChildPath(parent, u"*"), &data);
  if (!find) return;
  do {
    if (data.name == u"." || data.name == u"..") continue;
    if ((data.attributes & FILE_ATTRIBUTE_HIDDEN) != 0) continue;
    if (!take({data, (data.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0})) return;
  } while (FindNextFile(find, &data));
}

std::vector<Listed> ListFolder(const std::u16string& parent) {
  std::vector<Listed> entries;
  VisitFolder(parent, [&entries](const Listed& e) {
    // The visited entry is a temporary that ends with the call, so it has to be copied.
    entries.push_back(e);
    return true;
  });
  return entries;
}

// Both callers take the host database lock before calling this. The table is created on demand,
// and repeating the statement is harmless.
sqlite3* ShellDb() {
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return nullptr;
  if (sqlite3_exec(db, kShellSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(ERROR_CANTOPEN);
    return nullptr;
  }
  return db;
}

void RecordShellRequest(const ShellRequest& request) {
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement(ShellDb(),
                      "INSERT INTO shell_requests(verb, file, parameters, show) VALUES(?,?,?,?)")
      .Bind(1, request.verb)
      .Bind(2, request.file)
      .Bind(3, request.parameters)
      .Bind(4, int64_t{request.show})
      .Run();
}

// Starts |program| with |argument| and reaps it on a thread of its own, so
// the caller does not wait and no child is left unreaped.
bool StartOpener(const std::string& program, const std::string& argument) {
  struct stat st {};
  // The regular-file test is needed besides X_OK, because a directory with search permission
  // passes access() too.
  if (program.empty() || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    return false;
  }
  // argv needs writable strings, hence the copies. The argument is passed as one element, so
  // spaces in it need no quoting.
  std::string arg0 = program, arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so any nonzero value means no child to wait for.
  if (spawned != 0) return false;
  std::thread([pid] {
    int status = 0;
    // Only an interrupted wait is retried; any other error ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

FolderBrowserUi* SetFolderBrowserUi(FolderBrowserUi* ui) { return g_browser.exchange(ui); }

bool ShellFolder::ParseDisplayName(std::u16string_view name, ItemIdList* item) const {
  if (EqualsIgnoreCase(name, kMyComputerParseName)) {
    *item = ItemIdList{};
    return true;
  }
  // A successful result holds at least the computer and a drive, so back() is valid. On failure
  // the caller's item is left untouched.
  const std::optional<std::vector<ItemIdList>> items = ShellItemsDownTo(name);
  if (!items) {
    Fail(ERROR_FILE_NOT_FOUND);
    return false;
  }
  *item = items->back();
  return true;
}

bool SHGetDesktopFolder(ShellFolder* folder) {
  if (FaultHit(FaultCall::kShellFolder)) return false;
  *folder = ShellFolder{};
  return true;
}

std::optional<ItemIdList> SHBrowseForFolder(const BrowseInfo& info) {
  // Read once, so a window installed during this browse takes effect only from the next one.
  FolderBrowserUi* ui = g_browser.load();
  if (ui == nullptr) return std::nullopt;
  std::optional<ItemIdList> chosen = ui->Browse(info);
  if (chosen) CopyTruncated(info.display_name, ShellDisplayName(*chosen));
  return chosen;
}

bool SHGetPathFromIDList(const ItemIdList& item, std::span<char16_t> path) {
  if (item.is_computer()) {
    CopyTruncated(path, u"");
    return false;
  }
  CopyTruncated(path, item.path);
  return true;
}

std::u16string ShellDisplayName(const ItemIdList& item) {
  if (item.is_computer()) return u"My Computer";
  // A root such as "C:\" is three units long, and anything longer lies below a drive.
  if (item.path.size() <= 3) return DriveDisplayName(item.path[0]);
  const size_t slash = item.path.find_last_of(u'\\');
  return slash == std::u16string::npos ? item.path : item.path.substr(slash + 1);
}

std::vector<ShellEntry> ListShellChildren(const ItemIdList& parent, bool include_files) {
  std::vector<ShellEntry> children;
  if (parent.is_computer()) {
    const uint32_t drives = GetLogicalDrives();
    // Bit 0 is A, bit 1 is B and so on: a mask of 0xC lists C and D.
    for (int i = 0; i < 26; ++i) {
      if ((drives & (1u << i)) == 0) continue;
      const char16_t letter = static_cast<char16_t>(u'A' + i);
      children.push_back({{DriveRoot(letter)}, DriveDisplayName(letter), true});
    }
    return children;
  }
  std::vector<Listed> entries = ListFolder(parent.path);
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
    // When the kinds differ, the folder sorts first; names are compared only within the same kind.
    if (a.folder != b.folder) return a.folder;
    return CompareIgnoreCase(a.data.name, b.data.name) < 0;
  });
  for (const Listed& e : entries) {
    if (!e.folder && !include_files) continue;
    children.push_back({{ChildPath(parent.path, e.data.name)}, e.data.name, e.folder});
  }
  return children;
}

bool HasShellChildren(const ItemIdList& parent, bool include_files) {
  if (parent.is_computer()) return GetLogicalDrives() != 0;
  bool found = false;
  VisitFolder(parent.path, [&found, include_files](const Listed& e) {
    // A file in a folders-only search leaves this false, so the walk goes on to look for a folder.
    found = e.folder || include_files;
    return !found;
  });
  return found;
}

std::optional<std::vector<ItemIdList>> ShellItemsDownTo(std::u16string_view path) {
  std::vector<ItemIdList> items{ItemIdList{}};
  if (path.size() < 2 || !IsDriveLetter(path[0]) || path[1] != u':') return std::nullopt;
  // "C:" and "C:\" are accepted, but "C:a" is refused because it is relative to a current
  // directory.
  if (path.size() > 2 && path[2] != u'\\') return std::nullopt;
  const std::u16string root = DriveRoot(path[0]);
  if (GetDriveType(root) == DRIVE_NO_ROOT_DIR) return std::nullopt;
  items.push_back({root});
  // Skips "C:\". For a bare "C:" this is already past the end, so the result is just the computer
  // and the drive.
  size_t start = 3;
  while (start < path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    start = end + 1;
    // Doubled and trailing separators are ignored: "C:\a\\b\" yields the same items as "C:\a\b".
    if (part.empty()) continue;
    if (part == u"." || part == u"..") return std::nullopt;
    // The name as the folder spells it.
    FindData data;
    // Hidden entries are accepted here, unlike in the listings, so an item can be found that no
    // listing shows.
    FindHandle find = FindFirstFile(ChildPath(items.back().path, part), &data);
    // The search takes patterns, so a part such as "*" could match some other entry; comparing the
    // names rejects that.
    if (!find || !EqualsIgnoreCase(data.name, part)) return std::nullopt;
    items.push_back({ChildPath(items.back().path, data.name)});
  }
  return items;
}

intptr_t ShellExecute(HWND owner, std::u16string_view verb, std::u16string_view file,
                      std::u16string_view parameters, std::u16string_view directory, int32_t show) {
  (void)owner;
  (void)directory;
  // Recorded before the verb is checked, so refused and failed requests are logged too. The
  // parameters go no further than this record.
  RecordShellRequest(
      {std::u16string(verb), std::u16string(file), std::u16string(parameters), show});
  if (!EqualsIgnoreCase(verb, u"open")) return SE_ERR_NOASSOC;
  if (!StartOpener(ToUtf8(MachineFact("ShellOpener")), ToUtf8(file))) return ERROR_FILE_NOT_FOUND;
  return 42;
}

std::vector<ShellRequest> ListShellRequests() {
  std::vector<ShellRequest> requests;
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  // The column order here must match the indexes read below.
  internal::Statement q(ShellDb(),
                        "SELECT verb, file, parameters, show FROM shell_requests ORDER BY id");
  while (q.Row()) {
    requests.push_back({q.Text(0), q.Text(1), q.Text(2), static_cast<int32_t>(q.Int(3))});
  }
  return requests;
}

}  // namespace platform
