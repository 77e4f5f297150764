/*
 * Answers questions about the machine and the process, drawing on host facts read through
 * MachineFact, on the Linux process itself, and on the host database. The path functions build on
 * one another: the module path joins the program folder fact to the name behind /proc/self/exe.
 * Shutdown requests take a separate route, in which one function inserts a row and another lists
 * the rows, both under the host database lock and both creating the table on first use.
 */
#include "platform/system.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/text.h"

namespace platform {

std::string ProgramName() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so one byte is held back for the one stored below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

std::u16string GetModuleFileName() {
  if (FaultHit(FaultCall::kGetModuleFileName)) return {};
  const std::string name = ProgramName();
  if (name.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return {};
  }
  std::u16string path = GetProgramFolder();
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  path += FromUtf8(name);
  // The length test comes first because size() - 4 would wrap on a shorter path and make substr
  // throw. A program named "tool.EXE" keeps its ending, while "tool" becomes "tool.exe".
  if (path.size() < 4 || !EqualsIgnoreCase(std::u16string_view(path).substr(path.size() - 4), u".exe")) {
    path += u".exe";
  }
  return path;
}

std::u16string GetSystemDirectory() { return MachineFact("SystemFolder"); }

std::u16string GetTempPath() {
  std::u16string path = MachineFact("TempFolder");
  // An empty fact yields a lone backslash, so the trailing separator is there in either case.
  if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
  return path;
}

std::u16string GetProgramFolder() { return MachineFact("ProgramFolder"); }

std::u16string GetComputerName() { return MachineFact("ComputerName"); }

bool IsUserAnAdmin() { return ::geteuid() == 0; }

std::optional<std::u16string> GetEnvironmentVariable(std::u16string_view name) {
  const char* value = std::getenv(ToUtf8(name).c_str());
  // A variable set to an empty value is returned as an empty string, distinct from nullopt.
  if (value == nullptr) return std::nullopt;
  return FromUtf8(value);
}

bool SetEnvironmentVariable(std::u16string_view name, std::u16string_view value) {
  if (name.empty() || name.find(u'=') != std::u16string_view::npos) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (::setenv(ToUtf8(name).c_str(), ToUtf8(value).c_str(), 1) != 0) return FailErrno();
  return true;
}

OsVersion GetVersionEx() {
  OsVersion v;
  const std::string text = ToUtf8(MachineFact("WindowsVersion"));
  unsigned major = 0, minor = 0, build = 0;
  // Two numbers are enough: "6.1" gives 6.1 with build 0, while "6" alone leaves the defaults of
  // OsVersion in place.
  if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build) >= 2) {
    v.major = major;
    v.minor = minor;
    v.build = build;
  }
  v.service_pack = MachineFact("ServicePack");
  // An empty or unknown product type counts as a server.
  v.server = !EqualsIgnoreCase(MachineFact("ProductType"), u"workstation");
  return v;
}

Guid NewGuid() {
  Guid g;
  // The environment is consulted once, at the first call, so changing the variable later has no
  // effect in this process.
  static const bool deterministic = [] {
    const char* env = std::getenv("QVN_DETERMINISTIC_GUIDS");
    return env != nullptr && std::strcmp(env, "1") == 0;
  }();
  if (deterministic) {
    // Unique across processes: the process id, its start time and a counter.
    static std::atomic<uint32_t> counter{0};
    // Taken at the first deterministic GUID and then shared by the later ones, which differ from
    // each other by the counter alone.
    static const uint64_t start = [] {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    }();
    StoreLittleEndian32(g.bytes, counter.fetch_add(1) + 1);
    StoreLittleEndian32(g.bytes + 4, static_cast<uint32_t>(::getpid()));
    StoreLittleEndian64(g.bytes + 8, start);
  } else {
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop keeps what has
    // arrived and asks for the rest.
    size_t got = 0;
    while (got < sizeof g.bytes) {
      const ssize_t n = ::getrandom(g.bytes + got, sizeof g.bytes - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  // Version 4 (random) and the RFC 4122 variant, in Windows' byte order.
  g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

std::u16string GuidToString(const Guid& guid) {
  const uint8_t* b = guid.bytes;
  char buf[40];
  // The first three fields are loaded as little-endian integers, so bytes 12 34 56 78 print as
  // 78563412, while the last eight bytes print in memory order. The text takes 38 characters and a
  // zero, which fits the buffer.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                LoadLittleEndian32(b), LoadLittleEndian16(b + 4), LoadLittleEndian16(b + 6), b[8],
                b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return FromUtf8(buf);
}

namespace {

// AUTOINCREMENT ids only rise, so ordering by id gives the order of recording even when the clock
// was set back.
constexpr const char* kShutdownSchema =
    "CREATE TABLE IF NOT EXISTS shutdown_requests(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL, machine TEXT NOT NULL, message TEXT NOT NULL,"
    " timeout INTEGER NOT NULL, force INTEGER NOT NULL, reboot INTEGER NOT NULL);";

// Call with HostDbLock held, as both users below do.
sqlite3* ShutdownDb() {
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return nullptr;
  if (sqlite3_exec(db, kShutdownSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(ERROR_CANTOPEN);
    return nullptr;
  }
  return db;
}

}  // namespace

bool InitiateSystemShutdown(std::u16string_view machine, std::u16string_view message,
                            uint32_t timeout, bool force_apps_closed, bool reboot) {
  // Checked before the database is touched, so an injected failure leaves no row behind.
  if (FaultHit(FaultCall::kShutdown, machine)) return false;
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(ShutdownDb(),
                        "INSERT INTO shutdown_requests(time, machine, message, timeout, force,"
                        " reboot) VALUES(?,?,?,?,?,?)");
  // This replaces the error ShutdownDb may have set, so callers see access denied for a database
  // that cannot be opened too.
  if (!q) return Fail(ERROR_ACCESS_DENIED);
  q.Bind(1, UnixTime())
      .Bind(2, machine)
      .Bind(3, message)
      .Bind(4, int64_t{timeout})
      .Bind(5, int64_t{force_apps_closed ? 1 : 0})
      .Bind(6, int64_t{reboot ? 1 : 0});
  if (!q.Run()) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

std::vector<ShutdownRequest> ListShutdownRequests() {
  std::vector<ShutdownRequest> requests;
  ScopedSelf self;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  internal::Statement q(ShutdownDb(),
                        "SELECT time, machine, message, timeout, force, reboot"
                        " FROM shutdown_requests ORDER BY id");
  while (q.Row()) {
    // Columns are read from index 0, whereas the parameters of the insert are bound from 1.
    requests.push_back({q.Int(0), q.Text(1), q.Text(2), static_cast<uint32_t>(q.Int(3)),
                        q.Int(4) != 0, q.Int(5) != 0});
  }
  return requests;
}

}  // namespace platform
