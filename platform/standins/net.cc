// net: the stand-in of the system's network and service command. Every
// command line it receives is appended to <host root>/commands.log first.
// Understood:
//
//   net stop NAME | net start NAME   recorded only; the shadow-copy service
//                                    has no process of its own here, so
//                                    there is nothing to stop or start
//   net use X: /delete               cancels the host's connection of X:
//   net use \\server\share /delete   (network.h WNetCancelConnection2)
//
// Exits with 0, 1 with the system's message for what it cannot do, 2 with the
// usage on standard error for a command line it does not understand; "net
// /?" (or --help) prints the usage (platform/usage.h).
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/host.h"
#include "platform/network.h"
#include "platform/standins/command_log.h"
#include "platform/text.h"
#include "platform/usage.h"

namespace {

constexpr const char* kUsage =
    "The syntax of this command is:\n\n"
    "NET [ START | STOP | USE ]\n\n"
    "  net stop NAME | net start NAME      (recorded only)\n"
    "  net use X: /delete | net use \\\\server\\share /delete\n";

bool Same(const std::string& a, const char* b) {
  return platform::EqualsIgnoreCase(platform::FromUtf8(a), platform::FromUtf8(b));
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("net", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  if (argc < 2) return platform::UsageError(kUsage);
  const std::string verb = argv[1];
  if ((Same(verb, "stop") || Same(verb, "start")) && argc >= 3) {
    std::printf("The %s service was %s successfully.\n", argv[2],
                Same(verb, "stop") ? "stopped" : "started");
    return 0;
  }
  if (Same(verb, "use") && argc >= 4 && Same(argv[3], "/delete")) {
    const uint32_t error = platform::WNetCancelConnection2(platform::FromUtf8(argv[2]), 0, true);
    if (error != 0) {
      std::printf("System error %u has occurred.\n", error);
      return 1;
    }
    std::printf("%s was deleted successfully.\n", argv[2]);
    return 0;
  }
  return platform::UsageError(kUsage);
}
