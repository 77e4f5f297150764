// oscdimg [options] SRC ISO: the kit's CD image maker, over xorriso's mkisofs
// emulation. Writes an ISO 9660 image of the folder SRC, with Joliet names,
// to the file ISO (replaced when it exists). Options (without regard to case):
//
//   -n          long names: ISO 9660 names of up to 31 characters and Joliet
//               names of up to 103 (without it ISO 9660 names are 8.3)
//   -bFILE      El Torito no-emulation boot from FILE (loaded whole, in
//               512-byte sectors); FILE is put into the image as
//               \boot\etfsboot.com (over a file of that name in SRC), since
//               the boot record must point at a file of the image
//   -lLABEL     the volume label
//   -m, -o      accepted; the image has no size limit and xorriso stores
//               every file once anyway
//
// Exits with 0, 2 for a wrong command line (the usage on standard error), 1
// with xorriso's message when it fails; "/?" or --help prints the usage. See
// doc/aik.md.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/aik/kit.h"
#include "platform/standins/command_log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "oscdimg";
constexpr const char* kBootPathInImage = "boot/etfsboot.com";

constexpr const char* kUsageText =
    "usage: oscdimg [-n] [-m] [-o] [-b<boot file>] [-l<label>] <source> <target>\n";

int Usage() { return platform::UsageError(kUsageText); }

// A -graft-points path: '=' and '\' would be read as the separator and an escape.
std::string GraftEscaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine(kProgram, argc, argv);
  if (argc == 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsageText);
  }
  bool long_names = false;
  std::string boot_file, label;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    const char option = static_cast<char>(a[1] | 0x20);
    if (option == 'n' && a.size() == 2) {
      long_names = true;
    } else if ((option == 'm' || option == 'o') && a.size() == 2) {
    } else if (option == 'b' && a.size() > 2) {
      boot_file = a.substr(2);
    } else if (option == 'l' && a.size() > 2) {
      label = a.substr(2);
    } else {
      return Usage();
    }
  }
  if (positional.size() != 2) return Usage();
  const auto source = aik::LinuxPathOf(kProgram, positional[0]);
  const auto target = aik::LinuxPathOf(kProgram, positional[1]);
  if (!source || !target) return aik::kFailed;
  std::error_code ec;
  if (!fs::is_directory(*source, ec)) {
    std::fprintf(stderr, "%s: the source \"%s\" is no folder\n", kProgram, positional[0].c_str());
    return aik::kFailed;
  }
  std::optional<std::string> boot;
  if (!boot_file.empty()) {
    boot = aik::LinuxPathOf(kProgram, boot_file);
    if (!boot) return aik::kFailed;
    if (!fs::is_regular_file(*boot, ec) || fs::file_size(*boot, ec) == 0) {
      std::fprintf(stderr, "%s: cannot read the boot file \"%s\"\n", kProgram, boot_file.c_str());
      return aik::kFailed;
    }
  }
  if (fs::is_directory(*target, ec)) {
    std::fprintf(stderr, "%s: the target \"%s\" is a folder\n", kProgram, positional[1].c_str());
    return aik::kFailed;
  }
  fs::remove(*target, ec);

  std::vector<std::string> cmd = {"xorriso", "-as", "mkisofs", "-iso-level", "3", "-J"};
  if (long_names) {
    cmd.insert(cmd.end(), {"-l", "-joliet-long"});
  }
  if (!label.empty()) cmd.insert(cmd.end(), {"-V", label});
  cmd.push_back("-graft-points");
  if (boot) {
    const auto sectors = (fs::file_size(*boot, ec) + 511) / 512;
    cmd.insert(cmd.end(), {"-b", kBootPathInImage, "-no-emul-boot", "-boot-load-size",
                           std::to_string(sectors > 0xFFFF ? 0xFFFF : sectors),
                           // The catalog is for the firmware, not a file to show.
                           "-hide", "boot.catalog", "-hide-joliet", "boot.catalog"});
  }
  cmd.insert(cmd.end(), {"-o", *target, "/=" + GraftEscaped(*source)});
  if (boot) cmd.push_back(std::string(kBootPathInImage) + "=" + GraftEscaped(*boot));
  if (!aik::RunLinuxTool(kProgram, cmd)) {
    fs::remove(*target, ec);
    return aik::kFailed;
  }
  std::printf("Done: %s written.\n", positional[1].c_str());
  return aik::kSucceeded;
}
