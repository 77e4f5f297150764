#include "platform/registry.h"

#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/registry_internal.h"
#include "platform/text.h"
#include "platform/windows_pe.h"

// Layout of registry.db (doc/registry.md):
//   reg_keys:   one row per key. A hive's root row has no parent; every other
//               key names its parent. |path| is the key's path below its hive
//               root in the case it was created with ("Software\Quorvane").
//               AUTOINCREMENT keeps the ids of deleted keys from being reused,
//               so a stale handle sees ERROR_KEY_DELETED, never another key.
//   reg_values: one row per value, keyed by (key, folded name).
// Names are stored as created; the *_folded columns hold ToUpper of the name
// and carry the uniqueness and the enumeration order.

namespace platform {
namespace {

constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent_id INTEGER REFERENCES reg_keys(id),"
    " name TEXT NOT NULL,"
    " name_folded TEXT NOT NULL,"
    " path TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_by_name ON reg_keys(parent_id, name_folded);"
    "CREATE UNIQUE INDEX IF NOT EXISTS reg_hives ON reg_keys(name_folded)"
    " WHERE parent_id IS NULL;"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key_id INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " name_folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key_id, name_folded)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;"
    "COMMIT;";

constexpr std::u16string_view kMachineHive = u"HKEY_LOCAL_MACHINE";
// A user's hive root is "HKEY_USERS\<uid>", as Windows keeps user hives under
// HKEY_USERS; the name never collides with a key name, which holds no '\'.
constexpr std::u16string_view kUserHivePrefix = u"HKEY_USERS\\";

// Generic rights a caller may pass instead of key rights.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kMaximumAllowed = 0x02000000;

// The process's one connection, and the hive root ids found through it.
struct Connection {
  std::mutex lock;
  sqlite3* db = nullptr;
  std::string root;  // host root |db| belongs to
  int64_t machine_hive = 0;
  std::map<uint32_t, int64_t> user_hives;  // by effective uid
};

Connection& State() {
  static Connection* connection = new Connection;
  return *connection;
}

void CloseLocked(Connection& c) {
  if (c.db != nullptr) sqlite3_close(c.db);
  c.db = nullptr;
  c.root.clear();
  c.machine_hive = 0;
  c.user_hives.clear();
}

uint32_t SqliteError(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      const int e = db != nullptr ? sqlite3_system_errno(db) : 0;
      return e != 0 ? ErrorFromErrno(e) : ERROR_GEN_FAILURE;
    }
    default:
      return ERROR_GEN_FAILURE;
  }
}

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, std::u16string_view text) {
    const std::string utf8 = ToUtf8(text);
    sqlite3_bind_text(stmt_, i, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, std::span<const uint8_t> bytes) {
    // A null pointer would bind NULL, not an empty blob.
    static const uint8_t kNothing = 0;
    sqlite3_bind_blob64(stmt_, i, bytes.empty() ? &kNothing : bytes.data(), bytes.size(),
                        SQLITE_TRANSIENT);
  }

  // SQLITE_ROW, SQLITE_DONE or an error code (also a failed prepare).
  int Step() {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW) rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  // The Windows error of the last step (ERROR_SUCCESS for a row or the end).
  [[nodiscard]] uint32_t error() const { return SqliteError(db_, rc_); }

  [[nodiscard]] int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  [[nodiscard]] std::u16string Text(int i) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return text != nullptr ? FromUtf8(std::string_view(text, static_cast<size_t>(n)))
                           : std::u16string();
  }
  [[nodiscard]] std::span<const uint8_t> Blob(int i) const {
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return bytes != nullptr ? std::span<const uint8_t>(bytes, static_cast<size_t>(n))
                            : std::span<const uint8_t>();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Opens the connection for the current host root, or keeps the open one.
uint32_t ConnectLocked(Connection& c) {
  // registry.db is root-only: set up under the process's own identity also
  // on a thread that impersonates a backup account.
  ScopedSelf self;
  const std::string root = HostRoot();
  if (c.db != nullptr && c.root == root) return ERROR_SUCCESS;
  CloseLocked(c);
  // Windows PE has a registry of its own (doc/host.md, "Windows PE").
  sqlite3* db = internal::OpenDatabase(InWindowsPe() ? WindowsPeFolder() + "/registry.db"
                                                     : HostPath("registry.db"));
  if (db == nullptr) return GetLastError();
  sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  const int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const uint32_t error = SqliteError(db, rc);
    sqlite3_close(db);
    return error;
  }
  c.db = db;
  c.root = root;
  return ERROR_SUCCESS;
}

