// QVNinsDrv, the setup tool the product's installer runs from the
// installation folder (doc/setup.md): "-i" installs the volume filter driver
// (setup/volume_filter.h) and then the rest of the product's installation,
// "-f" does so even when the driver is installed, "-u" removes the service
// and the driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::setup {

// What the tool reaches beyond the host layer's state; tests record it.
class SetupSeams {
 public:
  virtual ~SetupSeams() = default;
  // Runs |command_line| without a window and waits for it (the process
  // launcher): 1 when it was started, with *exit_code its exit code; 0 when
  // it could not be started.
  virtual int RunCommand(std::u16string_view command_line, uint32_t* exit_code) = 0;
  // The failed install's message box (on the desktop window, MB_ICONERROR).
  virtual void ShowErrorBox(std::u16string_view text, std::u16string_view caption) = 0;
};

// The process launcher and, for the message box, a line on standard error
// (a console program on a host has no desktop).
class HostSetupSeams : public SetupSeams {
 public:
  int RunCommand(std::u16string_view command_line, uint32_t* exit_code) override;
  void ShowErrorBox(std::u16string_view text, std::u16string_view caption) override;
};

struct SetupOptions {
  // How long the main thread waits for the driver install (5 minutes).
  uint32_t install_wait_ms = 300000;
};

// The command lines the tool runs (Windows form; %s is the install folder).
inline constexpr std::u16string_view kStopServiceCommand = u"Sc.exe stop Quorvane";
inline constexpr std::u16string_view kDeleteServiceCommand = u"Sc.exe delete Quorvane";
inline constexpr std::u16string_view kAutomountCommand =
    u"cmd /c \"echo automount disable | diskpart\"";
inline constexpr std::u16string_view kMountPackageCommand =
    u"msiexec.exe /i \"Package\\Virtual Server 2005 Install.msi\" "
    u"ADDLOCAL=AlwaysInstalled,VHDMount /qn";
inline constexpr std::u16string_view kMountPatchCommand =
    u"msiexec.exe /p \"Package\\KB956124.msp\" /qn";
// The service's program path is quoted inside the value, so the service
// manager never reads "C:\Program" as the program of an unquoted path.
inline constexpr std::u16string_view kCreateServiceCommand =
    u"Sc.exe create Quorvane binpath= \"\\\"%s\\QVNsvr.exe\\\"\" start= auto";
inline constexpr std::u16string_view kServiceDescriptionCommand =
    u"Sc.exe description Quorvane \"The service of Quorvane application.\"";
inline constexpr std::u16string_view kClientSetupCommand = u"QVNClient.exe setup";
inline constexpr std::u16string_view kRunValueFormat = u"\"%s\\QVNClient.exe\" auto";
inline constexpr std::u16string_view kInstallLog = u"Log\\install.log";
inline constexpr std::u16string_view kFailureText = u"Please rerun setup after rebooting system.";
inline constexpr std::u16string_view kFailureCaption = u"Setup";

// The tool's main routine over its arguments (without the program name).
// Returns the exit code: 0 success, -1 failure (unsupported system,
// co-installer missing, install failed or timed out; for "-u" the driver
// removal's result), 2 a wrong command line (the usage on standard error;
// "--help" prints it and returns 0).
int RunInsDrv(const std::vector<std::string>& args, SetupSeams& seams,
              const SetupOptions& options = {});

}  // namespace qvn::setup
