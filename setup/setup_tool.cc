#include "setup/setup_tool.h"

#include <cstdio>
#include <memory>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/usage.h"
#include "setup/volume_filter.h"

namespace qvn::setup {
namespace {

constexpr const char* kUsage =
    "usage: QVNinsDrv -i | -f | -u\n"
    "  -i  installs the volume filter driver (unless it is installed) and then the\n"
    "      product: automatic drive letters off, the VHD mounting package, the\n"
    "      service Quorvane (automatic start), Log\\install.log, the Run value that\n"
    "      starts QVNClient at log-on, and QVNClient's first start (\"setup\")\n"
    "  -f  the same, installing the driver even when it is installed\n"
    "  -u  stops and deletes the service, removes the driver, the Run value and\n"
    "      the stored passwords\n"
    "  Run from the installation folder's QVNinsDrv, as the product's installer does.\n"
    "  Exit code 0 success, -1 (255) failure, 2 a wrong command line.\n";

// The launcher's buffer holds 511 characters (engine/log.h's CreateProc).
constexpr size_t kCommandLineUnits = 512;

// The driver files of each supported Windows version, in the install folder.
struct VersionFolder {
  uint32_t major;
  uint32_t minor;
  const char16_t* folder;
};
constexpr VersionFolder kVersionFolders[] = {
    {5, 1, u"WinXP"}, {5, 2, u"Win2003"}, {6, 0, u"Win2008"}, {6, 1, u"Win7"}};
constexpr const char16_t* kDriverFiles[] = {u"QVN.cat", u"QVN.inf", u"QVN.sys"};

// The product files a failed install deletes, by their Windows names and the
// names this host keeps the deliverables under (programs without ".exe", the
// engine library as a Linux shared object).
constexpr const char16_t* kProductFiles[] = {
    u"Quorvane.chm",  u"startnet.cmd",    u"vhdmount.dll", u"QVNDll.dll", u"libQVNDll.so",
    u"QVNBackup.exe", u"QVNBackup",       u"QVNsvr.exe",   u"QVNsvr",     u"QVNClient.exe",
    u"QVNClient",     u"QVNDRClient.exe", u"QVNDRClient"};

void Say(const std::string& line) { std::fprintf(stderr, "QVNinsDrv: %s\n", line.c_str()); }

std::string Utf8(std::u16string_view text) { return platform::ToUtf8(text); }

// Runs one of the installation's commands; says so when it could not be
// started or ended with another exit code than 0.
void RunNoted(SetupSeams& seams, std::u16string_view command_line) {
  uint32_t code = 0;
  if (seams.RunCommand(command_line, &code) == 0) {
    Say("`" + Utf8(command_line) + "` could not be started (error " +
        std::to_string(platform::GetLastError()) + ")");
  } else if (code != 0) {
    Say("`" + Utf8(command_line) + "` ended with exit code " + std::to_string(code));
  }
}

// The service Quorvane as registered now; its absence after "Sc.exe create"
// means the product cannot run.
bool ServiceRegistered() {
  platform::ScHandle manager =
      platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_CONNECT);
  return manager && platform::OpenService(manager, u"Quorvane", platform::SERVICE_QUERY_STATUS);
}

void DeleteDriverFiles() {
  for (const char16_t* f : kDriverFiles) (void)platform::DeleteFile(f);
}

// "exitcode: 0" in UTF-16LE, no byte-order mark, no line end: 22 bytes.
void WriteInstallLog(uint32_t exit_code) {
  platform::File log =
      platform::CreateFile(kInstallLog, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                           platform::FILE_ATTRIBUTE_NORMAL);
  if (!log) return;
  const std::u16string text = platform::Format(u"exitcode: %u", exit_code);
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  uint32_t written = 0;
  (void)platform::WriteFile(log, bytes, &written);
}

// What "-u" takes away besides the driver and the service: the Run value of
// the uninstalling account, which would start a program that is gone, and
// the stored passwords, which nothing reads once the product is gone.
void RemoveLeftovers() {
  platform::RegKey run;
  if (platform::RegOpenKeyEx(kRunRoot, kRunKeyPath, platform::KEY_ALL_ACCESS, &run) ==
      platform::ERROR_SUCCESS) {
    (void)platform::RegDeleteValue(run, kRunValueName);
  }
  platform::RegKey settings;
  if (OpenSettingsKey(platform::KEY_ALL_ACCESS, &settings) == platform::ERROR_SUCCESS) {
    (void)platform::RegDeleteValue(settings, kPasswordValue);
    (void)platform::RegDeleteValue(settings, kRemotePasswordValue);
  }
}

int Uninstall(SetupSeams& seams, InstallState& state) {
  RunNoted(seams, kStopServiceCommand);
  RunNoted(seams, kDeleteServiceCommand);
  const int exit_code = RemoveVolumeFilter(state);
  if (exit_code != 0) Say("the volume filter QVN is not in UpperFilters: no driver removed");
  DeleteDriverFiles();
  (void)platform::DeleteFile(kInstallLog);
  RemoveLeftovers();
  return exit_code;
}

// Steps 6.1 to 6.5: the driver files of this Windows version, the per-version
// folders gone, the Log folder.
void PrepareDriverFiles(const platform::OsVersion& version) {
  (void)platform::DeleteFile(kInstallLog);
  for (const VersionFolder& v : kVersionFolders) {
    if (v.major != version.major || v.minor != version.minor) continue;
    for (const char16_t* f : kDriverFiles) {
      (void)platform::CopyFile(std::u16string(v.folder) + u"\\" + f, f, false);
    }
  }
  for (const VersionFolder& v : kVersionFolders) {
    for (const char16_t* f : kDriverFiles) {
      (void)platform::DeleteFile(std::u16string(v.folder) + u"\\" + f);
    }
    (void)platform::RemoveDirectory(v.folder);
  }
  (void)platform::CreateDirectory(u"Log");
}

int FailInstall(SetupSeams& seams) {
  for (const char16_t* f : kProductFiles) (void)platform::DeleteFile(f);
  seams.ShowErrorBox(kFailureText, kFailureCaption);
  return -1;
}

int Install(SetupSeams& seams, const SetupOptions& options,
            const std::shared_ptr<InstallState>& state, const platform::OsVersion& version) {
  PrepareDriverFiles(version);
  int exit_code = -1;
  platform::Thread thread;
  // The thread keeps the state (and the co-installer loaded) for as long as
  // it runs, also past this function when the wait gave up on it.
  if (platform::CreateThread([state] { return InstallThreadProc(*state); }, &thread)) {
    if (platform::WaitForSingleObject(thread, options.install_wait_ms) == platform::WAIT_OBJECT_0) {
      uint32_t code = 0;
      if (platform::GetExitCodeThread(thread, &code)) exit_code = static_cast<int32_t>(code);
    } else {
      Say("the driver install did not end within " +
          std::to_string(options.install_wait_ms / 1000) + " s; it is rolled back");
      AbandonInstall(*state);
    }
  } else {
    Say("the install thread could not be started (error " +
        std::to_string(platform::GetLastError()) + ")");
  }
  if (exit_code != 0) {
    Say("the volume filter driver was not installed");
    return FailInstall(seams);
  }
  RunNoted(seams, kAutomountCommand);
  RunNoted(seams, kMountPackageCommand);
  RunNoted(seams, kMountPatchCommand);
  // What counts of i4 is the record it leaves: a second install finds the
  // service registered already, and the service tool then fails (1073).
  uint32_t create_code = 0;
  (void)seams.RunCommand(platform::Format(kCreateServiceCommand, state->install_folder),
                         &create_code);
  RunNoted(seams, kServiceDescriptionCommand);
  if (!ServiceRegistered()) {
    // Without its service the product never backs anything up: an install
    // reported as done would be a failure reported as success.
    Say("the service Quorvane is not registered; the installation is rolled back");
    RollBackVolumeFilter(*state);
    return FailInstall(seams);
  }
  WriteInstallLog(0);
  (void)WriteRunValue(platform::Format(kRunValueFormat, state->install_folder));
  RunNoted(seams, kClientSetupCommand);
  return 0;
}

}  // namespace