// The id of the hive root row of |root|, created on first use.
uint32_t HiveLocked(Connection& c, RegRoot root, int64_t* id) {
  int64_t* cached = nullptr;
  std::u16string name;
  if (root == RegRoot::kLocalMachine) {
    cached = &c.machine_hive;
    name = kMachineHive;
  } else if (root == RegRoot::kCurrentUser) {
    const uint32_t uid = ::geteuid();
    cached = &c.user_hives[uid];
    name = std::u16string(kUserHivePrefix) + FromUtf8(std::to_string(uid));
  } else {
    return ERROR_INVALID_HANDLE;
  }
  if (*cached != 0) {
    *id = *cached;
    return ERROR_SUCCESS;
  }
  const std::u16string folded = ToUpper(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Statement find(c.db, "SELECT id FROM reg_keys WHERE parent_id IS NULL AND name_folded = ?1");
    find.Bind(1, folded);
    if (find.Step() == SQLITE_ROW) {
      *cached = *id = find.Int(0);
      return ERROR_SUCCESS;
    }
    if (find.error() != ERROR_SUCCESS) return find.error();
    // Another process may create it at the same moment: the unique index
    // keeps one row, and the second pass finds it.
    Statement add(c.db,
                  "INSERT OR IGNORE INTO reg_keys(parent_id, name, name_folded, path)"
                  " VALUES(NULL, ?1, ?2, '')");
    add.Bind(1, name);
    add.Bind(2, folded);
    if (add.Step() != SQLITE_DONE) return add.error();
  }
  return ERROR_REGISTRY_CORRUPT;
}

std::u16string_view RootName(RegRoot root) {
  switch (root) {
    case RegRoot::kLocalMachine:
      return u"HKEY_LOCAL_MACHINE";
    case RegRoot::kCurrentUser:
      return u"HKEY_CURRENT_USER";
    default:
      return u"";
  }
}

// The names of a subkey path: split at '\', empty names dropped.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> names;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\') {
      if (i > start) names.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

std::u16string JoinPath(std::u16string base, std::u16string_view name) {
  if (!base.empty()) base.push_back(u'\\');
  base.append(name);
  return base;
}

