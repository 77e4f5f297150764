#include "platform/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/host_internal.h"
#include "platform/text.h"

namespace platform {

// Other parts of the layer that keep per-host caches.
void ResetRegistryForTest() __attribute__((weak));

namespace {

using internal::Statement;

// Allocated once and never freed, as are the other statics here, so it stays valid for code that
// runs during static destruction at exit.
std::mutex& RootLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Read and changed only under RootLock. An empty string means the root has not been determined
// yet.
std::string& CachedRoot() {
  static std::string* root = new std::string;
  return *root;
}

// One connection for the whole process. root records the path db was opened for, so HostDb can
// notice a change.
struct HostDbState {
  std::mutex lock;
  sqlite3* db = nullptr;
  std::string root;
};
HostDbState& DbState() {
  static HostDbState* s = new HostDbState;
  return *s;
}

const std::map<std::string, std::u16string>& FactDefaults() {
  static const auto* defaults = new std::map<std::string, std::u16string>{
      {"ComputerName", u"QVNHOST"},
      {"WindowsVersion", u"5.2.3790"},
      {"ServicePack", u"Service Pack 2"},
      {"ProductType", u"server"},
      {"SystemFolder", u"C:\\WINDOWS\\system32"},
      {"ProgramFolder", u"C:\\Program Files\\Quorvane"},
      {"ProgramFilesFolder", u"C:\\Program Files"},
      {"TempFolder", u"C:\\WINDOWS\\Temp"},
      {"ShellOpener", u"/usr/bin/xdg-open"},
  };
  return *defaults;
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS machine(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folders(prefix_folded TEXT PRIMARY KEY, prefix TEXT NOT NULL,"
    " linux TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS drives(letter TEXT PRIMARY KEY, type INTEGER NOT NULL,"
    " fs TEXT NOT NULL, label TEXT NOT NULL, folder TEXT NOT NULL, raw TEXT NOT NULL,"
    " offset INTEGER NOT NULL, length INTEGER NOT NULL, disk INTEGER NOT NULL,"
    " guid TEXT NOT NULL, mount TEXT NOT NULL);"
    // Disks the VHD attach library attached (attach.h).
    "CREATE TABLE IF NOT EXISTS attached(disk INTEGER PRIMARY KEY, path TEXT NOT NULL,"
    " linux TEXT NOT NULL UNIQUE, backend TEXT NOT NULL, port INTEGER NOT NULL,"
    " path_id INTEGER NOT NULL, target INTEGER NOT NULL, lun INTEGER NOT NULL,"
    " length INTEGER NOT NULL, guid TEXT NOT NULL, raw TEXT NOT NULL, partition TEXT NOT NULL,"
    " online INTEGER NOT NULL, readonly INTEGER NOT NULL, fs TEXT NOT NULL, letter TEXT NOT NULL,"
    " address_calls INTEGER NOT NULL DEFAULT 0, detach_calls INTEGER NOT NULL DEFAULT 0,"
    " enumerations INTEGER NOT NULL DEFAULT 0, label_calls INTEGER NOT NULL DEFAULT 0);";

bool MakeFolder(const std::string& path, mode_t mode) {
  // An entry that already exists counts as success and keeps its mode.
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
  return FailErrno();
}

// The scripts that go with the programs (the recovery CD's start script
// "startnet.cmd") are linked with them.
bool IsScript(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".cmd") == 0;
}

bool MakeFolders(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories also makes missing parents, but takes no mode; the chmod after it applies
  // to the last folder only.
  if (ec) return FailErrno(ec.value());
  ::chmod(path.c_str(), mode);
  return true;
}

}  // namespace

namespace internal {

// Text is UTF-16 in the program and UTF-8 in the database; this pair of functions converts at that
// border.
Statement& Statement::Bind(int i, std::u16string_view v) { return Bind(i, ToUtf8(v)); }

std::u16string Statement::Text(int i) const { return FromUtf8(Utf8(i)); }

sqlite3* OpenDatabase(const std::string& path) {
  // The host's databases are root-only: opened under the process's own
  // identity also on a thread that impersonates a backup account.
  ScopedSelf self;
  // Create the file root-only before SQLite opens it, so it never exists with
  // wider permissions.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE is left out because the file was made above with its narrow mode.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must be closed; closing null
    // does nothing.
    sqlite3_close(db);
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Waits up to 10 seconds for a lock held by another connection before giving up with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  // WAL companions must not be wider than the database.
  ::chmod((path + "-wal").c_str(), 0600);
  ::chmod((path + "-shm").c_str(), 0600);
  return db;
}

std::mutex& HostDbLock() { return DbState().lock; }

// Call with HostDbLock held and keep it for as long as the result is used, because a later call
// may close this connection. It takes RootLock inside through HostRoot, so code holding RootLock
// must not ask for HostDbLock.
sqlite3* HostDb() {
  HostDbState& s = DbState();
  const std::string root = HostRoot();
  if (s.db != nullptr && s.root == root) return s.db;
  if (s.db != nullptr) {
    sqlite3_close(s.db);
    s.db = nullptr;
  }
  struct stat st {};
  // A missing root is an error here; creating it is left to InitHost.
  if (::stat(root.c_str(), &st) != 0) {
    FailErrno();
    return nullptr;
  }
  sqlite3* db = OpenDatabase(root + "/host.db");
  if (db == nullptr) return nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Stored only after the schema is in place, so a failed attempt leaves no connection behind and
  // the next call tries again.
  s.db = db;
  s.root = root;
  return db;
}

}  // namespace internal

// The variable is looked at only while the cache is empty, so a later change has no effect until
// ResetHostForTest. Trailing slashes go, but a lone "/" stays. Returns a copy, which stays valid
// after the lock is released.
std::string HostRoot() {
  std::lock_guard<std::mutex> guard(RootLock());
  std::string& root = CachedRoot();
  if (root.empty()) {
    const char* env = std::getenv("QVN_HOST");
    root = (env != nullptr && *env != 0) ? env : kDefaultHostRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  return root;
}

std::string HostPath(std::string_view relative) {
  std::string p = HostRoot();
  p.push_back('/');
  p.append(relative);
  return p;
}

// Takes the two locks one after the other, never nested. InitHost uses it too, to move the process
// to another root.
void ResetHostForTest() {
  {
    std::lock_guard<std::mutex> guard(RootLock());
    CachedRoot().clear();
  }
  {
    std::lock_guard<std::mutex> guard(DbState().lock);
    if (DbState().db != nullptr) sqlite3_close(DbState().db);
    DbState().db = nullptr;
    DbState().root.clear();
  }
  // The function is declared weak: its address is null when the program is linked without a
  // definition, and the call is then skipped.
  if (ResetRegistryForTest) ResetRegistryForTest();
  internal::ResetCurrentDirectory();
}

namespace internal {

std::vector<DriveEntry> DriveRows(std::string_view table) {
  std::vector<DriveEntry> drives;
  std::lock_guard<std::mutex> guard(HostDbLock());
  const std::string sql =
      "SELECT letter, type, fs, label, folder, raw, offset, length, disk, guid, mount FROM " +
      std::string(table) + " ORDER BY letter";
  Statement q(HostDb(), sql.c_str());
  if (!q) return drives;
  while (sqlite3_step(q.get()) == SQLITE_ROW) {
    DriveEntry d;
    const std::u16string letter = q.Text(0);
    d.letter = letter.empty() ? u'?' : letter[0];
    d.type = static_cast<DriveType>(sqlite3_column_int64(q.get(), 1));
    d.file_system = q.Text(2);
    d.label = q.Text(3);
    d.folder = q.Utf8(4);
    d.raw = q.Utf8(5);
    d.offset = sqlite3_column_int64(q.get(), 6);
    d.length = sqlite3_column_int64(q.get(), 7);
    d.disk_number = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 8));
    d.volume_guid = q.Text(9);
    d.mount = q.Utf8(10);
    drives.push_back(std::move(d));
  }
  return drives;
}

}  // namespace internal

std::vector<DriveEntry> ListDrives() { return internal::DriveRows("drives"); }

// Searches a copied list, so the lock is already released and the entry does not follow later
// changes. Letters are folded the way SetDrive stores them, so 'c' finds drive C.
std::optional<DriveEntry> FindDrive(char16_t letter) {
  letter = FoldCase(letter);
  for (DriveEntry& d : ListDrives()) {
    if (d.letter == letter) return std::move(d);
  }
  return std::nullopt;
}

// Replaces the whole row, with each column taken from entry. To change one field, start from the
// entry FindDrive returns, or the others are overwritten with whatever entry holds.
bool SetDrive(const DriveEntry& entry) {
  const char16_t letter = FoldCase(entry.letter);
  if (letter < u'A' || letter > u'Z') return Fail(ERROR_INVALID_DRIVE);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return false;
  Statement q(db,
              "INSERT OR REPLACE INTO drives(letter, type, fs, label, folder, raw, offset,"
              " length, disk, guid, mount) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  q.Bind(1, ToUtf8(std::u16string(1, letter)));
  q.Bind(2, static_cast<int64_t>(entry.type));
  q.Bind(3, ToUtf8(entry.file_system));
  q.Bind(4, ToUtf8(entry.label));
  q.Bind(5, entry.folder);
  q.Bind(6, entry.raw);
  q.Bind(7, entry.offset);
  q.Bind(8, entry.length);
  q.Bind(9, static_cast<int64_t>(entry.disk_number));
  q.Bind(10, ToUtf8(entry.volume_guid));
  q.Bind(11, entry.mount);
  if (sqlite3_step(q.get()) != SQLITE_DONE) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

bool RemoveDrive(char16_t letter) {
  letter = FoldCase(letter);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return false;
  Statement q(db, "DELETE FROM drives WHERE letter = ?");
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  q.Bind(1, ToUtf8(std::u16string(1, letter)));
  if (sqlite3_step(q.get()) != SQLITE_DONE) return Fail(ERROR_ACCESS_DENIED);
  // Deleting no row is no SQL error, so the count tells an unknown drive apart. The lock is still
  // held, which keeps other users of this connection from changing the count.
  if (sqlite3_changes(db) == 0) return Fail(ERROR_INVALID_DRIVE);
  return true;
}

std::u16string MachineFact(std::string_view name) {
  {
    std::lock_guard<std::mutex> guard(internal::HostDbLock());
    Statement q(internal::HostDb(), "SELECT value FROM machine WHERE name = ?");
    if (q) {
      q.Bind(1, std::string(name));
      // A stored value wins even when it is empty; only a missing row or an unusable database
      // leads to the default. An unknown name gives an empty string.
      if (sqlite3_step(q.get()) == SQLITE_ROW) return q.Text(0);
    }
  }
  // The defaults never change after they are built, so they are read without the lock.
  const auto& defaults = FactDefaults();
  auto it = defaults.find(std::string(name));
  return it == defaults.end() ? std::u16string() : it->second;
}

bool SetMachineFact(std::string_view name, std::u16string_view value) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return false;
  Statement q(db, "INSERT OR REPLACE INTO machine(name, value) VALUES(?, ?)");
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  q.Bind(1, std::string(name));
  q.Bind(2, ToUtf8(value));
  if (sqlite3_step(q.get()) != SQLITE_DONE) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

std::vector<FolderMapping> ListFolderMappings() {
  std::vector<FolderMapping> mappings;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  // No order is requested, so callers must not rely on one.
  Statement q(internal::HostDb(), "SELECT prefix, linux FROM folders");
  if (!q) return mappings;
  while (sqlite3_step(q.get()) == SQLITE_ROW) {
    mappings.push_back({q.Text(0), q.Utf8(1)});
  }
  return mappings;
}

bool SetFolderMapping(std::u16string_view windows_prefix, std::string_view linux_folder) {
  // Trailing backslashes are dropped while more than 3 characters remain: "C:\Temp\" becomes
  // "C:\Temp", but "C:\" keeps its own because it names the drive's root.
  std::u16string prefix(windows_prefix);
  while (prefix.size() > 3 && prefix.back() == u'\\') prefix.pop_back();
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return false;
  Statement q(db, "INSERT OR REPLACE INTO folders(prefix_folded, prefix, linux) VALUES(?,?,?)");
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  // The upper-cased prefix is the key, so setting "c:\temp" replaces the row of "C:\Temp".
  q.Bind(1, ToUtf8(ToUpper(prefix)));
  q.Bind(2, ToUtf8(prefix));
  q.Bind(3, std::string(linux_folder));
  if (sqlite3_step(q.get()) != SQLITE_DONE) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

bool IsHost(const std::string& root) {
  struct stat st {};
  if (::stat((root + "/host.db").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (const char* folder : {"/programs", "/system32"}) {
    if (::stat((root + folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool InitHost(const std::string& root_in, const std::string& programs_from) {
  std::string root = root_in;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The root and the drives' folder may be passed through, not listed, by
  // any account (as Windows lets every account traverse folders), so that a
  // thread impersonating the backup account reaches a drive in the host; all
  // else in the root is root-only (doc/host.md).
  if (!MakeFolders(root, 0711)) return false;
  for (const char* sub : {"objects", "system32", "programs", "programfiles", "temp", "volumes"}) {
    if (!MakeFolder(root + "/" + sub, 0700)) return false;
  }
  if (!MakeFolder(root + "/drives", 0711)) return false;
  ::setenv("QVN_HOST", root.c_str(), 1);
  ResetHostForTest();
  {
    std::lock_guard<std::mutex> guard(internal::HostDbLock());
    if (internal::HostDb() == nullptr) return false;
  }
  // Facts are written out so the host says what it is; existing ones are kept.
  for (const auto& [name, value] : FactDefaults()) {
    std::lock_guard<std::mutex> guard(internal::HostDbLock());
    Statement q(internal::HostDb(), "INSERT OR IGNORE INTO machine(name, value) VALUES(?, ?)");
    if (!q) return Fail(ERROR_ACCESS_DENIED);
    q.Bind(1, name);
    q.Bind(2, ToUtf8(value));
    sqlite3_step(q.get());
  }
  // The program folder lies inside Program Files on Windows; the longer
  // prefix wins, so it keeps its own folder.
  constexpr int kMapped = 4;
  bool have_mapping[kMapped] = {false, false, false, false};
  const std::u16string folders[kMapped] = {MachineFact("SystemFolder"),
                                           MachineFact("ProgramFolder"), MachineFact("TempFolder"),
                                           MachineFact("ProgramFilesFolder")};
  const char* linux_folders[kMapped] = {"system32", "programs", "temp", "programfiles"};
  for (const FolderMapping& m : ListFolderMappings()) {
    for (int i = 0; i < kMapped; ++i) {
      have_mapping[i] |= EqualsIgnoreCase(m.windows_prefix, folders[i]);
    }
  }
  for (int i = 0; i < kMapped; ++i) {
    if (!have_mapping[i] && !SetFolderMapping(folders[i], root + "/" + linux_folders[i])) {
      return false;
    }
  }
  if (!programs_from.empty()) {
    // Links the regular files of |from| into |to|: with |tree| every file,
    // its folders made in |to| (0700); else its executables alone.
    std::function<void(const std::string&, const std::string&, bool)> link =
        [&link](const std::string& from, const std::string& to, bool tree) {
          DIR* dir = ::opendir(from.c_str());
          if (dir == nullptr) return;
          while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string source = from + "/" + name;
            const std::string target = to + "/" + name;
            struct stat st {};
            if (::stat(source.c_str(), &st) != 0) continue;
            if (tree && S_ISDIR(st.st_mode)) {
              if (MakeFolder(target, 0700)) link(source, target, true);
            } else if (S_ISREG(st.st_mode) &&
                       (tree || (st.st_mode & S_IXUSR) != 0 || IsScript(name))) {
              ::unlink(target.c_str());
              ::symlink(source.c_str(), target.c_str());
            }
          }
          ::closedir(dir);
        };
    // Deliverables go to the program folder, stand-in programs to the system
    // folder; the setup tool's installation files (driver files per Windows
    // version, the VHD mounting package) lie in the program folder as the
    // product's installer leaves them.
    link(programs_from, root + "/programs", false);
    link(programs_from + "/standins", root + "/system32", false);
    link(programs_from + "/media", root + "/programs", true);
  }
  return true;
}

}  // namespace platform
