// QVNsvr, the backup service "Quorvane": start-up catch-up, the 3-second
// schedule loop that starts one backup worker process (QVNBackup) per job, the
// shadow-copy watch thread and the stop (doc/service.md).
//
// The loops are one pass plus a driver: tests run SchedulePass and
// VssWatchPass a pass at a time against a fake clock; ServiceMain drives them
// with the fixed pauses (3 s, 5 s) through the host clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings_key.h"
#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"

namespace qvn::service {

// ScheduleKind: a larger kind outranks a smaller one when a failed job is put back.
inline constexpr int32_t SCHEDULE_NONE = -1;
inline constexpr int32_t SCHEDULE_REALTIME = 0;
inline constexpr int32_t SCHEDULE_DAILY = 1;
inline constexpr int32_t SCHEDULE_WEEKLY = 2;

inline constexpr const char16_t* kServiceName = u"Quorvane";
inline constexpr uint32_t kLoopPauseMs = 3000;
inline constexpr uint32_t kWatchPauseMs = 5000;
// A trigger that fired keeps the rules off for this long (seconds).
inline constexpr int32_t kTriggerQuietSeconds = 60;
inline constexpr uint32_t kWeekSeconds = 604800;
inline constexpr uint32_t kDaySeconds = 86400;
// A scheduled job that keeps failing stays owed; the pause before its next
// launch starts at the loop's pause and doubles with each failure in a row,
// up to an hour (seconds).
inline constexpr uint32_t kFirstBackOffSeconds = kLoopPauseMs / 1000;
inline constexpr uint32_t kMaxBackOffSeconds = 3600;
inline constexpr size_t kCommandUnits = 512;
inline constexpr size_t kCustomNameUnits = 256;

// The service's schedule state, owned by the main thread for the life of
// ServiceMain.
struct ScheduleLoopState {
  int32_t PendingKind = SCHEDULE_NONE;     // the job waiting to be launched
  int32_t RunningKind = SCHEDULE_REALTIME;  // kind of the scheduled worker launched last
  platform::Process ScheduledWorker;
  platform::Process CustomWorker;
  uint32_t LastTriggerTime = 0;  // seconds since 1970; 0 = never
  uint32_t ForceWeekly = 0;      // SnapShotNum as read at start
  uint32_t Frequency = 0;        // as last read
  uint32_t MaintainTime = 0;     // as last read
  char16_t CustomName[kCustomNameUnits] = {};
  platform::RegKey key;  // "Software\Quorvane", read and write, kept until the loop ends

