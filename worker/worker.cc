// The backup worker's jobs (worker.h).
#include "worker/worker.h"

#include <cstdint>
#include <ostream>
#include <thread>

#include "engine/log_file.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn::worker {
namespace {

constexpr const char* kUsage =
    "usage: QVNBackup [--quiet] realtime|daily|weekly|prune\n"
    "       QVNBackup [--quiet] custom \"Custom - <name>\"\n"
    "  realtime  an incremental image of each source volume (needs the volume filter)\n"
    "  daily     a cumulative image of each source volume (needs the volume filter),\n"
    "            then LastIncrFullTime\n"
    "  weekly    a differential image of each source volume (a full one where the\n"
    "            volume has no base yet), then LastFullTime\n"
    "  prune     retention alone: recovery points by age, then by free space, then\n"
    "            the images waiting for merging or re-parenting\n"
    "  custom    a differential image of each source volume into the folder named\n"
    "Realtime, daily and weekly jobs apply retention after a run that succeeded.\n"
    "The engine's log is Log/QVN.log in the program folder (qvnhost log).\n"
    "  --quiet   print nothing (QVN_WORKER_QUIET=1 does the same)\n";

// Runs |call| on a thread of its own and waits for it. The engine's runs
// take on the backup account on the thread they run on and keep it, so the
// worker's own thread stays under the identity the worker was started with.
template <typename Call>
auto OnEngineThread(Call call) -> decltype(call()) {
  decltype(call()) result{};
  std::thread([&] { result = call(); }).join();
  return result;
}

// Writes a REG_DWORD of the settings key with the present time (32-bit
// seconds since 1970). Returns the registry's result.
uint32_t RecordTime(std::u16string_view name) {
  platform::RegKey key;
  if (const uint32_t opened = CreateSettingsKey(platform::KEY_SET_VALUE, &key);
      opened != platform::ERROR_SUCCESS) {
    return opened;
  }
  return WriteSettingsDword(key, name, static_cast<uint32_t>(platform::UnixTime()));
}

// Whether the settings give a run something to back up, and what is missing.
RunTargets ReadRunTargets() {
  platform::RegKey key;
  const uint32_t opened = OpenSettingsKey(platform::KEY_READ, &key);
  if (opened != platform::ERROR_SUCCESS) return {kDestinationValue, opened};
  return CheckRunTargets(key);
}

// The engine's log as the worker finds it, and where it ended when the job began.
class RunLog {
 public:
  RunLog() : path_(LogFileOf(platform::GetModuleFileName())) {
    std::vector<uint8_t> none;
    if (!path_.empty()) (void)ReadLogBytes(path_, INT64_MAX, &none, &start_);
  }

  // The path to show: the Linux path where the host has one.
  [[nodiscard]] std::string Shown() const {
    if (std::optional<std::string> linux_path = platform::ToLinuxPath(path_)) return *linux_path;
    return platform::ToUtf8(path_);
  }

  // The last |count| warning and error lines logged since the job began.
  [[nodiscard]] std::vector<std::string> LastProblems(size_t count) const {
    std::vector<uint8_t> bytes;
    int64_t length = 0;
    if (path_.empty() || !ReadLogBytes(path_, start_, &bytes, &length)) return {};
    // A log that was moved aside meanwhile starts afresh.
    if (length < start_ && !ReadLogBytes(path_, 0, &bytes, &length)) return {};
    size_t used = 0;
    std::vector<std::string> problems;
    for (const std::u16string& line : SplitLogLines(bytes, &used)) {
      const int level = LogLineLevel(line);
      if (level == 1 || level == 2) problems.push_back(platform::ToUtf8(line));
    }
    if (problems.size() > count) problems.erase(problems.begin(), problems.end() - count);
    return problems;
  }

 private:
  std::u16string path_;
  int64_t start_ = 0;
};

// What the job prints when it ends (nothing when quiet).
class Outcome {
 public:
  Outcome(std::ostream& err, bool quiet, std::string job) : err_(err), quiet_(quiet), job_(job) {}

  void Say(const std::string& text) {
    if (!quiet_) err_ << "QVNBackup " << job_ << ": " << text << "\n";
  }
  // |text| followed by the log's path and the run's last problems.
  void SayWithLog(const std::string& text) {
    if (quiet_) return;
    const std::vector<std::string> problems = log_.LastProblems(kOutcomeLogLines);
    if (problems.empty()) {
      Say(text + "; no warning or error was logged in " + log_.Shown());
      return;
    }
    Say(text + "; the last warnings and errors in " + log_.Shown() + ":");
    for (const std::string& line : problems) err_ << "  " << line << "\n";
  }

