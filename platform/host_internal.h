// Internal to the layer: the host database and cached views of it.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

namespace platform::internal {

// Opens (creating if needed, mode 0600, WAL, busy timeout) the SQLite file
// |path|. Null with the last error set on failure.
sqlite3* OpenDatabase(const std::string& path);

// The host database of this process (host.db), opened lazily and re-opened
// when the host root changes; null with the last error set when it cannot be
// opened. Use under HostDbLock().
sqlite3* HostDb();
std::mutex& HostDbLock();

// Reads QVN_CWD or the program folder into the process's current directory;
// called from ResetHostForTest.
void ResetCurrentDirectory();

}  // namespace platform::internal
