// qvnhost pe enter [--cd ISO] [--letter C:=E:]... [--cd-letter F:]
// qvnhost pe start [--timeout SECONDS] | boot [the enter options] [--timeout SECONDS]
// qvnhost pe leave | status
//
// "start" runs the lines of X:\Windows\System32\startnet.cmd in turn through
// the layer's launcher, each waited for, as Windows PE's command processor
// runs its start script (lines that begin with "@", "echo" or "rem" are
// skipped). A "wpeutil reboot" (or shutdown) recorded meanwhile in
// commands.log is reported, and the running program is ended as a restart
// would end it; nothing restarts. With --timeout, a script still running
// after that many seconds is ended and the command fails. "boot" is enter,
// then start.
#include "tools/qvnhost_pe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/usage.h"
#include "platform/windows_pe.h"
#include "tools/qvnhost_args.h"

namespace {

constexpr const char* kUsage =
    "usage: qvnhost pe enter [--cd ISO] [--letter C:=E:]... [--cd-letter F:]\n"
    "       qvnhost pe start [--timeout SECONDS] | pe boot [enter's options] [--timeout SECONDS]\n"
    "       qvnhost pe leave | pe status\n"
    "  enter: the host as started from the recovery CD (Windows PE): its volumes\n"
    "    under other letters (from D: up, unless --letter names them), X: the PE's\n"
    "    own drive, a CD-ROM drive (the files of the CD image ISO; its boot.wim gives\n"
    "    X:\\Windows\\System32), no share connections, no volume filter, a registry\n"
    "    of its own. Without --cd the recovery client and startnet.cmd of the\n"
    "    program folder stand for the CD's.\n"
    "  start: runs X:\\Windows\\System32\\startnet.cmd as Windows PE does; a\n"
    "    \"wpeutil reboot\" is reported and ends the running program; --timeout ends\n"
    "    a script that runs longer (and fails).\n"
    "  boot: enter, then start.   leave: Windows again, at the installed letters.\n";

int Failed(const std::string& what) {
  std::fprintf(stderr, "qvnhost pe: %s\n", what.c_str());
  return 1;
}

// Options of enter (and boot), from argv[i] on.
int ParseEnter(int argc, char** argv, int i, platform::WindowsPeOptions* options,
               uint32_t* timeout) {
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout" && timeout != nullptr && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long seconds = std::strtoul(argv[++i], &end, 10);
      if (*end != 0 || seconds == 0 || seconds > 86400) {
        return platform::UsageError(kUsage, std::string("qvnhost pe: not a timeout: ") + argv[i]);
      }
      *timeout = static_cast<uint32_t>(seconds);
    } else if (options == nullptr) {
      return platform::UsageError(kUsage, "qvnhost pe: unknown argument " + arg);
    } else if (arg == "--cd" && i + 1 < argc) {
      std::error_code ec;
      options->cd_image = std::filesystem::absolute(argv[++i], ec).string();
      if (!std::filesystem::is_regular_file(options->cd_image, ec)) {
        std::fprintf(stderr, "qvnhost pe: --cd %s: no such file\n", argv[i]);
        return 1;
      }
    } else if (arg == "--letter" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const size_t eq = pair.find('=');
      char16_t from = 0, to = 0;
      if (eq == std::string::npos || !qvnhost::ParseLetter(pair.substr(0, eq).c_str(), &from) ||
          !qvnhost::ParseLetter(pair.substr(eq + 1).c_str(), &to)) {
        return platform::UsageError(kUsage, "qvnhost pe: --letter wants C:=E:, not " + pair);
      }
      options->letters[from] = to;
    } else if (arg == "--cd-letter" && i + 1 < argc) {
      if (!qvnhost::ParseLetter(argv[++i], &options->cd_letter)) {
        return platform::UsageError(kUsage, std::string("qvnhost pe: not a letter: ") + argv[i]);
      }
    } else {
      return platform::UsageError(kUsage, "qvnhost pe: unknown argument " + arg);
    }
  }
  return 0;
}

int Enter(const platform::WindowsPeOptions& options) {
  // The installed system's service does not run in Windows PE.
  if (std::optional<platform::ServiceRecord> service = platform::FindServiceRecord(u"Quorvane");
      service && service->pid != 0 && platform::ProcessAlive(service->pid) &&
      service->state != platform::SERVICE_STOPPED) {
    return Failed("the service Quorvane runs: stop it first (qvnhost service stop)");
  }
  std::string error;
  if (!platform::EnterWindowsPe(options, &error)) return Failed(error);
  std::printf("Windows PE: the system drive is X:; the volumes:\n");
  for (const platform::DriveEntry& d : platform::ListDrives()) {
    std::printf("  %c: %s\n", static_cast<char>(d.letter),
                platform::ToUtf8(d.label.empty() ? d.file_system : d.label).c_str());
  }
  return 0;
}

