#include "platform/services.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/processes.h"
#include "platform/text.h"

// POSIX leaves this declaration to the program; StartService builds the daemon's environment from
// it.
extern char** environ;

namespace platform {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS services(name_folded TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " display TEXT NOT NULL, binary TEXT NOT NULL, type INTEGER NOT NULL,"
    " start INTEGER NOT NULL, state INTEGER NOT NULL, exit_code INTEGER NOT NULL,"
    " pid INTEGER NOT NULL, pid_start INTEGER NOT NULL, marked INTEGER NOT NULL,"
    " description TEXT NOT NULL DEFAULT '');";
// Hosts made before services had descriptions gain the column.
constexpr const char* kAddDescription =
    "ALTER TABLE services ADD COLUMN description TEXT NOT NULL DEFAULT ''";

using internal::Statement;

// The host database with the services table; null with the last error set.
// Call under HostDbLock().
sqlite3* ServicesDb() {
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(ERROR_CANTOPEN);
    return nullptr;
  }
  static sqlite3* checked = nullptr;  // the connection whose table has every column
  if (db != checked) {
    sqlite3_stmt* probe = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT description FROM services", -1, &probe, nullptr) !=
        SQLITE_OK) {
      sqlite3_exec(db, kAddDescription, nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(probe);
    checked = db;
  }
  return db;
}

std::u16string Folded(std::u16string_view name) { return ToUpper(name); }

// A row as loaded: the part handed to callers, plus two fields used just for the bookkeeping here.
struct StoredRecord {
  ServiceRecord record;
  // Clock ticks since boot, from /proc; with 0 the pid alone decides whether the process is the
  // recorded one.
  uint64_t pid_start = 0;
  // Set by DeleteService while the service is active. SettleStopped or SetServiceStatus removes
  // the row later; until then the name can't be created, opened or started.
  bool marked = false;
};

std::optional<StoredRecord> LoadRecord(sqlite3* db, std::u16string_view name) {
  Statement q(db,
              "SELECT name, display, binary, type, start, state, exit_code, pid, pid_start, marked,"
              " description FROM services WHERE name_folded = ?");
  if (!q) return std::nullopt;
  q.Bind(1, Folded(name));
  if (!q.Row()) return std::nullopt;
  StoredRecord s;
  s.record.name = q.Text(0);
  s.record.display_name = q.Text(1);
  s.record.binary_path = q.Text(2);
  s.record.service_type = static_cast<uint32_t>(q.Int(3));
  s.record.start_type = static_cast<uint32_t>(q.Int(4));
  s.record.state = static_cast<uint32_t>(q.Int(5));
  s.record.win32_exit_code = static_cast<uint32_t>(q.Int(6));
  s.record.pid = static_cast<uint32_t>(q.Int(7));
  s.pid_start = static_cast<uint64_t>(q.Int(8));
  s.marked = q.Int(9) != 0;
  s.record.description = q.Text(10);
  return s;
}

// Binds |numbers| to the first placeholders and the folded name to the one after them, so the name
// must be the last '?' in |sql|. With one number, as in "SET state = ? WHERE name_folded = ?", the
// state is parameter 1 and the name parameter 2.
bool Exec(sqlite3* db, const char* sql, std::u16string_view name,
          std::initializer_list<int64_t> numbers) {
  Statement q(db, sql);
  if (!q) return Fail(ERROR_CANTWRITE);
  int i = 1;
  for (int64_t n : numbers) q.Bind(i++, n);
  q.Bind(i, Folded(name));
  return q.Step() || Fail(ERROR_CANTWRITE);
}

// The record's process lives: its pid exists, has not ended, and is the
// process that was recorded (not a later one that got the same number).
bool RecordProcessAlive(const StoredRecord& s) {
  if (s.record.pid == 0 || !ProcessAlive(s.record.pid)) return false;
  return s.pid_start == 0 || GetProcessStartTime(s.record.pid) == s.pid_start;
}

bool IsDriver(uint32_t service_type) {
  return (service_type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

// A driver runs while the system uses it. The one driver this host runs is
// the volume filter, whose stand-in is the filter daemon: it runs while the
// daemon serves volumes (it stays in their stacks until the daemon stops, as
// a filter driver stays until the next boot).
uint32_t DriverState(const StoredRecord& s) {
  return EqualsIgnoreCase(s.record.name, kFilterName) && FilterServesVolumes() ? SERVICE_RUNNING
                                                                               : SERVICE_STOPPED;
}

// The state to report: the one recorded, or STOPPED when the process is gone.
uint32_t EffectiveState(const StoredRecord& s) {
  if (IsDriver(s.record.service_type)) return DriverState(s);
  if (s.record.state == SERVICE_STOPPED) return SERVICE_STOPPED;
  // Between StartService's first write and the launch there is no pid yet.
  if (s.record.state == SERVICE_START_PENDING && s.record.pid == 0) return SERVICE_START_PENDING;
  return RecordProcessAlive(s) ? s.record.state : SERVICE_STOPPED;
}

void FillStatus(const StoredRecord& s, uint32_t state, SERVICE_STATUS* status) {
  if (status == nullptr) return;
  *status = SERVICE_STATUS{};
  status->dwServiceType = s.record.service_type;
  status->dwCurrentState = state;
  status->dwWin32ExitCode = s.record.win32_exit_code;
  if (state == SERVICE_RUNNING && !IsDriver(s.record.service_type)) {
    status->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  }
}

// Records a stopped state for a service whose process is gone, and drops a
// record that was marked for deletion.
void SettleStopped(sqlite3* db, const StoredRecord& s) {
  // The mark is tested first, so a marked row goes even when it already reads STOPPED. Call this
  // after finding the service inactive.
  if (s.marked) {
    Exec(db, "DELETE FROM services WHERE name_folded = ?", s.record.name, {});
  } else if (s.record.state != SERVICE_STOPPED) {
    // Only the state changes; the exit code and pid of the last run stay in the row.
    Exec(db, "UPDATE services SET state = ? WHERE name_folded = ?", s.record.name,
         {SERVICE_STOPPED});
  }
}

// The record of |name| unless it is marked for deletion and its service has
// stopped: such a record is removed (its service was found gone).
std::optional<StoredRecord> LoadLiveRecord(sqlite3* db, std::u16string_view name) {
  std::optional<StoredRecord> s = LoadRecord(db, name);
  if (s && s->marked && EffectiveState(*s) == SERVICE_STOPPED) {
    SettleStopped(db, *s);
    return std::nullopt;
  }
  return s;
}

// The record of |service| unless it is gone or marked for deletion; nullopt
// with the last error set otherwise. Call under HostDbLock(); *db is the
// database it was read from.
std::optional<StoredRecord> LoadUnmarkedRecord(const ScHandle& service, sqlite3** db) {
  *db = ServicesDb();
  if (*db == nullptr) return std::nullopt;
  std::optional<StoredRecord> s = LoadRecord(*db, service.name());
  if (!s) {
    Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return std::nullopt;
  }
  if (s->marked) {
    Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    return std::nullopt;
  }
  return s;
}

// Separators are refused because StartService uses the name as a file name for the log. The length
// counts UTF-16 units, and 256 is still accepted.
bool ValidServiceName(std::u16string_view name) {
  return !name.empty() && name.size() <= 256 &&
         name.find_first_of(u"/\\") == std::u16string_view::npos;
}

// Launches |program| with |args| as a daemon: a grandchild in its own session,
// adopted by init, so neither the caller nor its session keeps it. Returns
// its pid, 0 with the last error set on failure.
uint32_t LaunchDaemon(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& output) {
  // execve wants pointers to writable strings. Each copy is complete before its addresses are
  // taken and must not be resized afterwards, or the pointers would dangle.
  std::vector<char*> argv;
  std::vector<std::string> arg_copy = args;
  for (std::string& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec applies to these descriptors but not to the copies dup2 makes as 0, 1 and 2, so
  // the daemon keeps just those copies.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Appending keeps the output of earlier runs.
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};
  if (null_fd < 0 || out_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // close may change errno, so it is saved first. The pipe is opened last; on this path it
    // doesn't exist and needs no closing.
    const int saved = errno;
    if (null_fd >= 0) ::close(null_fd);
    if (out_fd >= 0) ::close(out_fd);
    FailErrno(saved);
    return 0;
  }

  // Everything the children use is prepared above: between fork and exec
  // only async-signal-safe calls follow.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int saved = errno;
    ::close(null_fd);
    ::close(out_fd);
    ::close(report[0]);
    ::close(report[1]);
    FailErrno(saved);
    return 0;
  }
  // Each report is one 32-bit word: the daemon's pid (from the middle
  // process) or minus an errno (a failed fork or exec). A successful exec
  // closes the pipe without a word.
  if (middle == 0) {
    ::setsid();
    // The session was created by the middle process, so the daemon belongs to it without leading
    // it and can't gain a controlling terminal by opening one.
    const pid_t daemon = ::fork();
    if (daemon != 0) {
      // Pid 4321 is sent as 4321, a failed fork with errno 11 as -11. Writes this small are atomic
      // on a pipe, so the words of the two processes can't mix.
      const int32_t word = daemon > 0 ? static_cast<int32_t>(daemon) : -errno;
      (void)!::write(report[1], &word, sizeof word);
      ::_exit(daemon > 0 ? 0 : 1);
    }
    // Blocked signals and ignored dispositions survive exec; without the reset the daemon would
    // start with those of the calling thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
      ::signal(sig, SIG_DFL);
    }
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached when execve has failed, since it doesn't return on success.
    const int32_t word = -errno;
    (void)!::write(report[1], &word, sizeof word);
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(out_fd);
  ::close(report[1]);
  int status = 0;
  // Reaps the middle process so that it doesn't stay a zombie; it exits right after its fork, so
  // the wait is short.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t pid = 0;
  int error = 0;
  // Reads to end of file, which comes once the middle process has exited and the daemon has either
  // run its program or exited. The caller thus learns the outcome of the exec. The two words may
  // arrive in either order, so both are collected before judging; this also needs the parent's own
  // write end closed first.
  for (;;) {
    int32_t word = 0;
    const ssize_t n = ::read(report[0], &word, sizeof word);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof word)) break;
    if (word > 0) pid = word;
    else error = -word;
  }
  ::close(report[0]);
  // An error outweighs a pid: a daemon that was forked but failed to exec yields both, say 4321
  // and -2. ECHILD covers a pipe that closed without any word.
  if (pid == 0 || error != 0) {
    FailErrno(error != 0 ? error : ECHILD);
    return 0;
  }
  return static_cast<uint32_t>(pid);
}

// The program and arguments of a service's command line. An unquoted path
// with blanks is tried as Windows does: at each blank, shortest first, the
// text before it as the program and the rest as its arguments.
bool ResolveBinaryPath(std::u16string_view binary, std::string* program,
                       std::vector<std::string>* args) {
  // Candidates: (program token, rest of the line holding the arguments).
  std::vector<std::pair<std::u16string, std::u16string>> candidates;
  if (!binary.empty() && binary[0] != u'"') {
    // For C:\My App\svc.exe -k the candidates are "C:\My", "C:\My App\svc.exe" and the whole line,
    // in that order. The pass with i equal to the size adds the whole line, with no arguments.
    for (size_t i = 0; i <= binary.size(); ++i) {
      if (i == binary.size() || binary[i] == u' ' || binary[i] == u'\t') {
        candidates.emplace_back(binary.substr(0, i), binary.substr(std::min(i, binary.size())));
      }
    }
  } else {
    std::vector<std::u16string> tokens = SplitCommandLine(binary);
    if (!tokens.empty()) {
      // The search starts past the opening quote. In "C:\My App\svc.exe" -k the rest is the text
      // after the second quote; without a closing quote there are no arguments.
      const size_t close = binary.find(u'"', 1);
      candidates.emplace_back(tokens[0],
                              close == std::u16string_view::npos ? u"" : binary.substr(close + 1));
    }
  }
  for (const auto& [first, rest] : candidates) {
    // The first candidate that resolves wins, and later ones aren't tried.
    std::string found = FindProgram(first);
    if (found.empty()) continue;
    // The rest is split as the arguments of a line with a placeholder program.
    std::vector<std::u16string> tokens = SplitCommandLine(u"x " + rest);
    *program = found;
    // args[0] is the resolved program, not the text from the command line; the loop starts at 1 to
    // skip the placeholder.
    args->assign(1, found);
    for (size_t k = 1; k < tokens.size(); ++k) args->push_back(ToUtf8(tokens[k]));
    return true;
  }
  return Fail(ERROR_FILE_NOT_FOUND);
}

// The dispatcher's state in the service process.
struct Dispatcher {
  // Guards |name| alone; the other fields are atomics because the control thread reads them
  // without the lock.
  std::mutex lock;
  std::u16string name;  // the service this process runs as
  // Null until the service body registers one.
  std::atomic<LPHANDLER_FUNCTION> handler{nullptr};
  // Tells the control thread that SIGUSR2 means leave; while it is false that signal is ignored.
  std::atomic<bool> ending{false};
  // A control signal that came before a handler was registered: raised again
  // at registration, so an early stop is not lost.
  std::atomic<int> early_signal{0};
};

// Allocated once and never destroyed, so it stays valid for threads still running while the
// process exits.
Dispatcher& TheDispatcher() {
  static auto* d = new Dispatcher;
  return *d;
}

// The signals the control thread waits for. The same set must be blocked and passed to sigwait: an
// unblocked one would act on the process instead of reaching the thread. SIGUSR2 carries no
// control and just wakes the thread.
void BlockedSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGUSR1);
  sigaddset(set, SIGUSR2);
}

}  // namespace

