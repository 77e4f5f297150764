#include "service/service.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <thread>

#include "engine/exports.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/system.h"
#include "platform/usage.h"
#include "worker/worker.h"

namespace qvn::service {
namespace {

std::atomic<ServiceLogFunction> g_log{nullptr};
std::atomic<CheckVSSFilesFunction> g_check_vss{nullptr};

ServiceProcess*& ServiceSlot() {
  static ServiceProcess* service = new ServiceProcess;
  return service;
}

// The daily slot: H hours and M minutes of MaintainTime.
uint32_t SlotHour(uint32_t maintain_time) { return maintain_time >> 1; }
int SlotMinute(uint32_t maintain_time) { return (maintain_time & 1) != 0 ? 30 : 0; }

// Reports the record's current state through SetServiceStatus. Under the lock.
void ReportLocked(ServiceProcess& s) {
  if (s.status_handle != 0) platform::SetServiceStatus(s.status_handle, s.status);
}

void Report(uint32_t state, uint32_t exit_code) {
  ServiceProcess& s = Service();
  std::lock_guard<std::mutex> guard(s.lock);
  s.status.dwCurrentState = state;
  s.status.dwWin32ExitCode = exit_code;
  s.current_state = state;
  ReportLocked(s);
}

bool Running() { return Service().current_state.load() == platform::SERVICE_RUNNING; }

// A 4-byte value of the settings key; false (the caller keeps its value) when
// it is missing or cannot be read.
bool ReadDword(const platform::RegKey& key, std::u16string_view name, uint32_t* value) {
  std::array<uint8_t, 4> bytes{};
  if (!ReadSettingsBytes(key, name, bytes)) return false;
  *value = platform::LoadLittleEndian32(bytes.data());
  return true;
}

// The scheduled job was seen done (|how|: what showed it): no weekly run is
// owed any more, and its back-off ends.
void JobDone(ScheduleLoopState* state, std::u16string_view how) {
  Service().weekly_owed = 0;
  if (state->failed_runs > 0) {
    ServiceLog(LOG_INFO, u"ScheduleLoop:%s job done (%s) after %u failed tries.",
               KindText(state->RunningKind), how, state->failed_runs);
  } else {
    ServiceLog(LOG_INFO, u"ScheduleLoop:%s job done (%s).", KindText(state->RunningKind), how);
  }
  state->failed_runs = 0;
  state->back_off_seconds = 0;
  state->retry_at = 0;
  state->failure_logged.clear();
}

// A run or launch of |kind| failed with |outcome| at |now|: the job stays
// owed, and the next launch waits for a pause that doubles with each failure
// in a row. Logged when the failure differs from the one logged last.
void JobFailed(ScheduleLoopState* state, int32_t kind, std::u16string_view outcome, int64_t now) {
  ++state->failed_runs;
  state->back_off_seconds = state->failed_runs == 1
                                ? kFirstBackOffSeconds
                                : std::min(state->back_off_seconds * 2, kMaxBackOffSeconds);
  state->retry_at = now + state->back_off_seconds;
  const std::u16string failure = platform::Format(u"%s job %s", KindText(kind), outcome);
  if (failure == state->failure_logged) return;
  state->failure_logged = failure;
  ServiceLog(LOG_WARNING,
             u"ScheduleLoop:%s; it stays owed and is tried again after a pause that doubles "
             u"with each failure, up to an hour.",
             failure);
}

// Step A: the custom request.
void CustomRequestStep(ScheduleLoopState* state) {
  if (state->CustomWorker) {
    uint32_t code = 0;
    if (!platform::GetExitCodeProcess(state->CustomWorker, &code) ||
        code != platform::STILL_ACTIVE) {
      ServiceLog(LOG_INFO, u"ScheduleLoop:custom backup ended, exit code %u, status %d.", code,
                 GetBackupStatus());
      state->CustomWorker.Close();
      SetBackupName(nullptr);
    }
    return;
  }
  if (GetBackupName(state->CustomName) != 1) return;
  const std::u16string_view name = SettingsText(state->CustomName);
  // A request that is dropped fails, so the client can say so.
  if (!ValidCustomName(name)) {
    ServiceLog(LOG_ERROR, u"ScheduleLoop:custom backup name \"%s\" is no folder name, dropped.",
               name);
    SetBackupName(nullptr);
    SetBackupStatus(BACKUP_FAILED);
    return;
  }
  state->CustomWorker = StartBackupWorker(state->CustomName, u"QVNBackup.exe custom ");
  if (!state->CustomWorker) {
    ServiceLog(LOG_ERROR,
               u"ScheduleLoop:custom backup \"%s\" dropped: its worker could not be started "
               u"(error %u).",
               name, platform::GetLastError());
    SetBackupName(nullptr);
    SetBackupStatus(BACKUP_FAILED);
    return;
  }
  ServiceLog(LOG_INFO, u"ScheduleLoop:custom backup \"%s\" started, worker %u.", name,
             state->CustomWorker.pid());
}

// Step E: the scheduled worker, at |now|.
void ScheduledWorkerStep(ScheduleLoopState* state, int64_t now) {
  if (state->ScheduledWorker) {
    uint32_t code = platform::STILL_ACTIVE;
    const bool have_code = platform::GetExitCodeProcess(state->ScheduledWorker, &code);
    const bool alive = have_code && code == platform::STILL_ACTIVE;
    const int32_t status = GetBackupStatus();
    if (alive) {
      // The worker leaves BACKUP_IDLE when its job succeeded; it may still be
      // post-processing, which the service no longer waits for.
      if (status == BACKUP_IDLE) {
        JobDone(state, platform::Format(u"worker %u finishing", state->ScheduledWorker.pid()));
        state->finishing.push_back(std::move(state->ScheduledWorker));
      }
      return;
    }
    // Ended: its exit code carries the job's result, whatever a custom run
    // has done to the status word since.
    const uint32_t pid = state->ScheduledWorker.pid();
    state->ScheduledWorker.Close();
    if (have_code && code == 0) {
      JobDone(state, platform::Format(u"worker %u ended", pid));
      return;
    }
    JobFailed(state, state->RunningKind,
              platform::Format(u"failed (exit code %u, status %d)",
                               have_code ? code : platform::STILL_ACTIVE, status),
              now);
    if (state->RunningKind > state->PendingKind) state->PendingKind = state->RunningKind;
    return;
  }
  if (state->PendingKind == SCHEDULE_NONE) return;
  if (state->retry_at != 0) {
    // A clock set back must not hold the job off for longer than its pause.
    if (state->retry_at - now > static_cast<int64_t>(state->back_off_seconds)) {
      state->retry_at = now;
    }
    if (now < state->retry_at) return;
  }
  if (state->ForceWeekly != 0) {
    state->PendingKind = SCHEDULE_WEEKLY;
    state->ForceWeekly = 0;
  }
  const std::u16string command = WorkerCommand(state->PendingKind, state->Frequency);
  LaunchResult result = LaunchResult::kFailed;
  state->ScheduledWorker = StartBackupWorker(nullptr, command, &result);
  if (state->ScheduledWorker) {
    state->RunningKind = state->PendingKind;
    state->PendingKind = SCHEDULE_NONE;
    ServiceLog(LOG_INFO, u"ScheduleLoop:%s job started: %s, worker %u.",
               KindText(state->RunningKind), command, state->ScheduledWorker.pid());
  } else if (result == LaunchResult::kFailed) {
    JobFailed(state, state->PendingKind,
              platform::Format(u"could not be started (error %u)", platform::GetLastError()), now);
  }
}

// Workers seen done are reaped as soon as they end.
void ReapFinishing(ScheduleLoopState* state) {
  std::erase_if(state->finishing, [](platform::Process& p) {
    if (platform::WaitForSingleObject(p, 0) == platform::WAIT_TIMEOUT) return false;
    uint32_t code = 0;
    (void)platform::GetExitCodeProcess(p, &code);
    ServiceLog(LOG_INFO, u"ScheduleLoop:worker %u ended, exit code %u.", p.pid(), code);
    return true;
  });
}

}  // namespace

ServiceProcess& Service() { return *ServiceSlot(); }

void ResetServiceForTest() {
  // The old record stays allocated: a thread of an earlier test may still read it.
  ServiceSlot() = new ServiceProcess;
}

void SetServiceLog(ServiceLogFunction log) { g_log = log; }

void ServiceLogLine(uint32_t level, std::u16string_view line) {
  if (ServiceLogFunction log = g_log.load()) {
    log(level, line);
    return;
  }
  std::fprintf(stderr, "QVNsvr: %s\n", platform::ToUtf8(line).c_str());
  std::fflush(stderr);
}

void SetCheckVSSFiles(CheckVSSFilesFunction check) { g_check_vss = check; }

const char16_t* KindText(int32_t kind) {
  switch (kind) {
    case SCHEDULE_REALTIME: return u"realtime";
    case SCHEDULE_DAILY: return u"daily";
    case SCHEDULE_WEEKLY: return u"weekly";
    default: return u"no";
  }
}

int32_t CatchUpKind(const ServiceValues& values, uint32_t now) {
  if (values.last_full_time == 0 || now > values.last_full_time + kWeekSeconds) {
    return SCHEDULE_WEEKLY;
  }
  if (values.last_incr_full_time != 0 && now > values.last_incr_full_time + kDaySeconds) {
    return SCHEDULE_DAILY;
  }
  return SCHEDULE_NONE;
}

bool RealtimeDue(uint32_t frequency, uint32_t maintain_time, const std::tm& tm) {
  const int m = SlotMinute(maintain_time);
  const uint32_t hour = static_cast<uint32_t>(tm.tm_hour) + SlotHour(maintain_time);
  switch (frequency) {
    case 1: return tm.tm_min % 15 == 0;
    case 2: return tm.tm_min % 30 == 0;
    case 3: return tm.tm_min == m;
    case 4: return tm.tm_min == m && hour % 2 == 0;
    case 5: return tm.tm_min == m && hour % 4 == 0;
    case 6: return tm.tm_min == m && hour % 8 == 0;
    case 7: return tm.tm_min == m && hour % 12 == 0;
    default: return false;  // "Never", "24 hours" and unknown values
  }
}

bool EvaluateTriggers(ScheduleLoopState* state, const std::tm& tm, uint32_t now) {
  if (state->LastTriggerTime != 0) {
    const int32_t since = static_cast<int32_t>(now - state->LastTriggerTime);
    if (since <= -kTriggerQuietSeconds) {
      // The clock was set back by a minute or more: the recorded trigger lies
      // in the future and would keep every rule off until then.
      ServiceLog(LOG_WARNING, u"ScheduleLoop:clock set back %d seconds, triggers on again.",
                 -since);
      state->LastTriggerTime = 0;
    } else if (since < kTriggerQuietSeconds) {
      return false;
    }
  }
  const int h = static_cast<int>(SlotHour(state->MaintainTime));
  const int m = SlotMinute(state->MaintainTime);
  const bool slot = tm.tm_hour == h && tm.tm_min == m;
  if (tm.tm_wday == 6 && slot) {
    state->PendingKind = SCHEDULE_WEEKLY;
    state->LastTriggerTime = now;
    return true;
  }
  if (state->Frequency < 9 && slot) {
    if (state->PendingKind == SCHEDULE_WEEKLY) return false;
    state->PendingKind = SCHEDULE_DAILY;
    state->LastTriggerTime = now;
    return true;
  }
  if (RealtimeDue(state->Frequency, state->MaintainTime, tm)) {
    if (state->PendingKind != SCHEDULE_NONE) return false;
    state->PendingKind = SCHEDULE_REALTIME;
    state->LastTriggerTime = now;
    return true;
  }
  return false;
}

std::u16string WorkerCommand(int32_t kind, uint32_t frequency) {
  if (frequency == 0) return u"QVNBackup.exe prune";
  switch (kind) {
    case SCHEDULE_WEEKLY: return u"QVNBackup.exe weekly";
    case SCHEDULE_DAILY: return u"QVNBackup.exe daily";
    default: return u"QVNBackup.exe realtime";
  }
}

bool ValidCustomName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20 || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  // Windows drops trailing blanks and dots from a folder name.
  return name.back() != u' ' && name.back() != u'.';
}

