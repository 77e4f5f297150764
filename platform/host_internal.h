// Internal to the layer: the host database and cached views of it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace platform::internal {

// Opens (creating if needed, mode 0600, WAL, busy timeout) the SQLite file
// |path|. Null with the last error set on failure.
sqlite3* OpenDatabase(const std::string& path);

// The host database of this process (host.db), opened lazily and re-opened
// when the host root changes; null with the last error set when it cannot be
// opened. Use under HostDbLock().
sqlite3* HostDb();
std::mutex& HostDbLock();

// The entries of a table of the drive table's columns in host.db ("drives",
// or a copy of it), by letter. Takes HostDbLock itself.
std::vector<DriveEntry> DriveRows(std::string_view table);

// A prepared statement of the host's databases that finalises itself; an
// invalid one (failed prepare, or no database) tests false.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  Statement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.c_str(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(int i, std::u16string_view v);
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // One step; true when it produced a row or finished without error.
  bool Step() {
    if (stmt_ == nullptr) return false;
    const int rc = sqlite3_step(stmt_);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
  // One step; true when it produced a row.
  bool Row() { return stmt_ != nullptr && sqlite3_step(stmt_) == SQLITE_ROW; }
  // One step of a statement that returns no rows; true when it finished.
  bool Run() { return stmt_ != nullptr && sqlite3_step(stmt_) == SQLITE_DONE; }
  // Rows the last finished statement of the connection changed.
  [[nodiscard]] int Changes() const { return sqlite3_changes(db_); }
  // Column |i| of the current row as UTF-8 ("" for NULL) or UTF-16.
  [[nodiscard]] std::string Utf8(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  [[nodiscard]] std::u16string Text(int i) const;
  [[nodiscard]] int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads QVN_CWD or the program folder into the process's current directory;
// called from ResetHostForTest.
void ResetCurrentDirectory();

}  // namespace platform::internal
