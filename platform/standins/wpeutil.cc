// wpeutil: the stand-in of Windows PE's utility. Every command line it
// receives is appended to <host root>/commands.log first; that line is how
// the host learns of a reboot ("wpeutil reboot"): nothing restarts here, and
// `qvnhost pe start` reports it and ends the programs of the start script as
// a restart would (doc/host.md, "Windows PE").
//
//   wpeutil reboot | shutdown          recorded
//   wpeutil initializenetwork | ...    recorded (any other of its commands)
//
// Exits with 0; 2 with the usage on standard error without a command.
// "wpeutil /?" (or --help) prints the usage (platform/usage.h).
#include <cstdio>
#include <string>

#include "platform/standins/command_log.h"
#include "platform/text.h"
#include "platform/usage.h"

namespace {

constexpr const char* kUsage =
    "Windows PE utility (stand-in)\n\n"
    "  wpeutil reboot | shutdown   recorded in commands.log; the host reports it\n"
    "  wpeutil COMMAND             any other command: recorded only\n";

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("wpeutil", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  if (argc < 2) return platform::UsageError(kUsage);
  const std::u16string verb = platform::FromUtf8(argv[1]);
  if (platform::EqualsIgnoreCase(verb, u"reboot")) {
    std::printf("The computer restarts.\n");
  } else if (platform::EqualsIgnoreCase(verb, u"shutdown")) {
    std::printf("The computer shuts down.\n");
  }
  return 0;
}