platform::Process StartBackupWorker(const char16_t* name, std::u16string_view command,
                                    LaunchResult* result) {
  LaunchResult ignored;
  LaunchResult& outcome = result != nullptr ? *result : ignored;
  outcome = LaunchResult::kFailed;
  std::array<char16_t, kCommandUnits> buffer{};
  platform::CopyTruncated(buffer, command);
  if (name != nullptr) {
    // Each piece appended with truncation at 512 characters.
    for (std::u16string_view piece : {std::u16string_view(u"\""), std::u16string_view(u"Custom - "),
                                      std::u16string_view(name), std::u16string_view(u"\"")}) {
      const size_t used = platform::StrLenBounded(buffer.data(), buffer.size());
      platform::CopyTruncated(std::span<char16_t>(buffer).subspan(used), piece);
    }
  } else {
    platform::Mutex single = platform::CreateMutex(false, kSingleMutexName);
    if (!single) {
      outcome = LaunchResult::kBusy;
      return {};
    }
    // An abandoned mutex (a worker died holding it) is ours now: free.
    const uint32_t wait = platform::WaitForSingleObject(single, 0);
    if (wait != platform::WAIT_OBJECT_0 && wait != platform::WAIT_ABANDONED) {
      outcome = LaunchResult::kBusy;
      return {};
    }
    SetBackupStatus(BACKUP_LAUNCHING);
    platform::ReleaseMutex(single);
  }
  platform::Process process;
  if (!platform::CreateProcess(
          std::u16string_view(buffer.data(), platform::StrLenBounded(buffer.data(), buffer.size())),
          platform::CREATE_NO_WINDOW, &process)) {
    const uint32_t error = platform::GetLastError();
    if (name == nullptr) SetBackupStatus(BACKUP_FAILED);
    platform::SetLastError(error);
    return {};
  }
  outcome = LaunchResult::kStarted;
  return process;
}

