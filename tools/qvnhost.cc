// qvnhost: creates and administers a host (the folder that gives the system
// its operating system on Linux; $QVN_HOST, or /var/lib/quorvane/host).
//
//   qvnhost init [--programs DIR]     create the host
//   qvnhost show                      machine facts, folders and drives
//   qvnhost fact get NAME | set NAME VALUE
//   qvnhost drive add X: --folder DIR [--type fixed|removable|remote|cdrom|none]
//                        [--fs NTFS] [--label TEXT]
//   qvnhost drive list | remove X:
//   qvnhost reg get|set|list|delete ...                (tools/qvnhost_reg.cc)
//   qvnhost volume add|list|mount|unmount|remove ...   (tools/qvnhost_volume.cc)
//   qvnhost account|share ...                          (tools/qvnhost_net.cc)
//   qvnhost filter ..., volume write, volume mount --filter (tools/qvnhost_filter.cc)
//   qvnhost aik install [FOLDER]                       (tools/qvnhost_aik.cc)
//   qvnhost log [--follow]                             (tools/qvnhost_log.cc)
//   qvnhost service install|start|stop|status|remove   (tools/qvnhost_service.cc)
//   qvnhost pe enter|start|boot|leave|status           (tools/qvnhost_pe.cc)
//   qvnhost handoff write POINT IMAGE...               (tools/qvnhost_handoff.cc)
//
// Every command but init needs a host that init made. Exit codes: 0 done,
// 1 failed or refused (a line on standard error says why), 2 wrong
// arguments (the usage on standard error); "--help" after qvnhost or after
// a group's word prints the usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "tools/qvnhost_aik.h"
#include "tools/qvnhost_args.h"
#include "tools/qvnhost_disk.h"
#include "tools/qvnhost_filter.h"
#include "tools/qvnhost_handoff.h"
#include "tools/qvnhost_log.h"
#include "tools/qvnhost_net.h"
#include "tools/qvnhost_pe.h"
#include "tools/qvnhost_reg.h"
#include "tools/qvnhost_service.h"
#include "tools/qvnhost_volume.h"

namespace {

using platform::DriveType;

// Printed for a bare call, for --help as the first argument and for an unknown command. A new
// group needs its line here as well as its row in main's table.
constexpr const char* kUsage =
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
    "       qvnhost aik install [FOLDER]\n"
    "       qvnhost log [--follow]\n"
    "       qvnhost service install|start|stop|status|remove\n"
    "       qvnhost disk list | disk detach FILE|--all\n"
    "       qvnhost pe enter|start|boot|leave|status ...\n"
    "       qvnhost handoff write POINT IMAGE...\n"
    "The host is the folder $QVN_HOST (default /var/lib/quorvane/host); every command\n"
    "but init needs one that init made. \"qvnhost GROUP --help\" shows a group's usage.\n";

// The group usages from here on serve twice: main prints them for --help, and the group's function
// prints them with an argument error.
constexpr const char* kInitUsage =
    "usage: qvnhost init [--programs DIR]\n"
    "  creates the host at $QVN_HOST (or /var/lib/quorvane/host); --programs links the\n"
    "  programs of DIR into its program folder, DIR/standins into its system folder and\n"
    "  the installation files of DIR/media (QVNinsDrv's) into its program folder\n";
constexpr const char* kShowUsage = "usage: qvnhost show\n";
// The names listed here are the ones Show prints, so a new fact belongs in both places.
constexpr const char* kFactUsage =
    "usage: qvnhost fact get NAME | fact set NAME VALUE\n"
    "  facts: ComputerName (1 to 15 characters, none of \\ / : * ? \" < > |, not dots\n"
    "  alone), WindowsVersion, ServicePack, ProductType, SystemFolder, ProgramFolder,\n"
    "  TempFolder\n";
constexpr const char* kDriveUsage =
    "usage: qvnhost drive add X: --folder DIR [--type fixed|removable|remote|cdrom|none]"
    " [--fs NAME] [--label TEXT]\n"
    "       qvnhost drive list | drive remove X:\n"
    "  a drive whose files are the existing folder DIR (a store drive, for example)\n";

// These words are output and input at once: the listings print them and ParseType matches --type
// against them. Changing one changes what the command line accepts.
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

// Matches the exact lower-case word. On failure |*type| keeps its value; "unknown" fails too,
// since the loop does not try the type behind it.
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

// Each group's function takes the arguments from the group's word on.

int Init(int argc, char** argv) {
  // Stays empty without --programs, and InitHost then gets an empty folder name.
  std::string programs;
  for (int i = 1; i < argc; ++i) {
    // A --programs without a value after it fails this test and is reported as an unknown
    // argument.
    if (std::strcmp(argv[i], "--programs") == 0 && i + 1 < argc) {
      programs = qvnhost::ExistingFolder("--programs", argv[++i]);
      // An unusable folder is a refusal (exit 1), not a usage error (exit 2), and stops init
      // before it creates anything.
      if (programs.empty()) return 1;
    } else {
      return platform::UsageError(kInitUsage,
                                  std::string("qvnhost init: unknown argument ") + argv[i]);
    }
  }
  const std::string root = platform::HostRoot();
  if (!platform::InitHost(root, programs)) {
    std::fprintf(stderr, "qvnhost: cannot create the host at %s (error %u)\n", root.c_str(),
                 platform::GetLastError());
    return 1;
  }
  // The log-on Run key of the administrator's profile, which a Windows user
  // profile holds from the start (the setup tool writes only into an existing one).
  platform::RegKey run;
  // Comes after InitHost because the key belongs to the host just made. If it fails, the host's
  // folder stays but init still exits with 1.
  if (const uint32_t rc = platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, qvn::kRunKeyPath,
                                                   platform::KEY_ALL_ACCESS, &run);
      rc != platform::ERROR_SUCCESS) {
    // The registry call returns its error code, so |rc| is printed here and not GetLastError.
    std::fprintf(stderr, "qvnhost: cannot create HKCU\\%s (error %u)\n",
                 platform::ToUtf8(qvn::kRunKeyPath).c_str(), rc);
    return 1;
  }
  std::printf("host ready at %s\n", root.c_str());
  return 0;
}

