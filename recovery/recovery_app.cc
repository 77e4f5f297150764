#include "recovery/recovery_app.h"

#include <QApplication>
#include <iostream>
#include <string>

#include "client/core/host_volumes.h"
#include "client/widgets/qt_shared.h"
#include "engine/exports.h"
#include "engine/log.h"
#include "platform/shell_ui/qt_folder_browser.h"
#include "platform/system.h"
#include "platform/usage.h"
#include "recovery/core/recovery_dialog.h"
#include "recovery/core/recovery_start.h"
#include "recovery/ui/recovery_widgets.h"

namespace qvn {
namespace {

constexpr const char* kUsage =
    "usage: QVNDRClient\n"
    "  The recovery client: the recovery CD's start script (startnet.cmd) runs it in\n"
    "  Windows PE without arguments. It reads the hand-off file QVNDR.inf the desktop\n"
    "  client left, finds the store, counts down 30 seconds, restores the chosen\n"
    "  volumes and reboots (\"wpeutil reboot\"). On a host: qvnhost pe boot.\n";
constexpr std::u16string_view kNeedsRootText =
    u"QVNDRClient needs administrator rights: start it as root.";

// The engine's restore path as this program carries it (qvn_engine_nolog).
class EngineRestorePath : public RecoveryEngine {
 public:
  int32_t FindDriverLetter(std::u16string_view image, int64_t* length) override {
    return ::FindDriverLetter(std::u16string(image).c_str(), length);
  }
  LockedVolume* Lock(std::u16string_view drive) override {
    return ::LockVolume(std::u16string(drive).c_str());
  }
  int32_t Restore(LockedVolume* volume, std::u16string_view image) override {
    return ::RestoreVolume(volume, std::u16string(image).c_str(), &ReportProgress);
  }
  // Dismounted, unlocked and closed.
  void Release(LockedVolume* volume) override { (void)::UnlockVolume(volume); }
};

class LauncherRunner : public ProgramRunner {
 public:
  void Run(std::u16string_view command_line) override { (void)CreateProc(command_line); }
};

}  // namespace

int RunRecoveryApp(int argc, char** argv) {
  if (argc > 1) {
    if (platform::IsHelpArgument(argv[1], /*windows_style=*/true)) {
      return platform::PrintHelp(kUsage);
    }
    return platform::UsageError(kUsage, std::string("QVNDRClient: it takes no arguments"));
  }
  if (!HasDisplay()) {
    std::cerr << NoDisplayText("QVNDRClient") << '\n';
    return 1;
  }
  if (!platform::IsUserAnAdmin()) {
    std::cerr << "QVNDRClient needs administrator rights: start it as root.\n";
    QApplication app(argc, argv);
    ShowRecoveryMessage(nullptr, kNeedsRootText);
    return 1;
  }
  QApplication app(argc, argv);
  const RecoveryStart start = PrepareRecovery();

  platform::QtFolderBrowser browser;
  platform::SetFolderBrowserUi(&browser);
  QtPoster poster;
  HostVolumes volumes;
  EngineRestorePath engine;
  LauncherRunner runner;
  const RecoveryServices services{&volumes, &engine, &runner, &poster};
  CQVNDRClientDlg dialog(services);
  dialog.m_handoff = start.handoff;
  dialog.m_path = start.path;
  RecoveryDialogWidget window(&dialog, &volumes, &poster);
  (void)window.exec();
  platform::SetFolderBrowserUi(nullptr);
  return 0;
}

}  // namespace qvn