bool ProcessAlive(uint32_t pid) { return GetProcessStartTime(pid) != 0; }

ScHandle OpenSCManager(const char16_t* machine, const char16_t* database, uint32_t access) {
  if (machine != nullptr && machine[0] != 0) {
    Fail(ERROR_ACCESS_DENIED);
    return {};
  }
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  // Checks early that the database can be used; the handle itself is built from a name and an
  // access mask, and later calls fetch the database again.
  if (ServicesDb() == nullptr) return {};
  SetLastError(ERROR_SUCCESS);
  return ScHandle(std::u16string(), access);
}

ScHandle CreateService(const ScHandle& manager, std::u16string_view name,
                       std::u16string_view display_name, uint32_t access, uint32_t service_type,
                       uint32_t start_type, uint32_t error_control,
                       std::u16string_view binary_path) {
  if (!manager.is_manager()) {
    Fail(ERROR_INVALID_HANDLE);
    return {};
  }
  if (!ValidServiceName(name)) {
    Fail(ERROR_INVALID_NAME);
    return {};
  }
  if (binary_path.empty() || start_type > SERVICE_DISABLED) {
    Fail(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return {};
  if (std::optional<StoredRecord> existing = LoadLiveRecord(db, name)) {
    Fail(existing->marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return {};
  }
  Statement q(db,
              "INSERT INTO services(name_folded, name, display, binary, type, start, state,"
              " exit_code, pid, pid_start, marked) VALUES(?, ?, ?, ?, ?, ?, ?, 0, 0, 0, 0)");
  if (!q) {
    Fail(ERROR_CANTWRITE);
    return {};
  }
  q.Bind(1, Folded(name));
  q.Bind(2, name);
  q.Bind(3, display_name.empty() ? name : display_name);
  q.Bind(4, binary_path);
  q.Bind(5, int64_t{service_type});
  q.Bind(6, int64_t{start_type});
  q.Bind(7, int64_t{SERVICE_STOPPED});
  if (!q.Step()) {
    Fail(ERROR_CANTWRITE);
    return {};
  }
  SetLastError(ERROR_SUCCESS);
  return ScHandle(std::u16string(name), access);
}

ScHandle OpenService(const ScHandle& manager, std::u16string_view name, uint32_t access) {
  if (!manager.is_manager()) {
    Fail(ERROR_INVALID_HANDLE);
    return {};
  }
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return {};
  std::optional<StoredRecord> s = LoadLiveRecord(db, name);
  if (!s) {
    Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return {};
  }
  if (s->marked) {
    Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    return {};
  }
  SetLastError(ERROR_SUCCESS);
  return ScHandle(s->record.name, access);
}

bool StartService(const ScHandle& service) {
  if (!service.valid() || service.is_manager()) return Fail(ERROR_INVALID_HANDLE);
  std::u16string binary;
  {
    std::lock_guard<std::mutex> guard(internal::HostDbLock());
    sqlite3* db = nullptr;
    std::optional<StoredRecord> s = LoadUnmarkedRecord(service, &db);
    if (!s) return false;
    if (EffectiveState(*s) != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (IsDriver(s->record.service_type)) return Fail(ERROR_NOT_SUPPORTED);
    binary = s->record.binary_path;
  }
  std::string program;
  std::vector<std::string> args;
  if (!ResolveBinaryPath(binary, &program, &args)) return false;
  std::vector<std::string> env;
  const std::string name_assignment = std::string(kServiceNameVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("QVN_HOST=") || entry.starts_with("QVN_CWD=") ||
        entry.starts_with(name_assignment)) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("QVN_HOST=" + HostRoot());
  env.push_back(name_assignment + ToUtf8(service.name()));

  const std::string folder = HostPath("services");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return FailErrno();
  {
    std::lock_guard<std::mutex> guard(internal::HostDbLock());
    sqlite3* db = ServicesDb();
    if (db == nullptr) return false;
    if (!Exec(db,
              "UPDATE services SET state = ?, exit_code = 0, pid = 0, pid_start = 0"
              " WHERE name_folded = ?",
              service.name(), {SERVICE_START_PENDING})) {
      return false;
    }
  }
  const uint32_t pid = LaunchDaemon(program, args, env, folder + "/" + ToUtf8(service.name()) + ".log");
  const uint32_t error = GetLastError();
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return false;
  if (pid == 0) {
    Exec(db, "UPDATE services SET state = ?, exit_code = ? WHERE name_folded = ?", service.name(),
         {SERVICE_STOPPED, error});
    return Fail(error);
  }
  // The service may have reported its state already: only the pid is written here.
  Exec(db, "UPDATE services SET pid = ?, pid_start = ? WHERE name_folded = ?", service.name(),
       {pid, static_cast<int64_t>(GetProcessStartTime(pid))});
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ControlService(const ScHandle& service, uint32_t control, SERVICE_STATUS* status) {
  if (!service.valid() || service.is_manager()) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return false;
  std::optional<StoredRecord> s = LoadRecord(db, service.name());
  if (!s) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const uint32_t state = EffectiveState(*s);
  FillStatus(*s, state, status);
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
    return Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  if (IsDriver(s->record.service_type) && state == SERVICE_RUNNING) {
    if (control == SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  if (state == SERVICE_STOPPED || s->record.pid == 0) {
    SettleStopped(db, *s);
    return Fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  if (control == SERVICE_CONTROL_INTERROGATE) {
    // Only a service that reported running has its dispatcher listening.
    if (state == SERVICE_RUNNING) ::kill(static_cast<pid_t>(s->record.pid), SIGUSR1);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  // Written before the signal, so the service's own STOPPED report comes after it.
  Exec(db, "UPDATE services SET state = ? WHERE name_folded = ? AND state <> 1", s->record.name,
       {SERVICE_STOP_PENDING});
  if (::kill(static_cast<pid_t>(s->record.pid), SIGTERM) != 0) return FailErrno();
  if (status != nullptr) status->dwCurrentState = SERVICE_STOP_PENDING;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool DeleteService(const ScHandle& service) {
  if (!service.valid() || service.is_manager()) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return false;
  std::optional<StoredRecord> s = LoadRecord(db, service.name());
  if (!s) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (s->marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // An active service keeps its row, marked, because its status is still reported and queried
  // through it; a stopped one is deleted at once.
  if (EffectiveState(*s) != SERVICE_STOPPED) {
    if (!Exec(db, "UPDATE services SET marked = 1 WHERE name_folded = ?", s->record.name, {})) {
      return false;
    }
  } else if (!Exec(db, "DELETE FROM services WHERE name_folded = ?", s->record.name, {})) {
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

bool QueryServiceStatus(const ScHandle& service, SERVICE_STATUS* status) {
  if (!service.valid() || service.is_manager()) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return false;
  std::optional<StoredRecord> s = LoadRecord(db, service.name());
  if (!s) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const uint32_t state = EffectiveState(*s);
  // This may delete a marked row, but |s| is a copy, so the query still answers STOPPED; the next
  // one finds no service.
  if (state == SERVICE_STOPPED) SettleStopped(db, *s);
  FillStatus(*s, state, status);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ChangeServiceConfig(const ScHandle& service, uint32_t service_type, uint32_t start_type,
                         uint32_t error_control, const char16_t* binary_path,
                         const char16_t* display_name) {
  if (!service.valid() || service.is_manager()) return Fail(ERROR_INVALID_HANDLE);
  if (start_type != SERVICE_NO_CHANGE && start_type > SERVICE_DISABLED) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (binary_path != nullptr && binary_path[0] == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = nullptr;
  std::optional<StoredRecord> s = LoadUnmarkedRecord(service, &db);
  if (!s) return false;
  Statement q(db,
              "UPDATE services SET type = ?, start = ?, binary = ?, display = ?"
              " WHERE name_folded = ?");
  if (!q) return Fail(ERROR_CANTWRITE);
  q.Bind(1, int64_t{service_type == SERVICE_NO_CHANGE ? s->record.service_type : service_type});
  q.Bind(2, int64_t{start_type == SERVICE_NO_CHANGE ? s->record.start_type : start_type});
  q.Bind(3, binary_path != nullptr ? std::u16string_view(binary_path)
                                   : std::u16string_view(s->record.binary_path));
  q.Bind(4, display_name != nullptr && display_name[0] != 0
                ? std::u16string_view(display_name)
                : std::u16string_view(s->record.display_name));
  q.Bind(5, Folded(service.name()));
  if (!q.Step()) return Fail(ERROR_CANTWRITE);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ChangeServiceConfig2(const ScHandle& service, uint32_t info_level,
                          std::u16string_view description) {
  if (!service.valid() || service.is_manager()) return Fail(ERROR_INVALID_HANDLE);
  if (info_level != SERVICE_CONFIG_DESCRIPTION) return Fail(ERROR_INVALID_LEVEL);
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = nullptr;
  if (!LoadUnmarkedRecord(service, &db)) return false;
  Statement q(db, "UPDATE services SET description = ? WHERE name_folded = ?");
  if (!q) return Fail(ERROR_CANTWRITE);
  q.Bind(1, description);
  q.Bind(2, Folded(service.name()));
  if (!q.Step()) return Fail(ERROR_CANTWRITE);
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::optional<ServiceRecord> FindServiceRecord(std::u16string_view name) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return std::nullopt;
  std::optional<StoredRecord> s = LoadLiveRecord(db, name);
  if (!s) return std::nullopt;
  return s->record;
}

bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  // StartService puts the name in the environment. A program run by hand normally lacks it, finds
  // no entry and gets the connect error.
  const char* wanted = std::getenv(kServiceNameVariable);
  const SERVICE_TABLE_ENTRY* entry = nullptr;
  for (const SERVICE_TABLE_ENTRY* e = table; e != nullptr && e->lpServiceName != nullptr; ++e) {
    if (wanted != nullptr && EqualsIgnoreCase(e->lpServiceName, FromUtf8(wanted))) {
      entry = e;
      break;
    }
  }
  if (entry == nullptr) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.name = entry->lpServiceName;
  }
  // The dispatcher's state outlives a call, so a flag left true by an earlier run is cleared
  // before the new thread looks at it.
  d.ending = false;
  sigset_t signals;
  BlockedSignals(&signals);
  sigset_t previous;
  // Blocked before any thread is created, because new threads inherit the mask. Otherwise a
  // SIGTERM could hit a thread that doesn't block it and end the process.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::thread controls([&d, signals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        if (d.ending) return;
        continue;
      }
      const uint32_t control = sig == SIGTERM   ? SERVICE_CONTROL_STOP
                               : sig == SIGINT  ? SERVICE_CONTROL_SHUTDOWN
                                                : SERVICE_CONTROL_INTERROGATE;
      // The handler runs on this thread while the service body runs on the caller's, so the two
      // must synchronise what they share.
      if (LPHANDLER_FUNCTION handler = d.handler.load()) {
        handler(control);
      } else {
        // Holds one signal; a later early one replaces it.
        d.early_signal = sig;
      }
    }
  });
  // The service body takes writable strings, so it gets a copy that lives until it returns.
  std::u16string name(entry->lpServiceName);
  char16_t* argv[] = {name.data(), nullptr};
  // Blocks for as long as the service body runs.
  entry->lpServiceProc(1, argv);
  // Set before the wake-up signal: in the reverse order the thread could still read false, ignore
  // the SIGUSR2 and leave join waiting.
  d.ending = true;
  pthread_kill(controls.native_handle(), SIGUSR2);
  controls.join();
  // Restored after the join, so the control signals stay blocked while the thread is still there
  // to take them.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  SetLastError(ERROR_SUCCESS);
  return true;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::u16string_view name,
                                                 LPHANDLER_FUNCTION handler) {
  if (!ValidServiceName(name) || handler == nullptr) {
    Fail(ERROR_INVALID_NAME);
    return 0;
  }
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // From here on SetServiceStatus reports under this name instead of the one from the table.
    d.name = std::u16string(name);
  }
  // Stored before the early signal is raised again, so the control thread finds the handler when
  // it wakes. The signal is blocked, so it goes to sigwait and doesn't end the process.
  d.handler = handler;
  // Delivered on the dispatcher's thread like any control.
  if (const int sig = d.early_signal.exchange(0); sig != 0) ::kill(::getpid(), sig);
  SetLastError(ERROR_SUCCESS);
  // A process runs one service, so the handle is a constant; SetServiceStatus accepts no other.
  return 1;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  if (handle != 1) return Fail(ERROR_INVALID_HANDLE);
  std::u16string name;
  {
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> guard(d.lock);
    name = d.name;
  }
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = ServicesDb();
  if (db == nullptr) return false;
  std::optional<StoredRecord> s = LoadRecord(db, name);
  if (!s) return true;
  if (status.dwCurrentState == SERVICE_STOPPED && s->marked) {
    return Exec(db, "DELETE FROM services WHERE name_folded = ?", name, {});
  }
  const uint32_t pid = GetCurrentProcessId();
  return Exec(db,
              "UPDATE services SET state = ?, exit_code = ?, pid = ?, pid_start = ?"
              " WHERE name_folded = ?",
              name,
              {status.dwCurrentState, status.dwWin32ExitCode, pid,
               static_cast<int64_t>(GetProcessStartTime(pid))});
}

}  // namespace platform
