#include "client/ui/client_app.h"

#include <QApplication>
#include <iostream>
#include <string>

#include "client/core/client_services.h"
#include "client/core/sheet.h"
#include "client/ui/account_dialog_widget.h"
#include "client/ui/qt_support.h"
#include "client/ui/sheet_window.h"
#include "platform/objects.h"
#include "platform/shell_ui/qt_folder_browser.h"
#include "platform/system.h"
#include "platform/text.h"

namespace qvn {
namespace {

constexpr std::u16string_view kNeedsRootText =
    u"QVNClient needs administrator rights: start it as root.";

}  // namespace

int RunClientApp(int argc, char** argv) {
  // The command line after the program's name.
  std::u16string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += u' ';
    command_line += platform::FromUtf8(argv[i]);
  }

  if (!HasDisplay()) {
    std::cerr << NoDisplayText("QVNClient") << '\n';
    return 1;
  }

  if (!platform::IsUserAnAdmin()) {
    std::cerr << platform::ToUtf8(kNeedsRootText) << '\n';
    QApplication app(argc, argv);
    ShowClientMessage(nullptr, kNeedsRootText);
    return 1;
  }

  QApplication app(argc, argv);
  // The sheet is often hidden: closing a message box then must not end the
  // program. Only Exit (or the setup start) ends it.
  app.setQuitOnLastWindowClosed(false);

  platform::Mutex mutex = platform::CreateMutex(false, kClientMutexName);
  if (!mutex) return 0;
  const platform::NamedMutexLock instance(mutex, 0);
  if (!instance.owned()) return 0;

  platform::QtFolderBrowser browser;
  platform::SetFolderBrowserUi(&browser);
  QtPoster poster;
  QtTrayIcon tray;
  BackupAccountLogon logon;
  DllExports engine;
  HostVolumes volumes;
  QtHelpOpener help;
  ClientServices services;
  services.tray = &tray;
  services.logon = &logon;
  services.engine = &engine;
  services.volumes = &volumes;
  services.help = &help;
  services.poster = &poster;

  // Calls queued by a worker go to the poster's own object, which outlives
  // the sheet; no loop runs once the program's loop has returned.
  CMOXLSheet sheet(services);
  SheetWindow window(&sheet, &volumes, &poster);
  tray.SetActivationHandler([&sheet](uint32_t icon_id, uint32_t mouse_message) {
    sheet.OnTrayNotify(icon_id, mouse_message);
  });
  sheet.StartMode = ParseStartMode(command_line);
  sheet.SetMainWindow(true);
  sheet.OnInitDialog(&window);
  if (!sheet.ended()) app.exec();
  platform::SetFolderBrowserUi(nullptr);
  return 0;
}

}  // namespace qvn
