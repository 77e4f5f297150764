// The backup worker QVNBackup: one job per process, started by the service
// with a job word (doc/backup-run.md, "The worker").
//
//   QVNBackup realtime        DoBackup(METHOD_INCREMENTAL)
//   QVNBackup daily           DoBackup(METHOD_CUMULATIVE), then LastIncrFullTime
//   QVNBackup weekly          DoBackup(METHOD_DIFFERENTIAL), then LastFullTime
//   QVNBackup prune           Prune(0) by age, Prune(1) by free space, then Update
//   QVNBackup custom "<name>" DoBackup(METHOD_CUSTOM, name)
//
// The run's own downgrade rules make a weekly job a full image when the
// volume has no base yet. The exit code carries DoBackup's result: 0
// success, 1 for -1, 2 for -2 (a prune job: 1 when a step returned -1); 4
// for a command line the worker does not know. It is never 259 (STILL_ACTIVE).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qvn::worker {

// The engine exports the worker calls (libQVNDll.so in the program, fakes in tests).
struct WorkerEngine {
  int32_t (*DoBackup)(int32_t method, const char16_t* folder_name) = nullptr;
  int32_t (*SetBackupStatus)(int32_t status) = nullptr;
  int (*Prune)(int space_mode) = nullptr;
  int (*Update)() = nullptr;
};

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitImageNotWritten = 2;
inline constexpr int kExitUsage = 4;

// The exit code of a DoBackup result.
[[nodiscard]] int ExitCodeOf(int32_t result);

// Runs the job of |args| (the words after the program's name) and returns
// the process's exit code. Messages for the operator go to |err|.
[[nodiscard]] int RunWorker(const std::vector<std::string>& args, const WorkerEngine& engine,
                            std::ostream& err);

}  // namespace qvn::worker