int HostSetupSeams::RunCommand(std::u16string_view command_line, uint32_t* exit_code) {
  // A command longer than the launcher's buffer is refused, never cut into another.
  if (command_line.size() >= kCommandLineUnits) {
    platform::SetLastError(platform::ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  platform::Process process;
  if (!platform::CreateProcess(command_line, platform::CREATE_NO_WINDOW, &process)) return 0;
  (void)platform::WaitForSingleObject(process, platform::INFINITE);
  if (!platform::GetExitCodeProcess(process, exit_code)) *exit_code = 0;
  return 1;
}

void HostSetupSeams::ShowErrorBox(std::u16string_view text, std::u16string_view caption) {
  std::fprintf(stderr, "%s: %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
}

int RunInsDrv(const std::vector<std::string>& args, SetupSeams& seams,
              const SetupOptions& options) {
  // 1. Exactly one argument of exactly two characters.
  if (args.size() == 1 && platform::IsHelpArgument(args[0], /*windows_style=*/true)) {
    return platform::PrintHelp(kUsage);
  }
  if (args.size() != 1 || (args[0] != "-i" && args[0] != "-f" && args[0] != "-u")) {
    return platform::UsageError(kUsage);
  }
  const char mode = args[0][1];
  // 2. A system whose driver files the tool carries: Windows XP (5.1) to
  // Windows 7 (6.1). A later one would pass a test of "above 5.0" and fail
  // only after the driver files were deleted.
  const platform::OsVersion version = platform::GetVersionEx();
  bool supported = false;
  for (const VersionFolder& v : kVersionFolders) {
    supported |= v.major == version.major && v.minor == version.minor;
  }
  if (!supported) {
    Say("Windows " + std::to_string(version.major) + "." + std::to_string(version.minor) +
        " is not supported (5.1, 5.2, 6.0 and 6.1 are); nothing changed");
    return -1;
  }
  // 3. and 4. The tool's own folder, and the co-installer from it.
  const std::u16string module = platform::GetModuleFileName();
  const size_t cut = module.rfind(u'\\');
  if (module.empty() || cut == std::u16string::npos) {
    Say("the program's own path cannot be had; nothing changed");
    return -1;
  }
  auto state = std::make_shared<InstallState>();
  state->install_folder = module.substr(0, cut);
  if (!BindCoInstaller(state->install_folder, &state->co)) {
    Say(Utf8(state->install_folder) + "\\" + Utf8(kCoInstallerName) +
        " is missing or lacks an entry point; nothing changed");
    return -1;
  }
  if (!platform::SetCurrentDirectory(state->install_folder)) {
    Say("cannot enter " + Utf8(state->install_folder) + " (error " +
        std::to_string(platform::GetLastError()) + "); nothing changed");
    return -1;
  }
  if (mode == 'u') return Uninstall(seams, *state);
  state->force_install = mode == 'f';
  return Install(seams, options, state, version);
}

}  // namespace qvn::setup