bool ServiceStartUp(ScheduleLoopState* state) {
  ServiceProcess& s = Service();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.status = platform::SERVICE_STATUS{};
    s.status.dwServiceType = platform::SERVICE_WIN32;
    s.status.dwCurrentState = platform::SERVICE_START_PENDING;
    s.status.dwControlsAccepted = platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN;
    s.current_state = platform::SERVICE_START_PENDING;
    s.status_handle = platform::RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
    if (s.status_handle == 0) return false;
  }
  if (CreateSettingsKey(platform::KEY_READ | platform::KEY_WRITE, &state->key) !=
      platform::ERROR_SUCCESS) {
    Report(platform::SERVICE_STOPPED, 0xFFFFFFFF);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // A stop that came during start-up has reported STOPPED already.
    if (s.current_state.load() != platform::SERVICE_START_PENDING) return false;
    s.status.dwCurrentState = platform::SERVICE_RUNNING;
    s.current_state = platform::SERVICE_RUNNING;
    ReportLocked(s);
  }
  {
    platform::Event event = platform::CreateEvent(true, false, kExitEventName);
    // An event left signalled by an earlier stop, kept by another process, is cleared.
    if (event) platform::ResetEvent(event);
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.current_state.load() != platform::SERVICE_RUNNING) {
      // Stopped meanwhile, before the handler could see the event.
      if (event) platform::SetEvent(event);
      return false;
    }
    s.stop_event = std::move(event);
  }
  const ServiceValues values = ReadServiceValues(state->key);
  s.weekly_owed = 1;
  (void)WriteSettingsDword(state->key, kSnapShotNumValue, 1);
  state->ForceWeekly = values.snap_shot_num;
  if (values.snap_shot_num == 0) {
    // The previous stop was clean: catch up what the time down missed.
    s.weekly_owed = 0;
    state->PendingKind = CatchUpKind(values, static_cast<uint32_t>(platform::UnixTime()));
  }
  SetBackupStatus(BACKUP_IDLE);
  // The workers' outcome lines would only fill the service's log.
  (void)platform::SetEnvironmentVariable(worker::kQuietVariable, u"1");
  return true;
}

