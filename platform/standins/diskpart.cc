// diskpart: the stand-in of the system's disk partitioning command. Every
// command line it receives is appended to <host root>/commands.log first.
// Understood: `diskpart /s SCRIPT`, or `diskpart` reading its commands from
// standard input (as `echo automount disable | diskpart` feeds it), with the
// lines
//
//   select disk N                     the disk the next lines act on
//   attributes disk clear readonly    the disk becomes writable
//   online disk                       the disk comes online (its volume is seen)
//   automount [enable|disable]        new volumes get letters of their own, or
//                                     not (the host fact "Automount"); alone it
//                                     says which
//   exit                              ends the commands
//
// acting on the disks the VHD attach library attached (platform/attach.h).
// Exits with 0; 1 after the system's message for the first line it cannot
// carry out (no script, no such disk, a command it does not know); 2 with the
// usage on standard error for another command line. "diskpart /?" (or
// --help) prints the usage (platform/usage.h).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/attach.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/standins/command_log.h"
#include "platform/text.h"
#include "platform/usage.h"

namespace {

constexpr const char* kUsage =
    "Microsoft DiskPart (stand-in)\n\n"
    "  diskpart /s SCRIPT   runs the script's lines: select disk N,\n"
    "                       attributes disk clear readonly, online disk,\n"
    "                       automount [enable|disable], exit\n"
    "  diskpart             the same lines from standard input\n";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(Lower(w));
  return words;
}

// Carries out the lines of |in|. 0, or 1 after the message of the first line
// that cannot be carried out.
int RunLines(std::istream& in) {
  std::optional<platform::AttachedDisk> disk;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    if (w == std::vector<std::string>{"exit"}) break;
    if (w[0] == "automount" && w.size() <= 2) {
      if (w.size() == 2 && w[1] != "enable" && w[1] != "disable") {
        std::printf("The arguments specified for this command are not valid.\n");
        return 1;
      }
      if (w.size() == 2) {
        platform::SetMachineFact("Automount", w[1] == "enable" ? u"enabled" : u"disabled");
      }
      const bool enabled = platform::MachineFact("Automount") != u"disabled";
      std::printf("Automatic mounting of new volumes %s.\n", enabled ? "enabled" : "disabled");
      continue;
    }
    if (w.size() == 3 && w[0] == "select" && w[1] == "disk") {
      disk = platform::FindAttachedDisk(
          static_cast<uint32_t>(std::strtoul(w[2].c_str(), nullptr, 10)));
      if (!disk) {
        std::printf("The disk you specified is not valid.\n");
        return 1;
      }
      std::printf("Disk %u is now the selected disk.\n", disk->disk);
      continue;
    }
    const bool clear = w == std::vector<std::string>{"attributes", "disk", "clear", "readonly"};
    const bool online = w == std::vector<std::string>{"online", "disk"};
    if (!clear && !online) {
      std::printf("The arguments specified for this command are not valid.\n");
      return 1;
    }
    if (!disk) {
      std::printf("There is no disk selected.\n");
      return 1;
    }
    if (clear) disk->read_only = false;
    if (online) disk->online = true;
    platform::SetAttachedDiskState(disk->disk, disk->online, disk->read_only);
    std::printf(clear ? "Disk attributes cleared successfully.\n"
                      : "DiskPart successfully onlined the selected disk.\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  standins::RecordCommandLine("diskpart", argc, argv);
  if (argc >= 2 && platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  if (argc == 1) return RunLines(std::cin);
  if (argc != 3 || Lower(argv[1]) != "/s") return platform::UsageError(kUsage);
  std::optional<std::string> script = platform::ToLinuxPath(platform::FromUtf8(argv[2]));
  std::ifstream in(script.value_or(std::string()), std::ios::binary);
  if (!script || !in) {
    std::printf("The system cannot find the file specified.\n");
    return 1;
  }
  return RunLines(in);
}
