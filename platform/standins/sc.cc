// sc: the stand-in of the system's service control command, over the host's
// service records (platform/services.h). Every command line it receives is
// appended to <host root>/commands.log first. Understood:
//
//   sc create NAME binPath= CMD [start= boot|system|auto|demand|disabled]
//             [type= own|share] [DisplayName= TEXT]
//   sc start NAME | sc stop NAME | sc delete NAME | sc query NAME
//   sc description NAME TEXT | sc qdescription NAME
//
// Prints "[SC] <Call> SUCCESS" or "[SC] <Call> FAILED <error>:" as the system's
// command does and exits with 0, or 1 on failure (an exit status holds 8 bits,
// too few for the error numbers; the printed line carries it). "sc /?" (or
// --help) prints the usage; a command line it does not understand gives the
// usage on standard error and exit code 2 (platform/usage.h).
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/services.h"
#include "platform/standins/command_log.h"
#include "platform/text.h"
#include "platform/usage.h"

namespace {

using platform::GetLastError;

// Reads the error number that the failed platform call left behind, so it has to run before
// another platform call can replace it. Callers return its result directly, which makes 1 the exit
// status.
int Failed(const char* call) {
  const uint32_t error = GetLastError();
  std::printf("[SC] %s FAILED %u:\n", call, error);
  return 1;
}

int Succeeded(const char* call) {
  std::printf("[SC] %s SUCCESS\n", call);
  return 0;
}

constexpr const char* kUsage =
    "usage: sc create NAME binPath= CMD [start= boot|system|auto|demand|disabled]\n"
    "                 [type= own|share] [DisplayName= TEXT]\n"
    "       sc start NAME | sc stop NAME | sc delete NAME | sc query NAME\n"
    "       sc description NAME TEXT | sc qdescription NAME\n"
    "  the host's service records (qvnhost service does the same for Quorvane)\n";

void PrintStatus(const std::string& name, const platform::SERVICE_STATUS& s) {
  std::printf("\nSERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x\n", s.dwServiceType);
  std::printf("        STATE              : %u  %s\n", s.dwCurrentState,
              platform::ServiceStateName(s.dwCurrentState));
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
}

int Create(const platform::ScHandle& manager, const std::string& name,
           const std::vector<std::string>& options) {
  std::string binary;
  std::string display;
  uint32_t start_type = platform::SERVICE_DEMAND_START;
  uint32_t type = platform::SERVICE_WIN32_OWN_PROCESS;
  // Options are "word=" followed by the value as the next argument.
  for (size_t i = 0; i + 1 < options.size(); i += 2) {
    const std::u16string option = platform::ToLower(platform::FromUtf8(options[i]));
    const std::string& value = options[i + 1];
    if (option == u"binpath=") {
      binary = value;
    } else if (option == u"displayname=") {
      display = value;
    } else if (option == u"start=") {
      if (value == "boot") start_type = platform::SERVICE_BOOT_START;
      else if (value == "system") start_type = platform::SERVICE_SYSTEM_START;
      else if (value == "auto") start_type = platform::SERVICE_AUTO_START;
      else if (value == "demand") start_type = platform::SERVICE_DEMAND_START;
      else if (value == "disabled") start_type = platform::SERVICE_DISABLED;
      else
        return platform::UsageError(kUsage, "sc: unknown start= " + value);
    } else if (option == u"type=") {
      type = value == "share" ? platform::SERVICE_WIN32_SHARE_PROCESS
                              : platform::SERVICE_WIN32_OWN_PROCESS;
    }
  }
  if (binary.empty()) return platform::UsageError(kUsage, "sc: create needs binPath= CMD");
  platform::ScHandle service = platform::CreateService(
      manager, platform::FromUtf8(name), platform::FromUtf8(display), platform::SERVICE_ALL_ACCESS,
      type, start_type, platform::SERVICE_ERROR_NORMAL, platform::FromUtf8(binary));
  return service ? Succeeded("CreateService") : Failed("CreateService");
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("sc", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  if (argc < 3) return platform::UsageError(kUsage);
  const std::string command = platform::ToUtf8(platform::ToLower(platform::FromUtf8(argv[1])));
  const std::string name = argv[2];
  const bool known = command == "create" || command == "start" || command == "stop" ||
                     command == "delete" || command == "query" || command == "description" ||
                     command == "qdescription";
  if (!known) return platform::UsageError(kUsage, "sc: unknown command " + command);
  if (command == "description" && argc != 4) {
    return platform::UsageError(kUsage, "sc: description takes a service name and a text");
  }
  if (command != "create" && command != "description" && argc != 3) {
    return platform::UsageError(kUsage, "sc: " + command + " takes one service name");
  }
  platform::ScHandle manager = platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  if (!manager) return Failed("OpenSCManager");
  if (command == "create") {
    return Create(manager, name, std::vector<std::string>(argv + 3, argv + argc));
  }
  platform::ScHandle service =
      platform::OpenService(manager, platform::FromUtf8(name), platform::SERVICE_ALL_ACCESS);
  if (!service) return Failed("OpenService");
  platform::SERVICE_STATUS status;
  if (command == "start") {
    if (!platform::StartService(service)) return Failed("StartService");
    platform::QueryServiceStatus(service, &status);
    PrintStatus(name, status);
    return 0;
  }
  if (command == "stop") {
    if (!platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status)) {
      return Failed("ControlService");
    }
    PrintStatus(name, status);
    return 0;
  }
  if (command == "delete") {
    return platform::DeleteService(service) ? Succeeded("DeleteService") : Failed("DeleteService");
  }
  if (command == "description") {
    return platform::ChangeServiceConfig2(service, platform::SERVICE_CONFIG_DESCRIPTION,
                                          platform::FromUtf8(argv[3]))
               ? Succeeded("ChangeServiceConfig2")
               : Failed("ChangeServiceConfig2");
  }
  if (command == "qdescription") {
    std::optional<platform::ServiceRecord> record =
        platform::FindServiceRecord(platform::FromUtf8(name));
    if (!record) return Failed("QueryServiceConfig2");
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: %s\nDESCRIPTION:  %s\n",
                name.c_str(), platform::ToUtf8(record->description).c_str());
    return 0;
  }
  if (command == "query") {
    if (!platform::QueryServiceStatus(service, &status)) return Failed("QueryServiceStatus");
    PrintStatus(name, status);
    return 0;
  }
  return platform::UsageError(kUsage);
}
