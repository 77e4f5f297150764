#include "tools/qvnhost_service.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "engine/settings_key.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_args.h"

namespace {

constexpr const char* kUsage =
    "usage: qvnhost service install | start | stop | status | remove\n"
    "  the backup service \"Quorvane\" (QVNsvr of the program folder) in the host's\n"
    "  service records: install registers it for automatic start; start and stop\n"
    "  wait until it runs or has stopped (running backup workers end by themselves);\n"
    "  status shows its state, process, log and the last weekly and daily jobs.\n"
    "  Its own log is <host>/services/Quorvane.log.\n";

// The service's name (QVNsvr's kServiceName) and its program.
constexpr std::u16string_view kName = u"Quorvane";
constexpr std::u16string_view kProgram = u"QVNsvr";
// How long start and stop wait, and how often they look.
constexpr int kStartWaitMs = 30000;
constexpr int kStopWaitMs = 60000;
constexpr uint32_t kPollMs = 100;

std::string ServiceLog() { return platform::HostRoot() + "/services/Quorvane.log"; }

int Failed(const std::string& what, uint32_t error) {
  std::fprintf(stderr, "qvnhost service: %s (error %u)\n", what.c_str(), error);
  return 1;
}

// The service's record opened, or a line saying why not.
platform::ScHandle Open(const platform::ScHandle& manager) {
  platform::ScHandle service = platform::OpenService(manager, kName, platform::SERVICE_ALL_ACCESS);
  if (!service) {
    const uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_SERVICE_DOES_NOT_EXIST) {
      std::fprintf(stderr,
                   "qvnhost service: Quorvane is not installed (qvnhost service install)\n");
    } else {
      Failed("cannot open the service Quorvane", error);
    }
  }
  return service;
}

uint32_t State(const platform::ScHandle& service, uint32_t* exit_code = nullptr) {
  platform::SERVICE_STATUS status;
  if (!platform::QueryServiceStatus(service, &status)) return 0;
  if (exit_code != nullptr) *exit_code = status.dwWin32ExitCode;
  return status.dwCurrentState;
}

// Polls until the service reports |state| or |patience_ms| have passed.
bool WaitForState(const platform::ScHandle& service, uint32_t state, int patience_ms,
                  uint32_t give_up_on = 0) {
  for (int waited = 0;; waited += static_cast<int>(kPollMs)) {
    const uint32_t now = State(service);
    if (now == state) return true;
    if ((give_up_on != 0 && now == give_up_on) || waited >= patience_ms) return false;
    platform::Sleep(kPollMs);
  }
}

uint32_t Pid() {
  const std::optional<platform::ServiceRecord> record = platform::FindServiceRecord(kName);
  return record ? record->pid : 0;
}

std::string TimeText(uint32_t seconds) {
  if (seconds == 0) return "never";
  std::tm local{};
  if (!platform::LocalTime(seconds, &local)) return std::to_string(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

int Install(const platform::ScHandle& manager) {
  if (platform::FindProgram(kProgram).empty()) {
    std::fprintf(stderr,
                 "qvnhost service: QVNsvr is not in the host's program folder (qvnhost init "
                 "--programs DIR puts it there)\n");
    return 1;
  }
  const std::u16string binary = u"\"" + platform::GetProgramFolder() + u"\\QVNsvr.exe\"";
  platform::ScHandle service = platform::CreateService(
      manager, kName, kName, platform::SERVICE_ALL_ACCESS, platform::SERVICE_WIN32_OWN_PROCESS,
      platform::SERVICE_AUTO_START, platform::SERVICE_ERROR_NORMAL, binary);
  if (!service) {
    const uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_SERVICE_EXISTS) {
      std::printf("service Quorvane is installed already\n");
      return 0;
    }
    return Failed("cannot install the service Quorvane", error);
  }
  std::printf("service Quorvane installed: %s, automatic start\n",
              platform::ToUtf8(binary).c_str());
  return 0;
}

int Start(const platform::ScHandle& service) {
  if (!platform::StartService(service)) {
    const uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_SERVICE_ALREADY_RUNNING) {
      std::printf("service Quorvane is running already, pid %u\n", Pid());
      return 0;
    }
    return Failed("cannot start the service Quorvane", error);
  }
  if (!WaitForState(service, platform::SERVICE_RUNNING, kStartWaitMs, platform::SERVICE_STOPPED)) {
    uint32_t exit_code = 0;
    const uint32_t state = State(service, &exit_code);
    std::fprintf(stderr, "qvnhost service: Quorvane is %s, exit code %u; see %s\n",
                 platform::ServiceStateName(state), exit_code, ServiceLog().c_str());
    return 1;
  }
  std::printf("service Quorvane running, pid %u\n", Pid());
  return 0;
}