int Show(int argc, char** argv) {
  // The count includes the group's word, so 1 means that nothing follows "show".
  if (argc != 1) return platform::UsageError(kShowUsage, "qvnhost show: it takes no arguments");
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
    // The "raw" part appears just for a drive that has one; for the others both last strings are
    // empty.
    std::printf("  %c: %-9s %-5s %-12s %s%s%s\n", static_cast<char>(d.letter), TypeName(d.type),
                platform::ToUtf8(d.file_system).c_str(), platform::ToUtf8(d.label).c_str(),
                d.folder.c_str(), d.raw.empty() ? "" : "  raw ", d.raw.c_str());
  }
  return 0;
}

int Fact(int argc, char** argv) {
  // The name is not checked here: whatever MachineFact returns for it is printed, and the exit
  // code is 0.
  if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
    std::printf("%s\n", platform::ToUtf8(platform::MachineFact(argv[2])).c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
    const std::u16string value = platform::FromUtf8(argv[3]);
    // The computer name is the one fact with a check of its own here, and it runs before anything
    // is stored. An empty |problem| means the name is acceptable; other facts go straight to
    // SetMachineFact, whose failure is reported below.
    if (std::strcmp(argv[2], "ComputerName") == 0) {
      if (const std::string problem = qvnhost::ComputerNameProblem(value); !problem.empty()) {
        std::fprintf(stderr, "qvnhost fact: \"%s\" cannot be the computer name: %s\n", argv[3],
                     problem.c_str());
        return 1;
      }
    }
    if (!platform::SetMachineFact(argv[2], value)) {
      std::fprintf(stderr, "qvnhost: cannot set %s (error %u)\n", argv[2],
                   platform::GetLastError());
      return 1;
    }
    return 0;
  }
  // Reached by a wrong word or count, such as "fact set ProductType" without a value.
  return platform::UsageError(kFactUsage);
}