void SchedulePass(ScheduleLoopState* state) {
  ReapFinishing(state);
  CustomRequestStep(state);

  ReadDword(state->key, kFrequencyValue, &state->Frequency);
  ReadDword(state->key, kMaintainTimeValue, &state->MaintainTime);

  const int64_t unix_now = platform::UnixTime();
  const uint32_t now = static_cast<uint32_t>(unix_now);
  std::tm local{};
  if (platform::LocalTime(now, &local)) {
    state->time_failing = false;
    EvaluateTriggers(state, local, now);
  } else if (!state->time_failing) {
    // No trigger can be evaluated this pass; the workers are still watched,
    // and the next pass tries again.
    state->time_failing = true;
    ServiceLog(LOG_ERROR, u"ScheduleLoop:localtime failed, error %u.", platform::GetLastError());
  }

  ScheduledWorkerStep(state, unix_now);
}

void ScheduleLoop(ScheduleLoopState* state) {
  while (Running()) {
    SchedulePass(state);
    platform::Sleep(kLoopPauseMs);
  }
}

void VssWatchPass() {
  if (CheckVSSFilesFunction check = g_check_vss.load()) check();
}

uint32_t VssWatchThread() {
  while (Running()) {
    VssWatchPass();
    platform::Sleep(kWatchPauseMs);
  }
  return 0;
}

