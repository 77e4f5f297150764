// qvntest_fake_worker: stands in for the backup worker in the service tests
// (installed into a test host's program folder as "QVNBackup"). It loads
// libQVNDll.so, records how it was started and behaves as the control file
// "<host root>/fake_worker.ctl" says, one "key=value" a line; "<job>.key"
// (job the first argument: weekly, daily, realtime, prune, custom) wins over
// "key":
//
//   running_status=N  status word set at start (none when missing)
//   hold=1            then wait until "<host root>/fake_worker.release" exists
//                     or the exit event is signalled
//   status=N          status word set at the end (default 1; 2 for custom)
//   exit=N            exit code (default 0)
//
// "<host root>/fake_worker.log" gets "start<TAB>pid<TAB>arg1<TAB>arg2..." and
// "quiet<TAB>pid<TAB>value of QVN_WORKER_QUIET" ("-" when unset) at start and
// "end<TAB>pid<TAB>released|exit-event|done" at the end.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "engine/exports.h"
#include "platform/host.h"
#include "platform/objects.h"
#include "platform/processes.h"

namespace {

std::map<std::string, std::string> ReadControl() {
  std::map<std::string, std::string> values;
  std::ifstream in(platform::HostPath("fake_worker.ctl"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

void Record(const std::string& line) {
  std::ofstream log(platform::HostPath("fake_worker.log"), std::ios::app | std::ios::binary);
  log << line << "\n";
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

int main(int argc, char** argv) {
  const std::string job = argc > 1 ? argv[1] : "";
  const std::map<std::string, std::string> control = ReadControl();
  auto value = [&](const std::string& key) -> const std::string* {
    for (const std::string& name : {job + "." + key, key}) {
      auto it = control.find(name);
      if (it != control.end()) return &it->second;
    }
    return nullptr;
  };
  const std::string pid = std::to_string(platform::GetCurrentProcessId());
  std::string start = "start\t" + pid;
  for (int i = 1; i < argc; ++i) start += std::string("\t") + argv[i];
  Record(start);
  const char* quiet = std::getenv("QVN_WORKER_QUIET");
  Record("quiet\t" + pid + "\t" + (quiet != nullptr ? quiet : "-"));

  if (const std::string* s = value("running_status")) SetBackupStatus(std::atoi(s->c_str()));
  std::string reason = "done";
  if (const std::string* hold = value("hold"); hold != nullptr && *hold == "1") {
    platform::Event exit_event = platform::CreateEvent(true, false, u"$$QVNEXITEVENT$");
    const std::string release = platform::HostPath("fake_worker.release");
    for (;;) {
      if (Exists(release)) {
        reason = "released";
        break;
      }
      // A real-time wait of 10 ms on the exit event is also the poll's pause.
      if (platform::WaitForSingleObject(exit_event, 10) == platform::WAIT_OBJECT_0) {
        reason = "exit-event";
        break;
      }
    }
  }
  const std::string* status = value("status");
  SetBackupStatus(status != nullptr ? std::atoi(status->c_str()) : job == "custom" ? 2 : 1);
  Record("end\t" + pid + "\t" + reason);
  const std::string* code = value("exit");
  return code != nullptr ? std::atoi(code->c_str()) : 0;
}