// The part of commands.log written after |from| bytes.
std::string LogSince(std::streamoff from) {
  std::ifstream in(platform::HostPath("commands.log"), std::ios::binary);
  in.seekg(from);
  std::ostringstream rest;
  rest << in.rdbuf();
  return rest.str();
}

std::streamoff LogSize() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(platform::HostPath("commands.log"), ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

// The restart a program asked for with wpeutil since |from|, or "".
std::string RestartAsked(std::streamoff from) {
  std::istringstream lines(LogSince(from));
  std::string line;
  while (std::getline(lines, line)) {
    const std::u16string text = platform::ToUpper(platform::FromUtf8(line));
    if (text.starts_with(u"WPEUTIL REBOOT") || text.starts_with(u"WPEUTIL SHUTDOWN")) return line;
  }
  return {};
}

void ReportRestart(const std::string& line) {
  std::printf(
      "%s: the computer restarts (nothing restarts on this host; \"qvnhost pe leave\" "
      "starts Windows again)\n",
      line.c_str());
}

// |timeout| seconds, 0 none.
int Start(uint32_t timeout) {
  if (!platform::InWindowsPe()) return Failed("the host is not in Windows PE (qvnhost pe enter)");
  const std::u16string script = platform::GetSystemDirectory() + u"\\startnet.cmd";
  const std::optional<std::string> path = platform::ToLinuxPath(script);
  std::ifstream in(path.value_or(""), std::ios::binary);
  if (!path || !in) return Failed(platform::ToUtf8(script) + " is missing");
  const std::streamoff log_start = LogSize();
  const uint64_t started = platform::GetTickCount64();
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const std::string word = platform::ToUtf8(platform::ToUpper(platform::FromUtf8(line)));
    if (line.empty() || line[0] == '@' || word.starts_with("REM") || word.starts_with("ECHO")) {
      continue;
    }
    std::printf("%s> %s\n", platform::ToUtf8(platform::GetSystemDirectory()).c_str(), line.c_str());
    std::fflush(stdout);
    platform::Process process;
    if (!platform::CreateProcess(platform::FromUtf8(line), 0, &process)) {
      std::printf("'%s' is not recognized as a program.\n", line.c_str());
      continue;
    }
    while (platform::WaitForSingleObject(process, 100) == platform::WAIT_TIMEOUT) {
      const std::string restart = RestartAsked(log_start);
      const bool late = timeout != 0 && platform::GetTickCount64() - started > timeout * 1000ull;
      if (restart.empty() && !late) continue;
      // A restart ends the programs still running.
      (void)platform::TerminateProcess(process, 0);
      (void)platform::WaitForSingleObject(process, platform::INFINITE);
      if (restart.empty()) return Failed("the start script ran longer than --timeout: ended");
      ReportRestart(restart);
      return 0;
    }
    if (const std::string restart = RestartAsked(log_start); !restart.empty()) {
      ReportRestart(restart);
      return 0;
    }
  }
  std::printf("the start script has ended\n");
  return 0;
}

}  // namespace

int RunPeCommand(int argc, char** argv) {
  if (qvnhost::AsksHelp(argc, argv)) return platform::PrintHelp(kUsage);
  if (argc < 2) return platform::UsageError(kUsage);
  const std::string verb = argv[1];
  uint32_t timeout = 0;
  if (verb == "enter" || verb == "boot") {
    platform::WindowsPeOptions options;
    if (const int r = ParseEnter(argc, argv, 2, &options, verb == "boot" ? &timeout : nullptr);
        r != 0) {
      return r;
    }
    if (const int r = Enter(options); r != 0) return r;
    return verb == "boot" ? Start(timeout) : 0;
  }
  if (verb == "start") {
    if (const int r = ParseEnter(argc, argv, 2, nullptr, &timeout); r != 0) return r;
    return Start(timeout);
  }
  if (argc != 2) {
    return platform::UsageError(kUsage, "qvnhost pe: unknown argument " + std::string(argv[2]));
  }
  if (verb == "leave") {
    std::string error;
    if (!platform::LeaveWindowsPe(&error)) return Failed(error);
    std::printf("Windows again: the volumes are at their installed letters\n");
    return 0;
  }
  if (verb == "status") {
    std::printf("%s\n", platform::InWindowsPe() ? "Windows PE" : "installed");
    return 0;
  }
  return platform::UsageError(kUsage, "qvnhost pe: unknown command " + verb);
}