uint32_t EffectiveAccess(uint32_t access) {
  if (access & (kGenericAll | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
  if (access & (kGenericRead | kGenericExecute)) access |= KEY_READ;
  if (access & kGenericWrite) access |= KEY_WRITE;
  return access;
}

// The last error is the caller's: these calls report through their result only.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  uint32_t saved_;
};

// One registry call: holds the process's connection, runs one transaction
// (a write transaction when |write|, so the checks and the change it makes
// see the same state) and finds the key the call starts from.
class Session {
 public:
  Session(const RegKey& key, bool write) : state_(State()), guard_(state_.lock), root_(key.root()) {
    if (!key.valid()) {
      error_ = ERROR_INVALID_HANDLE;
      return;
    }
    error_ = ConnectLocked(state_);
    if (error_ != ERROR_SUCCESS) return;
    db_ = state_.db;
    int64_t hive = 0;
    if (key.id() == 0) {
      // Found (or created) outside the transaction: a read transaction cannot
      // always turn into a write one.
      error_ = HiveLocked(state_, key.root(), &hive);
      if (error_ != ERROR_SUCCESS) return;
    }
    const int rc =
        sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      error_ = SqliteError(db_, rc);
      return;
    }
    in_transaction_ = true;
    if (key.id() == 0) {
      id_ = hive;
      return;
    }
    Statement find(db_, "SELECT path FROM reg_keys WHERE id = ?1");
    find.Bind(1, key.id());
    if (find.Step() == SQLITE_ROW) {
      id_ = key.id();
      path_ = find.Text(0);
    } else {
      error_ = find.error();  // no row: the key has been deleted
    }
  }

  ~Session() {
    if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The key's full path as callers name it ("HKEY_LOCAL_MACHINE\Software\Quorvane"),
  // followed by |names|; as far as known when the key cannot be found.
  [[nodiscard]] std::u16string FullPath(const std::vector<std::u16string_view>& names = {}) const {
    std::u16string path(RootName(root_));
    if (!path_.empty()) path = JoinPath(std::move(path), path_);
    for (std::u16string_view name : names) path = JoinPath(std::move(path), name);
    return path;
  }

  // ERROR_SUCCESS when the key was found; its error otherwise.
  [[nodiscard]] uint32_t status() const {
    if (error_ != ERROR_SUCCESS) return error_;
    return id_ == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
  }

  [[nodiscard]] sqlite3* db() const { return db_; }
  [[nodiscard]] int64_t id() const { return id_; }
  [[nodiscard]] RegRoot root() const { return root_; }
  // The key's path below its hive root ("" for the root).
  [[nodiscard]] const std::u16string& path() const { return path_; }

  uint32_t Commit() {
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return SqliteError(db_, rc);
    in_transaction_ = false;
    return ERROR_SUCCESS;
  }

 private:
  Connection& state_;
  std::lock_guard<std::mutex> guard_;
  RegRoot root_;
  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
  uint32_t error_ = ERROR_SUCCESS;
  int64_t id_ = 0;
  std::u16string path_;
};

// Child |name| of key |parent|: *id its id (0 when there is none) and *path
// its path below the hive root.
uint32_t FindChild(sqlite3* db, int64_t parent, std::u16string_view name, int64_t* id,
                   std::u16string* path) {
  Statement find(db, "SELECT id, path FROM reg_keys WHERE parent_id = ?1 AND name_folded = ?2");
  find.Bind(1, parent);
  find.Bind(2, ToUpper(name));
  *id = 0;
  if (find.Step() == SQLITE_ROW) {
    *id = find.Int(0);
    *path = find.Text(1);
  }
  return find.error();
}

// Follows |names| from the session's key: *id the last key's id, or
// ERROR_FILE_NOT_FOUND when one on the way is missing.
uint32_t Walk(const Session& s, const std::vector<std::u16string_view>& names, int64_t* id,
              std::u16string* path) {
  *id = s.id();
  *path = s.path();
  for (std::u16string_view name : names) {
    const uint32_t error = FindChild(s.db(), *id, name, id, path);
    if (error != ERROR_SUCCESS) return error;
    if (*id == 0) return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
  for (size_t i = 0; i < text.size(); ++i) StoreLittleEndian16(&bytes[2 * i], text[i]);
  return bytes;
}

}  // namespace

void ResetRegistryForTest() {
  Connection& c = State();
  std::lock_guard<std::mutex> guard(c.lock);
  CloseLocked(c);
}

RegKey::RegKey(RegRoot root) : root_(root) {}

RegKey::RegKey(RegKey&& other) noexcept
    : root_(other.root_), id_(other.id_), access_(other.access_) {
  other.Close();
}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    root_ = other.root_;
    id_ = other.id_;
    access_ = other.access_;
    other.Close();
  }
  return *this;
}

void RegKey::Close() {
  root_ = RegRoot::kNone;
  id_ = 0;
  access_ = KEY_ALL_ACCESS;
}

uint32_t RegOpenKeyEx(const RegKey& parent, std::u16string_view subkey, uint32_t access,
                      RegKey* result) {
  KeepLastError keep;
  const auto names = SplitPath(subkey);
  Session s(parent, false);
  if (FaultHit(FaultCall::kRegOpenKey, s.FullPath(names))) return GetLastError();
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = 0;
  std::u16string path;
  const uint32_t error = Walk(s, names, &id, &path);
  if (error != ERROR_SUCCESS) return error;
  *result = RegKey(s.root(), parent.id() == 0 && names.empty() ? 0 : id, EffectiveAccess(access));
  return ERROR_SUCCESS;
}

