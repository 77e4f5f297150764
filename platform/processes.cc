#include "platform/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

bool EndsWithExe(std::u16string_view name) {
  return name.size() >= 4 && EqualsIgnoreCase(name.substr(name.size() - 4), u".exe");
}

bool HasExtension(std::u16string_view name) {
  const size_t last_separator = name.find_last_of(u"\\/:");
  const size_t dot = name.rfind(u'.');
  return dot != std::u16string_view::npos &&
         (last_separator == std::u16string_view::npos || dot > last_separator);
}

// The names a program token may have on disk: as given; without its ".exe"
// (Linux executables have none); with ".exe" when it has no extension, as
// Windows would append it.
std::vector<std::u16string> ProgramCandidates(std::u16string_view program) {
  std::vector<std::u16string> names{std::u16string(program)};
  if (EndsWithExe(program)) {
    if (program.size() > 4) names.emplace_back(program.substr(0, program.size() - 4));
  } else if (!HasExtension(program)) {
    names.push_back(std::u16string(program) + u".exe");
  }
  return names;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A file of |folder| whose name is |name| without regard to case.
std::optional<std::string> FindInFolder(const std::string& folder, std::u16string_view name) {
  const std::string exact = folder + "/" + ToUtf8(name);
  if (IsExecutableFile(exact)) return exact;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(dir)) {
    if (!EqualsIgnoreCase(FromUtf8(entry->d_name), name)) continue;
    std::string path = folder + "/" + entry->d_name;
    if (IsExecutableFile(path)) {
      found = std::move(path);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

uint64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Children whose handles were closed while they ran; reaped whenever the
// launcher is used again, so none stays a zombie for long.
struct Orphans {
  std::mutex lock;
  std::vector<pid_t> pids;
};

Orphans& OrphanList() {
  static auto* orphans = new Orphans;
  return *orphans;
}

void ReapOrphans() {
  Orphans& orphans = OrphanList();
  std::lock_guard<std::mutex> guard(orphans.lock);
  std::erase_if(orphans.pids, [](pid_t pid) {
    const pid_t rc = ::waitpid(pid, nullptr, WNOHANG);
    return rc != 0;  // reaped, or not ours any more
  });
}

// Through syscall(): the C library's wrappers are not in every version of it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

void AddOrphan(pid_t pid) {
  Orphans& orphans = OrphanList();
  std::lock_guard<std::mutex> guard(orphans.lock);
  orphans.pids.push_back(pid);
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  uint32_t exit_code = STILL_ACTIVE;
  // Set by TerminateProcess: the code to report for the kill it sent.
  std::optional<uint32_t> terminate_code;

  void Record(int status) {
    reaped = true;
    if (WIFEXITED(status)) {
      exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      exit_code = terminate_code && WTERMSIG(status) == SIGKILL
                      ? *terminate_code
                      : 128u + static_cast<uint32_t>(WTERMSIG(status));
    } else {
      exit_code = 0;
    }
  }
  // Reaps the child if it has ended; true once it is reaped.
  bool TryReap() {
    if (reaped) return true;
    int status = 0;
    const pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) {
      Record(status);
    } else if (rc < 0 && errno == ECHILD) {
      // Reaped behind our back (another waiter of this process): its status is lost.
      reaped = true;
      exit_code = 0;
    }
    return reaped;
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() { Close(); }
Process::Process(Process&& other) noexcept : state_(std::move(other.state_)) {}
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

uint32_t Process::pid() const { return state_ ? static_cast<uint32_t>(state_->pid) : 0; }

void Process::Close() {
  if (!state_) return;
  ReapOrphans();
  if (!state_->TryReap()) AddOrphan(state_->pid);
  if (state_->pidfd >= 0) ::close(state_->pidfd);
  state_.reset();
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && Blank(line[i])) ++i;
  if (i == n) return args;

  // The program name: quotes only group, backslashes are plain characters.
  {
    std::u16string token;
    bool quoted = false;
    for (; i < n; ++i) {
      const char16_t c = line[i];
      if (c == u'"') {
        quoted = !quoted;
      } else if (!quoted && Blank(c)) {
        break;
      } else {
        token.push_back(c);
      }
    }
    args.push_back(std::move(token));
  }

  for (;;) {
    while (i < n && Blank(line[i])) ++i;
    if (i == n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n) {
      const char16_t c = line[i];
      if (c == u'\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == u'\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          // 2n backslashes and a quote: n backslashes and a quote that groups;
          // 2n+1: n backslashes and a literal quote.
          arg.append(backslashes / 2, u'\\');
          if (backslashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(backslashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          // A doubled quote inside a quoted run is a literal quote.
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && Blank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string FindProgram(std::u16string_view program) {
  if (!program.empty()) {
    const std::vector<std::u16string> names = ProgramCandidates(program);
    if (program.find_first_of(u"\\:/") != std::u16string_view::npos) {
      for (const std::u16string& name : names) {
        const std::optional<std::string> path = ToLinuxPath(name);
        if (path && IsExecutableFile(*path)) return *path;
      }
    } else {
      // The program folder, then the system folder; never the current
      // directory, never PATH.
      for (const std::u16string& folder : {GetProgramFolder(), GetSystemDirectory()}) {
        if (folder.empty()) continue;
        const std::optional<std::string> linux_folder = ToLinuxPath(folder);
        if (!linux_folder) continue;
        for (const std::u16string& name : names) {
          if (std::optional<std::string> path = FindInFolder(*linux_folder, name)) return *path;
        }
      }
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return {};
}

bool CreateProcess(std::u16string_view command_line, uint32_t creation_flags, Process* process) {
  // There are no windows: CREATE_NO_WINDOW and the other flags change nothing.
  if (FaultHit(FaultCall::kCreateProcess, command_line)) return false;
  ReapOrphans();
  const std::vector<std::u16string> tokens = SplitCommandLine(command_line);
  if (tokens.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  const std::string program = FindProgram(tokens[0]);
  if (program.empty()) return false;

  std::vector<std::string> arg_strings{program};
  for (size_t k = 1; k < tokens.size(); ++k) arg_strings.push_back(ToUtf8(tokens[k]));

  // The caller's environment, with its Windows-form current directory (the
  // child's path layer starts there) and its host.
  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("QVN_CWD=") || entry.starts_with("QVN_HOST=")) continue;
    env_strings.emplace_back(entry);
  }
  env_strings.push_back("QVN_CWD=" + ToUtf8(GetCurrentDirectory()));
  env_strings.push_back("QVN_HOST=" + HostRoot());

  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child starts with no blocked signals and default dispositions for
  // the signals a parent commonly ignores or blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return FailErrno(rc);

  auto state = std::make_unique<Process::State>();
  state->pid = pid;
  // Close-on-exec by definition; without pidfds waits fall back to polling.
  state->pidfd = PidfdOpen(pid);
  if (process != nullptr) {
    *process = Process(std::move(state));
  } else {
    Process(std::move(state)).Close();
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t WaitForSingleObject(Process& process, uint32_t milliseconds) {
  if (!process.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  Process::State* state = process.state();
  if (state->TryReap()) return WAIT_OBJECT_0;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  const uint64_t deadline = milliseconds == INFINITE ? 0 : MonotonicMilliseconds() + milliseconds;
  for (;;) {
    int timeout_ms = -1;
    if (milliseconds != INFINITE) {
      const uint64_t now = MonotonicMilliseconds();
      if (now >= deadline) return WAIT_TIMEOUT;
      timeout_ms = static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX));
    }
    if (state->pidfd >= 0) {
      pollfd fd{state->pidfd, POLLIN, 0};
      const int rc = ::poll(&fd, 1, timeout_ms);
      if (rc < 0 && errno != EINTR) {
        SetLastError(ErrorFromErrno(errno));
        return WAIT_FAILED;
      }
    } else {
      // No pidfd: look again every 10 ms.
      const int step = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
      timespec ts{0, step * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
    if (state->TryReap()) return WAIT_OBJECT_0;
  }
}

bool GetExitCodeProcess(Process& process, uint32_t* exit_code) {
  if (!process.valid()) return Fail(ERROR_INVALID_HANDLE);
  Process::State* state = process.state();
  *exit_code = state->TryReap() ? state->exit_code : STILL_ACTIVE;
  return true;
}

bool TerminateProcess(Process& process, uint32_t exit_code) {
  if (!process.valid()) return Fail(ERROR_INVALID_HANDLE);
  Process::State* state = process.state();
  // An ended process cannot be terminated (as on Windows).
  if (state->TryReap()) return Fail(ERROR_ACCESS_DENIED);
  state->terminate_code = exit_code;
  const int rc =
      state->pidfd >= 0 ? PidfdSendSignal(state->pidfd, SIGKILL) : ::kill(state->pid, SIGKILL);
  if (rc != 0) {
    state->terminate_code.reset();
    return FailErrno();
  }
  return true;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint64_t GetProcessStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return 0;
  std::string line;
  std::getline(in, line);
  // The command name may hold anything; the fields follow its last ')'.
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(line.substr(paren + 1));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X" || field == "x")) return 0;
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

ProcessIdentity GetCurrentProcessIdentity() {
  const uint32_t pid = GetCurrentProcessId();
  return {pid, GetProcessStartTime(pid)};
}

bool IsProcessRunning(const ProcessIdentity& who) {
  const uint64_t start = GetProcessStartTime(who.pid);
  return start != 0 && start == who.start_time;
}

}  // namespace platform
