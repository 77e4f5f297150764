// What the programs of the stand-in Windows AIK kit (copype.cmd, imagex,
// oscdimg) share: Windows-form path arguments made Linux paths, the Linux
// tool run without a shell, its message passed on when it fails. See doc/aik.md.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "platform/volume_tools.h"

namespace aik {

// Exit codes of the kit's programs: usage errors as in every program of the
// system (platform/usage.h).
inline constexpr int kSucceeded = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = platform::kExitUsage;

// Option words compare without regard to case ("/MountRW", "/COMMIT").
inline bool SameWord(const std::string& a, const char* b) {
  return platform::EqualsIgnoreCase(platform::FromUtf8(a), platform::FromUtf8(b));
}

// The Linux path of a Windows-form argument (a relative one against the
// current directory the launcher handed down); nullopt, with a message
// printed, when the host has nothing of that name.
inline std::optional<std::string> LinuxPathOf(const char* program, const std::string& path) {
  auto linux_path = platform::ToLinuxPath(platform::FromUtf8(path));
  if (!linux_path) {
    std::fprintf(stderr, "%s: cannot find the path \"%s\" (error %u)\n", program, path.c_str(),
                 platform::GetLastError());
  }
  return linux_path;
}

// Runs |argv| and waits; on failure prints the tool's own output. True when
// it exited with 0.
inline bool RunLinuxTool(const char* program, const std::vector<std::string>& argv) {
  std::string output;
  const int status = platform::RunTool(argv, &output);
  if (status == 0) return true;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  std::fprintf(stderr, "%s: %s failed (exit %d)\n%s\n", program, argv[0].c_str(), status,
               output.c_str());
  return false;
}

}  // namespace aik
