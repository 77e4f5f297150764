// The backup worker's jobs (worker.h).
#include "worker/worker.h"

#include <ostream>

#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qvn::worker {
namespace {

// Writes a REG_DWORD of the settings key with the present time (32-bit
// seconds since 1970).
bool RecordTime(std::u16string_view name) {
  platform::RegKey key;
  if (CreateSettingsKey(platform::KEY_SET_VALUE, &key) != platform::ERROR_SUCCESS) return false;
  return WriteSettingsDword(key, name, static_cast<uint32_t>(platform::UnixTime())) ==
         platform::ERROR_SUCCESS;
}

int ScheduledRun(const WorkerEngine& engine, int32_t method, std::u16string_view time_value,
                 std::ostream& err) {
  const int32_t result = engine.DoBackup(method, u"");
  if (result == 0) {
    // A run leaves BACKUP_IDLE by itself; a run that found nothing configured
    // leaves the status alone, and the service needs IDLE to count the job done.
    engine.SetBackupStatus(BACKUP_IDLE);
    if (!time_value.empty() && !RecordTime(time_value)) {
      err << "QVNBackup: the job ran, but its time could not be recorded in the settings key\n";
    }
  }
  return ExitCodeOf(result);
}

}  // namespace

int ExitCodeOf(int32_t result) {
  if (result == 0) return kExitSuccess;
  return result == -2 ? kExitImageNotWritten : kExitFailed;
}

int RunWorker(const std::vector<std::string>& args, const WorkerEngine& engine, std::ostream& err) {
  if (args.empty()) {
    err << "usage: QVNBackup realtime|daily|weekly|prune|custom \"<name>\"\n";
    return kExitUsage;
  }
  const std::string& job = args[0];
  if (job == "realtime" && args.size() == 1) {
    return ScheduledRun(engine, METHOD_INCREMENTAL, {}, err);
  }
  if (job == "daily" && args.size() == 1) {
    return ScheduledRun(engine, METHOD_CUMULATIVE, kLastIncrFullTimeValue, err);
  }
  if (job == "weekly" && args.size() == 1) {
    return ScheduledRun(engine, METHOD_DIFFERENTIAL, kLastFullTimeValue, err);
  }
  if (job == "prune" && args.size() == 1) {
    // Old recovery points by age, then by the free space left, then the images
    // waiting for merging or re-parenting. A job that makes no run leaves the
    // status IDLE itself, so the service counts it done.
    if (engine.Prune(0) == -1 || engine.Prune(1) == -1 || engine.Update() == -1) {
      err << "QVNBackup: the prune job failed (see the engine's log)\n";
      return kExitFailed;
    }
    engine.SetBackupStatus(BACKUP_IDLE);
    return kExitSuccess;
  }
  if (job == "custom" && args.size() >= 2) {
    // The name comes as one quoted argument; words split by a launcher that
    // dropped the quotes are joined again.
    std::string name = args[1];
    for (size_t i = 2; i < args.size(); ++i) name += " " + args[i];
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    const std::u16string folder = platform::FromUtf8(name);
    return ExitCodeOf(engine.DoBackup(METHOD_CUSTOM, folder.c_str()));
  }
  err << "QVNBackup: unknown job: " << job << "\n";
  return kExitUsage;
}

}  // namespace qvn::worker