 private:
  std::ostream& err_;
  bool quiet_;
  std::string job_;
  RunLog log_;
};

// Prune by age, Prune by free space and Update, each whatever the others
// returned. Empty when none failed, else the steps that returned -1.
std::string Retention(const WorkerEngine& engine) {
  std::string failed;
  auto step = [&](const char* name, int result) {
    if (result == -1) failed += std::string(failed.empty() ? "" : ", ") + name + " -1";
  };
  step("Prune(0)", OnEngineThread([&] { return engine.Prune(0); }));
  step("Prune(1)", OnEngineThread([&] { return engine.Prune(1); }));
  step("Update", OnEngineThread([&] { return engine.Update(); }));
  return failed;
}

// A job that made no run leaves the status word BACKUP_IDLE, which the
// service waits for, but only while it still says the service's
// BACKUP_LAUNCHING: a custom run that ended meanwhile keeps its outcome.
void IdleIfLaunching(const WorkerEngine& engine) {
  if (engine.GetBackupStatus() == BACKUP_LAUNCHING) engine.SetBackupStatus(BACKUP_IDLE);
}

int ScheduledJob(const WorkerEngine& engine, int32_t method, std::u16string_view time_value,
                 Outcome& outcome) {
  const RunTargets targets = ReadRunTargets();
  const int32_t result = OnEngineThread([&] { return engine.DoBackup(method, u""); });
  if (result != 0) {
    outcome.SayWithLog("failed (DoBackup " + std::to_string(result) + ")");
    return ExitCodeOf(result);
  }
  if (!targets.configured()) {
    IdleIfLaunching(engine);
    outcome.Say("no run made, nothing to back up: " +
                platform::ToUtf8(DescribeRunTargets(targets)));
    return kExitSuccess;
  }
  // The run left the status word as it finished; the times are recorded
  // only for a run that was made.
  std::string text = "done, a recovery point was made";
  if (!time_value.empty()) {
    if (const uint32_t error = RecordTime(time_value); error != platform::ERROR_SUCCESS) {
      text += "; " + platform::ToUtf8(time_value) + " could not be recorded (error " +
              std::to_string(error) + ")";
    }
  }
  if (const std::string failed = Retention(engine); !failed.empty()) {
    outcome.SayWithLog(text + "; retention failed (" + failed + ")");
  } else {
    outcome.Say(text + ", retention applied");
  }
  return kExitSuccess;
}

int PruneJob(const WorkerEngine& engine, Outcome& outcome) {
  if (const std::string failed = Retention(engine); !failed.empty()) {
    outcome.SayWithLog("failed (" + failed + ")");
    return kExitFailed;
  }
  IdleIfLaunching(engine);
  outcome.Say("done");
  return kExitSuccess;
}

int CustomJob(const WorkerEngine& engine, const std::string& name, Outcome& outcome) {
  const std::u16string folder = platform::FromUtf8(name);
  const RunTargets targets = ReadRunTargets();
  const int32_t result =
      OnEngineThread([&] { return engine.DoBackup(METHOD_CUSTOM, folder.c_str()); });
  if (result != 0) {
    outcome.SayWithLog("failed (DoBackup " + std::to_string(result) + ")");
    return ExitCodeOf(result);
  }
  if (!targets.configured()) {
    outcome.Say("no run made, nothing to back up: " +
                platform::ToUtf8(DescribeRunTargets(targets)));
    return kExitSuccess;
  }
  outcome.Say("done");
  return kExitSuccess;
}

bool QuietByEnvironment() {
  const std::optional<std::u16string> value = platform::GetEnvironmentVariable(kQuietVariable);
  return value && !value->empty() && *value != u"0";
}

int UsageError(std::ostream& err, const std::string& complaint) {
  err << "QVNBackup: " << complaint << "\n" << kUsage;
  return kExitUsage;
}

}  // namespace

int ExitCodeOf(int32_t result) {
  if (result == 0) return kExitSuccess;
  return result == -2 ? kExitImageNotWritten : kExitFailed;
}

int RunWorker(const std::vector<std::string>& all_args, const WorkerEngine& engine,
              std::ostream& out, std::ostream& err) {
  bool quiet = QuietByEnvironment();
  std::vector<std::string> args;
  for (const std::string& arg : all_args) {
    if (args.empty() && (arg == "--help" || arg == "-h")) {
      out << kUsage;
      return kExitSuccess;
    }
    if (args.empty() && arg == "--quiet") {
      quiet = true;
    } else if (args.empty() && arg.size() > 1 && arg[0] == '-') {
      return UsageError(err, "unknown option: " + arg);
    } else {
      args.push_back(arg);
    }
  }
  if (args.empty()) return UsageError(err, "no job given");
  const std::string& job = args[0];
  const bool scheduled = job == "realtime" || job == "daily" || job == "weekly" || job == "prune";
  if (scheduled && args.size() != 1) return UsageError(err, job + " takes no arguments");
  if (job == "custom" && args.size() < 2) {
    return UsageError(err, "custom needs the recovery point folder's name");
  }
  if (job == "realtime" || job == "daily" || job == "weekly") {
    Outcome outcome(err, quiet, job);
    if (job == "realtime") return ScheduledJob(engine, METHOD_INCREMENTAL, {}, outcome);
    if (job == "daily")
      return ScheduledJob(engine, METHOD_CUMULATIVE, kLastIncrFullTimeValue, outcome);
    return ScheduledJob(engine, METHOD_DIFFERENTIAL, kLastFullTimeValue, outcome);
  }
  if (job == "prune") {
    Outcome outcome(err, quiet, job);
    return PruneJob(engine, outcome);
  }
  if (job == "custom") {
    // The name comes as one quoted argument; words split by a launcher that
    // dropped the quotes are joined again.
    std::string name = args[1];
    for (size_t i = 2; i < args.size(); ++i) name += " " + args[i];
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    Outcome outcome(err, quiet, "custom \"" + name + "\"");
    return CustomJob(engine, name, outcome);
  }
  return UsageError(err, "unknown job: " + job);
}

}  // namespace qvn::worker
