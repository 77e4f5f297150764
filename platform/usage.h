// The command-line convention every program of the system keeps (QVNBackup,
// QVNsvr, qvnhost, qvnfilterd and the stand-in programs): "--help" or "-h"
// (and "/?" for the stand-ins of Windows programs) prints the program's usage
// to standard output and exits 0; wrong arguments print one line naming what
// is wrong, then the usage, to standard error and exit kExitUsage. No program
// uses kExitUsage for anything else.
#pragma once

#include <cstdio>
#include <string_view>

namespace platform {

inline constexpr int kExitUsage = 2;

// True for "--help" and "-h", and with |windows_style| also for "/?".
[[nodiscard]] inline bool IsHelpArgument(std::string_view arg, bool windows_style = false) {
  return arg == "--help" || arg == "-h" || (windows_style && arg == "/?");
}

// Prints |usage| (lines ending in '\n') to standard output; returns 0.
inline int PrintHelp(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Prints |complaint| as a line of its own (unless empty), then |usage|, to
// standard error; returns kExitUsage.
inline int UsageError(std::string_view usage, std::string_view complaint = {}) {
  if (!complaint.empty()) {
    std::fwrite(complaint.data(), 1, complaint.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  std::fflush(stderr);
  return kExitUsage;
}

}  // namespace platform
