// The backup worker QVNBackup: one job per process, started by the service
// with a job word (doc/backup-run.md, "The worker").
//
//   QVNBackup realtime        DoBackup(METHOD_INCREMENTAL), then retention
//   QVNBackup daily           DoBackup(METHOD_CUMULATIVE), LastIncrFullTime, retention
//   QVNBackup weekly          DoBackup(METHOD_DIFFERENTIAL), LastFullTime, retention
//   QVNBackup prune           retention alone
//   QVNBackup custom "<name>" DoBackup(METHOD_CUSTOM, name)
//
// Retention is Prune(0) by age, Prune(1) by free space, then Update; each
// runs whatever the one before returned. It follows a scheduled run that was
// made and succeeded. The run's own downgrade rules make a weekly job a full
// image when the volume has no base yet.
//
// When the job ends the worker prints one line to standard error: the job and
// its outcome, and on failure the log's path and the run's last error and
// warning lines read back from it. "--quiet" before the job word, or the
// environment variable QVN_WORKER_QUIET set to anything but "" or "0" (the
// service sets it for the workers it starts, whose command lines stay as
// they are), keeps the worker silent.
//
// Exit codes: 0 success (also: nothing configured, no run made), 1 failure
// (DoBackup -1; a prune job: a step returned -1), 2 a command line it does
// not understand (the usage is printed), 3 DoBackup -2 (an image was not
// written). Never 259 (STILL_ACTIVE).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usage.h"

namespace qvn::worker {

// The engine exports the worker calls (libQVNDll.so in the program, fakes in tests).
struct WorkerEngine {
  int32_t (*DoBackup)(int32_t method, const char16_t* folder_name) = nullptr;
  int32_t (*SetBackupStatus)(int32_t status) = nullptr;
  int32_t (*GetBackupStatus)() = nullptr;
  int (*Prune)(int space_mode) = nullptr;
  int (*Update)() = nullptr;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = platform::kExitUsage;
inline constexpr int kExitImageNotWritten = 3;

// Set by the service for the workers it starts: no outcome line.
inline constexpr std::u16string_view kQuietVariable = u"QVN_WORKER_QUIET";

// How many of the run's last error and warning lines the outcome shows.
inline constexpr size_t kOutcomeLogLines = 5;

// The exit code of a DoBackup result.
[[nodiscard]] int ExitCodeOf(int32_t result);

// Runs the job of |args| (the words after the program's name) and returns
// the process's exit code. The usage of --help goes to |out|, every other
// message to |err|. The engine's calls run on a thread of their own (a run
// takes on the backup account on the thread it runs on and keeps it); the
// settings key's times are written on the calling thread, under the
// identity the worker was started with.
[[nodiscard]] int RunWorker(const std::vector<std::string>& args, const WorkerEngine& engine,
                            std::ostream& out, std::ostream& err);

}  // namespace qvn::worker