void ServiceCtrlHandler(uint32_t control) {
  ServiceProcess& s = Service();
  if (control != platform::SERVICE_CONTROL_STOP && control != platform::SERVICE_CONTROL_SHUTDOWN) {
    std::lock_guard<std::mutex> guard(s.lock);
    ReportLocked(s);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stop_event) {
      platform::SetEvent(s.stop_event);
      s.stop_event.Close();
    }
  }
  platform::RegKey key;
  if (CreateSettingsKey(platform::KEY_WRITE, &key) == platform::ERROR_SUCCESS) {
    (void)WriteSettingsDword(key, kSnapShotNumValue, s.weekly_owed.load());
  }
  Report(platform::SERVICE_STOPPED, 0);
}

void ServiceMain(uint32_t argc, char16_t** argv) {
  ScheduleLoopState state;
  if (!ServiceStartUp(&state)) return;
  // Its handle is not used: the thread ends by itself within a pause of the stop.
  std::thread(VssWatchThread).detach();
  ScheduleLoop(&state);
}

int ServiceProgramMain(const std::vector<std::string>& args) {
  static constexpr const char* kUsage =
      "usage: QVNsvr\n"
      "QVNsvr is the backup service \"Quorvane\": it schedules the backup jobs and starts\n"
      "one QVNBackup worker per job. It runs only when the host's service control\n"
      "starts it; started from a console it ends at once. On a host:\n"
      "  qvnhost service install   register it (automatic start)\n"
      "  qvnhost service start     start it\n"
      "  qvnhost service status    its state, its log and the last jobs' times\n"
      "  qvnhost service stop      stop it (running workers end by themselves)\n"
      "Its own lines go to <host>/services/Quorvane.log (the journal under systemd),\n"
      "the engine's to Log/QVN.log in the program folder (qvnhost log).\n";
  if (!args.empty()) {
    if (args.size() == 1 && platform::IsHelpArgument(args[0])) return platform::PrintHelp(kUsage);
    return platform::UsageError(kUsage, "QVNsvr: it takes no arguments");
  }
  const platform::OsVersion version = platform::GetVersionEx();
  if (version.major < 5 || (version.major == 5 && version.minor == 0)) return 0;
  const platform::SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  if (!platform::StartServiceCtrlDispatcher(table) &&
      platform::GetLastError() == platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr,
                 "QVNsvr: not started as the service Quorvane, nothing done "
                 "(qvnhost service start starts it; QVNsvr --help)\n");
  }
  return 0;
}

}  // namespace qvn::service
