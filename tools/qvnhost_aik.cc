/*
 * Installs the kit that lies beside the running executable, passing its folder and the target
 * folder to the platform's installer. Wrong arguments end in the usage, a failed lookup or install
 * in exit code 1.
 */
#include "tools/qvnhost_aik.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/aik.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_args.h"

int RunAikCommand(int argc, char** argv) {
  static constexpr const char* kUsage =
      "usage: qvnhost aik install [FOLDER]\n"
      "  installs the stand-in Windows AIK (copype.cmd, imagex, oscdimg over wimlib and\n"
      "  xorriso) that the recovery CD build runs, in the Windows-form FOLDER\n";
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  // The count includes the word "aik", so 2 is "install" alone and 3 adds a folder.
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "install") != 0) {
    return platform::UsageError(kUsage);
  }
  const std::u16string folder =
      argc == 3 ? platform::FromUtf8(argv[2]) : std::u16string(platform::kDefaultAikToolsFolder);
  std::error_code ec;
  // The link names the running executable, so the working directory does not matter:
  // /opt/q/qvnhost gives /opt/q/aik.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "qvnhost: cannot tell where qvnhost is: %s\n", ec.message().c_str());
    return 1;
  }
  const std::string kit = (self.parent_path() / "aik").string();
  std::string error;
  if (!platform::InstallAikKit(folder, kit, &error)) {
    std::fprintf(stderr, "qvnhost: cannot install the kit: %s\n", error.c_str());
    return 1;
  }
  std::printf("kit installed in %s\n", platform::ToUtf8(folder).c_str());
  return 0;
}
