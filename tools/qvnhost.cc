// qvnhost: creates and administers a host (the folder that gives the system
// its operating system on Linux).
//
//   qvnhost init [--programs DIR]     create the host at $QVN_HOST (or the default)
//   qvnhost show                      machine facts, folders and drives
//   qvnhost fact get NAME | set NAME VALUE
//   qvnhost drive add X: --folder DIR [--type fixed|removable|remote|cdrom|none]
//                        [--fs NTFS] [--label TEXT]
//   qvnhost drive list | remove X:
//   qvnhost reg get|set|list|delete ...
//   qvnhost volume add|list|mount|unmount|remove ...   (tools/qvnhost_volume.cc)
//   qvnhost account|share ...                          (tools/qvnhost_net.cc)
//   qvnhost filter ..., volume write, volume mount --filter (tools/qvnhost_filter.cc)
//   qvnhost aik install [FOLDER]                       (tools/qvnhost_aik.cc)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools/qvnhost_args.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/text.h"
#include "tools/qvnhost_aik.h"
#include "tools/qvnhost_filter.h"
#include "tools/qvnhost_net.h"
#include "tools/qvnhost_reg.h"
#include "tools/qvnhost_volume.h"

namespace {

using platform::DriveType;

// Returns 2 so that callers can end with "return Usage()". A command line that can't be parsed
// thus exits with 2, while an operation that was understood but failed exits with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: qvnhost init [--programs DIR]\n"
               "       qvnhost show\n"
               "       qvnhost fact get NAME | fact set NAME VALUE\n"
               "       qvnhost drive add X: --folder DIR [--type fixed|removable|remote|cdrom|none]"
               " [--fs NAME] [--label TEXT]\n"
               "       qvnhost drive list | drive remove X:\n"
               "       qvnhost reg get|set|list|delete ...\n"
               "       qvnhost volume add|list|mount|unmount|remove ...\n"
               "       qvnhost filter enable|disable|start|stop|status|control ...\n"
               "       qvnhost volume write X: OFFSET LENGTH | volume mount X: --filter\n"
               "       qvnhost account add|list|remove ...\n"
               "       qvnhost share add|list|remove|connections ...\n"
               "       qvnhost aik install [FOLDER]\n");
  return 2;
}

// These words are both what the listings print and what "--type" accepts, because ParseType
// compares against them. Changing one changes the command line too.
const char* TypeName(DriveType type) {
  switch (type) {
    case DriveType::kRemovable: return "removable";
    case DriveType::kFixed: return "fixed";
    case DriveType::kRemote: return "remote";
    case DriveType::kCdrom: return "cdrom";
    case DriveType::kRamdisk: return "ramdisk";
    case DriveType::kNoRootDir: return "none";
    default: return "unknown";
  }
}

// Tries each type's TypeName instead of keeping a second table of words. "unknown" is not
// reachable from here, and |type| keeps its value when nothing matches, so a caller's default
// survives.
bool ParseType(const std::string& text, DriveType* type) {
  for (DriveType t : {DriveType::kRemovable, DriveType::kFixed, DriveType::kRemote,
                      DriveType::kCdrom, DriveType::kRamdisk, DriveType::kNoRootDir}) {
    if (text == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

using qvnhost::ParseLetter;

// Here argv starts behind the word "init". A "--programs" without a value fails the i + 1 test and
// ends in the usage text, as an unknown word does.
int Init(int argc, char** argv) {
  std::string programs;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--programs") == 0 && i + 1 < argc) {
      // Made absolute against the current directory, so the path still holds when it is used from
      // another one.
      programs = std::filesystem::absolute(argv[++i]).string();
    } else {
      return Usage();
    }
  }
  const std::string root = platform::HostRoot();
  if (!platform::InitHost(root, programs)) {
    std::fprintf(stderr, "qvnhost: cannot create the host at %s (error %u)\n", root.c_str(),
                 platform::GetLastError());
    return 1;
  }
  std::printf("host ready at %s\n", root.c_str());
  return 0;
}

int Show() {
  std::printf("host %s\n", platform::HostRoot().c_str());
  for (const char* fact : {"ComputerName", "WindowsVersion", "ServicePack", "ProductType",
                           "SystemFolder", "ProgramFolder", "TempFolder"}) {
    std::printf("  %-15s %s\n", fact, platform::ToUtf8(platform::MachineFact(fact)).c_str());
  }
  std::printf("folders\n");
  for (const auto& m : platform::ListFolderMappings()) {
    std::printf("  %-36s -> %s\n", platform::ToUtf8(m.windows_prefix).c_str(),
                m.linux_folder.c_str());
  }
  std::printf("drives\n");
  for (const auto& d : platform::ListDrives()) {
    // The raw column appears only for a drive that has one: with an empty d.raw both last strings
    // are empty and the line ends after the folder.
    std::printf("  %c: %-9s %-5s %-12s %s%s%s\n", static_cast<char>(d.letter), TypeName(d.type),
                platform::ToUtf8(d.file_system).c_str(), platform::ToUtf8(d.label).c_str(),
                d.folder.c_str(), d.raw.empty() ? "" : "  raw ", d.raw.c_str());
  }
  return 0;
}

// The argument counts are exact, so a value with spaces must arrive as one quoted argument; "set
// NAME two words" has argc 4 and gets the usage text.
int Fact(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[0], "get") == 0) {
    std::printf("%s\n", platform::ToUtf8(platform::MachineFact(argv[1])).c_str());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[0], "set") == 0) {
    if (!platform::SetMachineFact(argv[1], platform::FromUtf8(argv[2]))) {
      std::fprintf(stderr, "qvnhost: cannot set %s (error %u)\n", argv[1], platform::GetLastError());
      return 1;
    }
    return 0;
  }
  return Usage();
}

