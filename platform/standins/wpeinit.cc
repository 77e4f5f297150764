// wpeinit: the stand-in of Windows PE's start-up program, the first line of
// the recovery CD's start script. Its command line is appended to
// <host root>/commands.log; there is nothing to initialise on the host (the
// PE profile is made by `qvnhost pe enter`). Exits with 0; "wpeinit /?" (or
// --help) prints the usage.
#include "platform/standins/command_log.h"
#include "platform/usage.h"

namespace {

constexpr const char* kUsage = "Windows PE start-up (stand-in): wpeinit, recorded only\n";

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("wpeinit", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  return 0;
}
