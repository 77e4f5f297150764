// Processes: the launcher behind CreateProcess (doc/processes.md).
//
// A Windows command line is split into an argument vector by the Windows
// rules (CommandLineToArgvW) and started with posix_spawn, never through a
// shell. The program is its first token: a path with a folder is translated
// (paths.h); a bare name is looked for in the host's program folder, then in
// its system folder, never in the current directory, with or without its
// ".exe". The child starts in the caller's current directory; every
// descriptor the layer opens is close-on-exec, so a child inherits only
// standard input, output and error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr uint32_t STILL_ACTIVE = 259;

// A started child process. Move-only; closing it does not end the process.
class Process {
 public:
  // Out of line (in processes.cc): the destructor of the incomplete State must not be
  // instantiated here.
  Process();
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  [[nodiscard]] uint32_t pid() const;
  void Close();
  struct State;
  [[nodiscard]] State* state() const { return state_.get(); }
  explicit Process(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Splits a command line as CommandLineToArgvW does (quotes, backslashes
// before quotes, the first token ending at the first blank or closing quote).
[[nodiscard]] std::vector<std::u16string> SplitCommandLine(std::u16string_view command_line);

// The Linux executable a program token names; empty with the last error
// ERROR_FILE_NOT_FOUND when none.
[[nodiscard]] std::string FindProgram(std::u16string_view program);

// Starts |command_line|. False with the last error set when the program is
// not found or cannot be started.
bool CreateProcess(std::u16string_view command_line, uint32_t creation_flags, Process* process);
// WAIT_OBJECT_0 when the process has ended, WAIT_TIMEOUT, WAIT_FAILED.
[[nodiscard]] uint32_t WaitForSingleObject(Process& process, uint32_t milliseconds);
// STILL_ACTIVE while running; the exit status once ended (a process ended by
// a signal reports 128 + the signal number).
bool GetExitCodeProcess(Process& process, uint32_t* exit_code);
bool TerminateProcess(Process& process, uint32_t exit_code);

// This process's id.
[[nodiscard]] uint32_t GetCurrentProcessId();

// A process as it can be recognised later: its id and its start time (clock
// ticks since boot), so that a later process given the same id is not taken
// for it.
struct ProcessIdentity {
  uint32_t pid = 0;
  uint64_t start_time = 0;
};
// The start time of process |pid|; 0 when there is no such process or it
// has ended (a zombie counts as ended).
[[nodiscard]] uint64_t GetProcessStartTime(uint32_t pid);
// This process's identity.
[[nodiscard]] ProcessIdentity GetCurrentProcessIdentity();
// True while the process |who| names runs: its id exists, has not ended and
// started when |who| says.
[[nodiscard]] bool IsProcessRunning(const ProcessIdentity& who);

}  // namespace platform