// Each subcommand returns from its own block. One with the wrong number of arguments matches no
// block and falls through to the usage text at the end.
int Drive(int argc, char** argv) {
  if (argc >= 1 && std::strcmp(argv[0], "list") == 0) {
    for (const auto& d : platform::ListDrives()) {
      std::printf("%c: %s %s %s\n", static_cast<char>(d.letter), TypeName(d.type),
                  platform::ToUtf8(d.file_system).c_str(), d.folder.c_str());
    }
    return 0;
  }
  char16_t letter = 0;
  if (argc == 2 && std::strcmp(argv[0], "remove") == 0) {
    if (!ParseLetter(argv[1], &letter)) return Usage();
    if (!platform::RemoveDrive(letter)) {
      std::fprintf(stderr, "qvnhost: no drive %s\n", argv[1]);
      return 1;
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[0], "add") == 0) {
    if (!ParseLetter(argv[1], &letter)) return Usage();
    // Options that are not given leave the entry's own defaults in place, and a repeated option
    // overrides the earlier one.
    platform::DriveEntry d;
    d.letter = letter;
    for (int i = 2; i < argc; ++i) {
      const std::string opt = argv[i];
      // Every option takes a value, so one test serves them all before the name is looked at. In
      // "add X: --folder /data --type cdrom" i is 2 at the option, moves to 3 for its value, and
      // the loop goes on at 4.
      if (i + 1 >= argc) return Usage();
      const std::string value = argv[++i];
      if (opt == "--folder") {
        d.folder = std::filesystem::absolute(value).string();
        std::filesystem::create_directories(d.folder);
      } else if (opt == "--type") {
        if (!ParseType(value, &d.type)) return Usage();
      } else if (opt == "--fs") {
        d.file_system = platform::FromUtf8(value);
      } else if (opt == "--label") {
        d.label = platform::FromUtf8(value);
      } else {
        return Usage();
      }
    }
    // The drive table is touched only once all options have been parsed, so a bad option never
    // leaves a half-described drive in it.
    if (!platform::SetDrive(d)) {
      std::fprintf(stderr, "qvnhost: cannot add the drive (error %u)\n", platform::GetLastError());
      return 1;
    }
    return 0;
  }
  return Usage();
}

}  // namespace

// Two calling conventions meet here. The functions of this file get the arguments behind the
// command word, so "qvnhost drive list" reaches Drive with argc 1 and argv[0] "list". The
// Run...Command functions keep the command word as argv[0], so "qvnhost share list" reaches
// RunShareCommand with argc 2 and the subcommand in argv[1].
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "init") return Init(argc - 2, argv + 2);
  if (command == "show") return Show();
  if (command == "fact") return Fact(argc - 2, argv + 2);
  if (command == "drive") return Drive(argc - 2, argv + 2);
  if (command == "reg") return RunRegCommand(argc - 1, argv + 1);
  if (command == "filter") return RunFilterCommand(argc - 1, argv + 1);
  // Must stand before the general "volume" line, which would otherwise take "volume write" and
  // "volume mount X: --filter" as well. RunFilterCommand sees from argv[0] that it was called for
  // a volume command.
  if (command == "volume" && IsFilterVolumeCommand(argc - 1, argv + 1)) {
    return RunFilterCommand(argc - 1, argv + 1);
  }
  if (command == "volume") return RunVolumeCommand(argc - 1, argv + 1);
  if (command == "account") return RunAccountCommand(argc - 1, argv + 1);
  if (command == "share") return RunShareCommand(argc - 1, argv + 1);
  if (command == "aik") return RunAikCommand(argc - 1, argv + 1);
  return Usage();
}