int Drive(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
    for (const auto& d : platform::ListDrives()) {
      // The short form of Show's drive lines, without label and raw device.
      std::printf("%c: %s %s %s\n", static_cast<char>(d.letter), TypeName(d.type),
                  platform::ToUtf8(d.file_system).c_str(), d.folder.c_str());
    }
    return 0;
  }
  char16_t letter = 0;
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
    // A malformed letter is a usage error (exit 2), while a well-formed letter that RemoveDrive
    // does not accept exits with 1.
    if (!ParseLetter(argv[2], &letter)) {
      return platform::UsageError(kDriveUsage,
                                  std::string("qvnhost drive: not a drive: ") + argv[2]);
    }
    if (!platform::RemoveDrive(letter)) {
      std::fprintf(stderr, "qvnhost: no drive %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  // "drive add" without a letter has a count of 2, misses this branch and ends at the general
  // usage below.
  if (argc >= 3 && std::strcmp(argv[1], "add") == 0) {
    if (!ParseLetter(argv[2], &letter)) {
      return platform::UsageError(kDriveUsage,
                                  std::string("qvnhost drive: not a drive: ") + argv[2]);
    }
    // Options that are not given leave the entry's own defaults in place.
    platform::DriveEntry d;
    d.letter = letter;
    std::string folder;
    // Options come in pairs from index 3 on, in any order; a repeated option overrides the earlier
    // one.
    for (int i = 3; i < argc; ++i) {
      const std::string opt = argv[i];
      // This test precedes the option's name, so a lone last word is reported as needing a value
      // even when it is no known option.
      if (i + 1 >= argc) {
        return platform::UsageError(kDriveUsage, "qvnhost drive add: " + opt + " needs a value");
      }
      // The next argument is taken as it stands, even if it starts with dashes: "--label --fs"
      // sets the label to "--fs".
      const std::string value = argv[++i];
      if (opt == "--folder") {
        folder = value;
      } else if (opt == "--type") {
        if (!ParseType(value, &d.type)) {
          return platform::UsageError(kDriveUsage, "qvnhost drive add: unknown type " + value);
        }
      } else if (opt == "--fs") {
        d.file_system = platform::FromUtf8(value);
      } else if (opt == "--label") {
        d.label = platform::FromUtf8(value);
      } else {
        return platform::UsageError(kDriveUsage, "qvnhost drive add: unknown option " + opt);
      }
    }
    // Catches a missing --folder and one given an empty value alike.
    if (folder.empty()) {
      return platform::UsageError(kDriveUsage, "qvnhost drive add: --folder DIR is required");
    }
    // The folder is looked at after the whole line has parsed, so argument errors (exit 2) are
    // reported before a folder problem (exit 1).
    d.folder = qvnhost::ExistingFolder("--folder", folder);
    if (d.folder.empty()) return 1;
    if (!platform::SetDrive(d)) {
      std::fprintf(stderr, "qvnhost: cannot add the drive (error %u)\n", platform::GetLastError());
      return 1;
    }
    return 0;
  }
  return platform::UsageError(kDriveUsage);
}

// "volume write" and "volume mount --filter" belong to the filter's commands.
int RunVolumeGroup(int argc, char** argv) {
  // The filter's test must come first, because both kinds share the word "volume": "volume mount
  // X: --filter" goes to RunFilterCommand, and what the test declines goes to RunVolumeCommand.
  if (IsFilterVolumeCommand(argc, argv)) return RunFilterCommand(argc, argv);
  return RunVolumeCommand(argc, argv);
}

// The group of |argv[0]| with its usage and function.
struct Group {
  // Compared exactly, case included, with the first argument.
  const char* word;
  const char* usage;  // nullptr: the group answers --help itself
  // The return value becomes the exit code of the process.
  int (*run)(int argc, char** argv);
  // False for init alone, which has to run before a host exists.
  bool needs_host;
};

}  // namespace

// Picks the group by its word, answers --help where the table holds a usage, checks for the host
// and hands over the remaining arguments. The order matters: help has to work on a machine without
// a host.
int main(int argc, char** argv) {
  if (argc < 2) return platform::UsageError(kUsage);
  if (platform::IsHelpArgument(argv[1])) return platform::PrintHelp(kUsage);
  const std::string command = argv[1];
  // clang-format off
  static const Group kGroups[] = {
      {"init", kInitUsage, &Init, false},
      {"show", kShowUsage, &Show, true},
      {"fact", kFactUsage, &Fact, true},
      {"drive", kDriveUsage, &Drive, true},
      {"reg", nullptr, &RunRegCommand, true},
      {"filter", nullptr, &RunFilterCommand, true},
      {"volume", nullptr, &RunVolumeGroup, true},
      {"account", nullptr, &RunAccountCommand, true},
      {"share", nullptr, &RunShareCommand, true},
      {"aik", nullptr, &RunAikCommand, true},
      {"log", nullptr, &RunLogCommand, true},
      {"service", nullptr, &RunServiceCommand, true},
      {"disk", nullptr, &RunDiskCommand, true},
      {"pe", nullptr, &RunPeCommand, true},
      {"handoff", nullptr, &RunHandoffCommand, true},
  };
  // clang-format on
  for (const Group& group : kGroups) {
    if (command != group.word) continue;
    // Groups with a null usage skip this and get --help passed through to their own function.
    if (group.usage != nullptr && qvnhost::AsksHelp(argc - 1, argv + 1)) {
      return platform::PrintHelp(group.usage);
    }
    // A group's own --help needs no host either.
    if (group.needs_host && !qvnhost::AsksHelp(argc - 1, argv + 1)) {
      const std::string root = platform::HostRoot();
      // One check here covers the groups that need a host, so the functions in this file do not
      // repeat it.
      if (!platform::IsHost(root)) {
        std::fprintf(stderr,
                     "qvnhost: %s holds no host (\"qvnhost init\" makes one there; QVN_HOST "
                     "names the host's folder)\n",
                     root.c_str());
        return 1;
      }
    }
    // The program's name is dropped: "qvnhost drive list" calls Drive with a count of 2 and
    // argv[0] "drive". This is why the groups read their first argument at index 1.
    return group.run(argc - 1, argv + 1);
  }
  // Reached when no row matched, since a matching row returns inside the loop.
  return platform::UsageError(kUsage, "qvnhost: unknown command " + command);
}
