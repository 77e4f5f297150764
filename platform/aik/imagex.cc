// imagex: the kit's WIM tool, over wimlib's FUSE mounts. Understood (option
// words without regard to case; paths in Windows form):
//
//   imagex /mountrw WIM INDEX DIR   wimlib-imagex mountrw WIM INDEX DIR
//                                   (image INDEX of WIM, read-write, on DIR)
//   imagex /unmount [/commit] DIR   wimlib-imagex unmount DIR [--commit]
//                                   (/commit writes the changes into the WIM)
//
// Exits with 0, 2 for a wrong command line (the usage on standard error), 1
// with wimlib's message when the tool fails; "/?" or --help prints the usage.
// See doc/aik.md.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/aik/kit.h"
#include "platform/standins/command_log.h"

namespace {

constexpr const char* kProgram = "imagex";

constexpr const char* kUsageText =
    "usage: imagex /mountrw <image file> <image number> <mount path>\n"
    "       imagex /unmount [/commit] <mount path>\n";

int Usage() { return platform::UsageError(kUsageText); }

bool IsNumber(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(text) > 0;
}

int MountReadWrite(const std::vector<std::string>& args) {
  if (args.size() != 3 || !IsNumber(args[1])) return Usage();
  const auto wim = aik::LinuxPathOf(kProgram, args[0]);
  const auto dir = aik::LinuxPathOf(kProgram, args[2]);
  if (!wim || !dir) return aik::kFailed;
  if (!aik::RunLinuxTool(kProgram, {"wimlib-imagex", "mountrw", *wim, args[1], *dir})) {
    return aik::kFailed;
  }
  std::printf("Mounted %s image %s on %s.\n", args[0].c_str(), args[1].c_str(), args[2].c_str());
  return aik::kSucceeded;
}

int Unmount(const std::vector<std::string>& args) {
  bool commit = false;
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (aik::SameWord(a, "/commit")) {
      commit = true;
    } else if (!a.empty() && a[0] == '/') {
      return Usage();
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 1) return Usage();
  const auto dir = aik::LinuxPathOf(kProgram, paths[0]);
  if (!dir) return aik::kFailed;
  std::vector<std::string> argv = {"wimlib-imagex", "unmount", *dir};
  if (commit) argv.push_back("--commit");
  if (!aik::RunLinuxTool(kProgram, argv)) return aik::kFailed;
  std::printf("Unmounted %s%s.\n", paths[0].c_str(), commit ? ", changes committed" : "");
  return aik::kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine(kProgram, argc, argv);
  if (argc == 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsageText);
  }
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (aik::SameWord(verb, "/mountrw")) return MountReadWrite(args);
  if (aik::SameWord(verb, "/unmount")) return Unmount(args);
  return Usage();
}