uint32_t RegCreateKeyEx(const RegKey& parent, std::u16string_view subkey, uint32_t access,
                        RegKey* result, uint32_t* disposition) {
  KeepLastError keep;
  const auto names = SplitPath(subkey);
  Session s(parent, true);
  if (FaultHit(FaultCall::kRegCreateKey, s.FullPath(names))) return GetLastError();
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  int64_t id = s.id();
  std::u16string path = s.path();
  bool created = false;
  // As on Windows, the rights a handle was opened with do not limit which
  // keys are created below it (that is the keys' own security, which the
  // root-only file stands for).
  for (std::u16string_view name : names) {
    const int64_t parent_id = id;
    if (!created) {
      const uint32_t error = FindChild(s.db(), parent_id, name, &id, &path);
      if (error != ERROR_SUCCESS) return error;
      if (id != 0) continue;
      created = true;
    }
    path = JoinPath(std::move(path), name);
    Statement add(
        s.db(), "INSERT INTO reg_keys(parent_id, name, name_folded, path) VALUES(?1, ?2, ?3, ?4)");
    add.Bind(1, parent_id);
    add.Bind(2, name);
    add.Bind(3, ToUpper(name));
    add.Bind(4, path);
    if (add.Step() != SQLITE_DONE) return add.error();
    id = sqlite3_last_insert_rowid(s.db());
  }
  if (created) {
    const uint32_t error = s.Commit();
    if (error != ERROR_SUCCESS) return error;
  }
  *result = RegKey(s.root(), parent.id() == 0 && names.empty() ? 0 : id, EffectiveAccess(access));
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return ERROR_SUCCESS;
}