  // Scheduled workers seen done while still post-processing: no longer
  // watched, but reaped as soon as they end.
  std::vector<platform::Process> finishing;
  // Back-off of scheduled launches after failures in a row (runs that
  // failed, workers that could not be started): no launch before |retry_at|
  // (seconds since 1970; 0 none), |back_off_seconds| the pause that set it.
  uint32_t failed_runs = 0;
  uint32_t back_off_seconds = 0;
  int64_t retry_at = 0;
  // The failure last logged (job and outcome): a failure is logged when it
  // differs from it, not at every try.
  std::u16string failure_logged;
  // True while local-time conversion keeps failing (logged once per streak).
  bool time_failing = false;
};

// State of the service process shared by its threads: the main thread, the
// watch thread and the control handler (on the dispatcher's signal thread).
struct ServiceProcess {
  std::mutex lock;  // guards |status|, |stop_event| and SetServiceStatus calls
  platform::SERVICE_STATUS status{};
  // The status record's current state, read by both loops as their run flag;
  // written by the main thread at start and by the handler at stop.
  std::atomic<uint32_t> current_state{0};
  platform::SERVICE_STATUS_HANDLE status_handle = 0;
  platform::Event stop_event;  // the service's handle of $$QVNEXITEVENT$; invalid when none
  // Stored in SnapShotNum at stop; written by the main thread, read by the handler.
  std::atomic<uint32_t> weekly_owed{0};
};

[[nodiscard]] ServiceProcess& Service();
// For tests: back to the state of a process that has not started the service.
void ResetServiceForTest();

// Where the service's own log lines go (the engine's log is not exported):
// a line without time stamp. The default writes to standard error, which the
// service manager keeps.
using ServiceLogFunction = void (*)(uint32_t level, std::u16string_view line);
void SetServiceLog(ServiceLogFunction log);
void ServiceLogLine(uint32_t level, std::u16string_view line);
template <typename... Args>
void ServiceLog(uint32_t level, std::u16string_view format, const Args&... args) {
  ServiceLogLine(level, platform::Format(format, args...));
}

// The shadow-copy watch's call (CheckVSSFiles of the engine); the watch pass
// does nothing while it is unset.
using CheckVSSFilesFunction = int (*)();
void SetCheckVSSFiles(CheckVSSFilesFunction check);

// The program with its arguments (after the program's name): "--help"
// prints the usage (0), any other argument is a usage error (2, the usage on
// standard error). Without arguments it returns 0 at once on a platform
// older than 5.1; else it runs the control dispatcher with ServiceMain and
// returns 0 whatever that returns (started from a console, after a line on
// standard error that says how the service is started).
int ServiceProgramMain(const std::vector<std::string>& args);
// The service's main routine: start-up, the watch thread, the schedule loop.
void ServiceMain(uint32_t argc, char16_t** argv);
// Stop and shutdown: signals and closes the stop event, stores WeeklyOwed in
// SnapShotNum, reports STOPPED. Any other control reports the current state.
void ServiceCtrlHandler(uint32_t control);

// Start-up steps of ServiceMain except the watch thread: registers the
// handler, opens the settings key into |state|, reports RUNNING, creates and
// resets the stop event, writes SnapShotNum 1 and computes the catch-up job,
// sets BACKUP_IDLE; and it sets QVN_WORKER_QUIET in the service's
// environment, which the workers inherit, so they print nothing while their
// command lines stay as they are. False when ServiceMain has to return
// (handler not registered; key not opened: STOPPED reported with exit code
// 0xFFFFFFFF; a stop came during start-up: STOPPED reported, the exit event
// set).
bool ServiceStartUp(ScheduleLoopState* state);
// One pass of the schedule loop (custom request, settings, triggers, the
// scheduled worker); no pause.
void SchedulePass(ScheduleLoopState* state);
// The driver: passes with kLoopPauseMs between them while the service runs.
void ScheduleLoop(ScheduleLoopState* state);
// One pass of the watch thread: CheckVSSFiles when it is bound.
void VssWatchPass();
// The watch thread's routine: passes with kWatchPauseMs between them while
// the service runs (tested before the first pass). Returns 0.
uint32_t VssWatchThread();

// The catch-up job owed at a clean start at |now| (unsigned 32-bit sums,
// strict comparisons): weekly when LastFullTime is 0 or more than 7 days old,
// else daily when LastIncrFullTime is set and more than a day old, else none.
[[nodiscard]] int32_t CatchUpKind(const ServiceValues& values, uint32_t now);
// Whether the realtime rule of |frequency| matches the local time |tm| with
// the daily slot |maintain_time|.
[[nodiscard]] bool RealtimeDue(uint32_t frequency, uint32_t maintain_time, const std::tm& tm);
// Step D of a pass: the triggers at |now| (local time |tm|). True when one fired.
bool EvaluateTriggers(ScheduleLoopState* state, const std::tm& tm, uint32_t now);
// The worker command line of a scheduled job ("QVNBackup.exe prune" whenever
// |frequency| is 0).
[[nodiscard]] std::u16string WorkerCommand(int32_t kind, uint32_t frequency);
// True when |name| can be one folder name: not empty, no separator, no
// character a Windows folder name cannot hold (< > : " / \ | ? * and control
// characters), not "." or "..", no trailing blank or dot.
[[nodiscard]] bool ValidCustomName(std::u16string_view name);
// The kind's job word ("weekly" ...), for log lines.
[[nodiscard]] const char16_t* KindText(int32_t kind);

// How a StartBackupWorker call went.
enum class LaunchResult {
  kStarted,
  kBusy,    // the one-run mutex is held by a run, or could not be created
  kFailed,  // the worker could not be started
};
// Starts a worker: with |name| the custom worker (command, then the quoted
// "Custom - " and name, cut at 512 characters); without, a scheduled worker
// after probing $$QVNSINGLE$$ (busy: none, status untouched; free: status
// BACKUP_LAUNCHING). A scheduled worker that cannot be started sets
// BACKUP_FAILED. Returns the process, invalid when none was started.
[[nodiscard]] platform::Process StartBackupWorker(const char16_t* name,
                                                  std::u16string_view command,
                                                  LaunchResult* result = nullptr);

}  // namespace qvn::service
