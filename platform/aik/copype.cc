// copype.cmd ARCH DEST: the kit's Windows PE working folder maker. DEST (a
// Windows-form path) must not exist; ARCH is x86 or amd64. It creates
//
//   DEST\winpe.wim      a WIM of a minimal Windows PE tree, image 1 named
//                       "Microsoft Windows PE (x86)" (wimlib-imagex capture):
//                       Windows\System32\startnet.cmd ("wpeinit") and an empty
//                       Windows\System32\config
//   DEST\etfsboot.com   the CD's El Torito no-emulation boot image
//   DEST\mount          empty, where imagex mounts winpe.wim
//   DEST\ISO\sources    empty, where boot.wim goes
//   DEST\ISO\boot       a text file saying what the CD is
//
// Exits with 0, 2 for a wrong command line (the usage on standard error), 1
// when DEST exists or a step fails (then nothing of DEST is left); "/?" or
// --help prints the usage. See doc/aik.md.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/aik/kit.h"
#include "platform/host.h"
#include "platform/standins/command_log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "copype.cmd";

// 2048 bytes, one CD sector, loaded at 0000:7C00 by the firmware: cli; hlt;
// jmp back to the hlt. The CD starts nothing of its own before Windows PE's
// loader is put here; a machine booted from it stops quietly.
std::string BootImage() {
  std::string image(2048, '\0');
  const unsigned char code[] = {0xFA, 0xF4, 0xEB, 0xFD};
  for (size_t i = 0; i < sizeof(code); ++i) image[i] = static_cast<char>(code[i]);
  return image;
}

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "%s: cannot write %s\n", kProgram, path.c_str());
  return static_cast<bool>(out);
}

// A fresh folder for the tree to capture: in the host's temporary folder, else /tmp.
std::string MakeTempFolder() {
  std::string base = "/tmp";
  if (auto temp = platform::ToLinuxPath(platform::MachineFact("TempFolder"));
      temp && fs::is_directory(*temp)) {
    base = *temp;
  }
  std::string pattern = base + "/copype-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool Build(const fs::path& dest, const std::string& image_name) {
  std::error_code ec;
  for (const char* sub : {"mount", "ISO/sources", "ISO/boot"}) {
    if (!fs::create_directories(dest / sub, ec) && ec) {
      std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, (dest / sub).c_str(),
                   ec.message().c_str());
      return false;
    }
  }
  if (!WriteFile(
          dest / "ISO/boot/readme.txt",
          "Quorvane recovery CD.\r\n"
          "It starts " +
              image_name +
              " (sources\\boot.wim), which runs the Quorvane\r\n"
              "recovery client to restore this computer's disks from their backup images.\r\n")) {
    return false;
  }
  if (!WriteFile(dest / "etfsboot.com", BootImage())) return false;

  const std::string tree = MakeTempFolder();
  if (tree.empty()) {
    std::fprintf(stderr, "%s: cannot create a temporary folder\n", kProgram);
    return false;
  }
  const fs::path system32 = fs::path(tree) / "Windows/System32";
  bool ok = fs::create_directories(system32 / "config", ec) &&
            WriteFile(system32 / "startnet.cmd", "wpeinit\r\n") &&
            aik::RunLinuxTool(kProgram, {"wimlib-imagex", "capture", tree,
                                         (dest / "winpe.wim").string(), image_name});
  fs::remove_all(tree, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine(kProgram, argc, argv);
  static constexpr const char* kUsageText = "usage: copype.cmd <x86 | amd64> <destination>\n";
  if (argc == 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsageText);
  }
  if (argc != 3) return platform::UsageError(kUsageText);
  const std::string arch = argv[1];
  std::string image_name;
  if (aik::SameWord(arch, "x86")) {
    image_name = "Microsoft Windows PE (x86)";
  } else if (aik::SameWord(arch, "amd64")) {
    image_name = "Microsoft Windows PE (x64)";
  } else {
    return platform::UsageError(kUsageText, std::string(kProgram) + ": unknown architecture \"" +
                                                argv[1] + "\" (x86 or amd64)");
  }
  const auto dest = aik::LinuxPathOf(kProgram, argv[2]);
  if (!dest) return aik::kFailed;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*dest, ec))) {
    std::fprintf(stderr, "%s: the destination \"%s\" already exists\n", kProgram, argv[2]);
    return aik::kFailed;
  }
  if (!Build(*dest, image_name)) {
    fs::remove_all(*dest, ec);
    return aik::kFailed;
  }
  std::printf("Windows PE working folder created in %s\n", argv[2]);
  return aik::kSucceeded;
}