int Stop(const platform::ScHandle& service) {
  platform::SERVICE_STATUS status;
  if (!platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status)) {
    const uint32_t error = platform::GetLastError();
    if (error == platform::ERROR_SERVICE_NOT_ACTIVE) {
      std::printf("service Quorvane is not running\n");
      return 0;
    }
    return Failed("cannot stop the service Quorvane", error);
  }
  if (!WaitForState(service, platform::SERVICE_STOPPED, kStopWaitMs)) {
    std::fprintf(stderr, "qvnhost service: Quorvane did not stop within %d s; see %s\n",
                 kStopWaitMs / 1000, ServiceLog().c_str());
    return 1;
  }
  std::printf("service Quorvane stopped\n");
  return 0;
}

int Status(const platform::ScHandle& service) {
  uint32_t exit_code = 0;
  const uint32_t state = State(service, &exit_code);
  const std::optional<platform::ServiceRecord> record = platform::FindServiceRecord(kName);
  std::printf("service Quorvane: %s", platform::ServiceStateName(state));
  if (state == platform::SERVICE_RUNNING && record) std::printf(", pid %u", record->pid);
  if (state == platform::SERVICE_STOPPED) std::printf(", exit code %u", exit_code);
  std::printf("\n");
  if (record) {
    std::printf("  program      %s\n", platform::ToUtf8(record->binary_path).c_str());
    std::printf("  start        %s\n",
                record->start_type == platform::SERVICE_AUTO_START ? "automatic" : "on demand");
  }
  std::printf("  its log      %s\n", ServiceLog().c_str());
  platform::RegKey key;
  qvn::ServiceValues values;
  if (qvn::OpenSettingsKey(platform::KEY_READ, &key) == platform::ERROR_SUCCESS) {
    values = qvn::ReadServiceValues(key);
  }
  std::printf("  last weekly  %s (LastFullTime)\n", TimeText(values.last_full_time).c_str());
  std::printf("  last daily   %s (LastIncrFullTime)\n",
              TimeText(values.last_incr_full_time).c_str());
  return 0;
}

int Remove(const platform::ScHandle& service) {
  const bool running = State(service) != platform::SERVICE_STOPPED;
  if (!platform::DeleteService(service)) {
    return Failed("cannot remove the service Quorvane", platform::GetLastError());
  }
  std::printf(running ? "service Quorvane marked for removal; it goes when it stops\n"
                      : "service Quorvane removed\n");
  return 0;
}

}  // namespace

int RunServiceCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  if (argc != 2) return platform::UsageError(kUsage);
  const std::string command = argv[1];
  if (command != "install" && command != "start" && command != "stop" && command != "status" &&
      command != "remove") {
    return platform::UsageError(kUsage, "qvnhost service: unknown command " + command);
  }
  platform::ScHandle manager =
      platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  if (!manager) return Failed("cannot open the service records", platform::GetLastError());
  if (command == "install") return Install(manager);
  platform::ScHandle service = Open(manager);
  if (!service) return 1;
  if (command == "start") return Start(service);
  if (command == "stop") return Stop(service);
  if (command == "status") return Status(service);
  return Remove(service);
}
