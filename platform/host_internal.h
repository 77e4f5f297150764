// Internal to the layer: the host database and cached views of it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::internal {

// Opens (creating if needed, mode 0600, WAL, busy timeout) the SQLite file
// |path|. Null with the last error set on failure.
sqlite3* OpenDatabase(const std::string& path);

// The host database of this process (host.db), opened lazily and re-opened
// when the host root changes; null with the last error set when it cannot be
// opened. Use under HostDbLock().
sqlite3* HostDb();
std::mutex& HostDbLock();

// A prepared statement of the host's databases that finalises itself; an
// invalid one (failed prepare, or no database) tests false.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (db != nullptr && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  void Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.c_str(), -1, SQLITE_TRANSIENT);
  }
  void Bind(int i, std::u16string_view v);
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // One step; true when it produced a row or finished without error.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
  bool Row() { return sqlite3_step(stmt_) == SQLITE_ROW; }
  // Column |i| of the current row as UTF-8 ("" for NULL) or UTF-16.
  [[nodiscard]] std::string Utf8(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  [[nodiscard]] std::u16string Text(int i) const;
  [[nodiscard]] int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads QVN_CWD or the program folder into the process's current directory;
// called from ResetHostForTest.
void ResetCurrentDirectory();

}  // namespace platform::internal