uint32_t RegQueryValueEx(const RegKey& key, std::u16string_view name, uint32_t* type, uint8_t* data,
                         uint32_t* size) {
  KeepLastError keep;
  Session s(key, false);
  if (FaultHit(FaultCall::kRegQueryValue, s.FullPath())) return GetLastError();
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if (!(key.access() & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Statement find(s.db(),
                 "SELECT type, data FROM reg_values WHERE key_id = ?1 AND name_folded = ?2");
  find.Bind(1, s.id());
  find.Bind(2, ToUpper(name));
  if (find.Step() != SQLITE_ROW) {
    return find.error() != ERROR_SUCCESS ? find.error() : ERROR_FILE_NOT_FOUND;
  }
  const std::span<const uint8_t> bytes = find.Blob(1);
  if (type != nullptr) *type = static_cast<uint32_t>(find.Int(0));
  if (size == nullptr) return ERROR_SUCCESS;
  const uint32_t capacity = *size;
  *size = static_cast<uint32_t>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (capacity < bytes.size()) return ERROR_MORE_DATA;
  std::copy(bytes.begin(), bytes.end(), data);
  return ERROR_SUCCESS;
}

uint32_t RegSetValueEx(const RegKey& key, std::u16string_view name, uint32_t type,
                       std::span<const uint8_t> data) {
  KeepLastError keep;
  Session s(key, true);
  if (FaultHit(FaultCall::kRegSetValue, s.FullPath())) return GetLastError();
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (!(key.access() & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (data.size() > UINT32_MAX) return ERROR_INVALID_PARAMETER;
  // An existing value keeps the case of its name, as on Windows.
  Statement put(s.db(),
                "INSERT INTO reg_values(key_id, name, name_folded, type, data)"
                " VALUES(?1, ?2, ?3, ?4, ?5)"
                " ON CONFLICT(key_id, name_folded) DO UPDATE SET type = excluded.type,"
                " data = excluded.data");
  put.Bind(1, s.id());
  put.Bind(2, name);
  put.Bind(3, ToUpper(name));
  put.Bind(4, static_cast<int64_t>(type));
  put.BindBlob(5, data);
  if (put.Step() != SQLITE_DONE) return put.error();
  return s.Commit();
}

uint32_t RegDeleteValue(const RegKey& key, std::u16string_view name) {
  KeepLastError keep;
  Session s(key, true);
  if (FaultHit(FaultCall::kRegDeleteValue, s.FullPath())) return GetLastError();
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (!(key.access() & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Statement drop(s.db(), "DELETE FROM reg_values WHERE key_id = ?1 AND name_folded = ?2");
  drop.Bind(1, s.id());
  drop.Bind(2, ToUpper(name));
  if (drop.Step() != SQLITE_DONE) return drop.error();
  if (sqlite3_changes(s.db()) == 0) return ERROR_FILE_NOT_FOUND;
  return s.Commit();
}

uint32_t RegDeleteKey(const RegKey& parent, std::u16string_view subkey) {
  KeepLastError keep;
  const auto names = SplitPath(subkey);
  Session s(parent, true);
  if (s.status() != ERROR_SUCCESS) return s.status();
  int64_t id = 0;
  std::u16string path;
  const uint32_t error = Walk(s, names, &id, &path);
  if (error != ERROR_SUCCESS) return error;
  // A hive root is never deleted (an empty path names the parent itself).
  if (path.empty()) return ERROR_ACCESS_DENIED;
  Statement child(s.db(), "SELECT 1 FROM reg_keys WHERE parent_id = ?1 LIMIT 1");
  child.Bind(1, id);
  if (child.Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  if (child.error() != ERROR_SUCCESS) return child.error();
  Statement values(s.db(), "DELETE FROM reg_values WHERE key_id = ?1");
  values.Bind(1, id);
  if (values.Step() != SQLITE_DONE) return values.error();
  Statement drop(s.db(), "DELETE FROM reg_keys WHERE id = ?1");
  drop.Bind(1, id);
  if (drop.Step() != SQLITE_DONE) return drop.error();
  return s.Commit();
}

uint32_t RegEnumKeyEx(const RegKey& key, uint32_t index, std::u16string* name) {
  KeepLastError keep;
  Session s(key, false);
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (!(key.access() & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  Statement find(s.db(),
                 "SELECT name FROM reg_keys WHERE parent_id = ?1 ORDER BY name_folded"
                 " LIMIT 1 OFFSET ?2");
  find.Bind(1, s.id());
  find.Bind(2, static_cast<int64_t>(index));
  if (find.Step() != SQLITE_ROW) {
    return find.error() != ERROR_SUCCESS ? find.error() : ERROR_NO_MORE_ITEMS;
  }
  *name = find.Text(0);
  return ERROR_SUCCESS;
}

uint32_t RegEnumValue(const RegKey& key, uint32_t index, std::u16string* name, uint32_t* type,
                      std::vector<uint8_t>* data) {
  KeepLastError keep;
  Session s(key, false);
  if (s.status() != ERROR_SUCCESS) return s.status();
  if (!(key.access() & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Statement find(s.db(),
                 "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY name_folded"
                 " LIMIT 1 OFFSET ?2");
  find.Bind(1, s.id());
  find.Bind(2, static_cast<int64_t>(index));
  if (find.Step() != SQLITE_ROW) {
    return find.error() != ERROR_SUCCESS ? find.error() : ERROR_NO_MORE_ITEMS;
  }
  if (name != nullptr) *name = find.Text(0);
  if (type != nullptr) *type = static_cast<uint32_t>(find.Int(1));
  if (data != nullptr) {
    const std::span<const uint8_t> bytes = find.Blob(2);
    data->assign(bytes.begin(), bytes.end());
  }
  return ERROR_SUCCESS;
}

uint32_t RegSetDword(const RegKey& key, std::u16string_view name, uint32_t value) {
  uint8_t bytes[4];
  StoreLittleEndian32(bytes, value);
  return RegSetValueEx(key, name, REG_DWORD, bytes);
}

uint32_t RegSetString(const RegKey& key, std::u16string_view name, std::u16string_view value,
                      uint32_t type) {
  return RegSetValueEx(key, name, type, Utf16Bytes(value));
}

}  // namespace platform
