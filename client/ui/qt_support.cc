/*
 * Implements icon lookup, the tray icon and the help opener with Qt. Add records the icon's id and
 * shows it; later activations go to the handler with that id and a Win32 mouse message. The
 * handler is looked up at each activation, so it may be set before or after Add.
 */
#include "client/ui/qt_support.h"

#include <QApplication>
#include <QDesktopServices>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <optional>

#include "client/core/sheet.h"
#include "platform/paths.h"

namespace qvn {

// The page icons come from the current desktop style and so look different between styles. Any
// other id gives the program's icon.
QIcon ResourceIcon(int id) {
  QStyle* style = QApplication::style();
  switch (id) {
    case 130:  // General
      return style->standardIcon(QStyle::SP_FileDialogDetailedView);
    case 131:  // About
      return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case 132:  // Destination
      return style->standardIcon(QStyle::SP_DriveNetIcon);
    case 133:  // Source
      return style->standardIcon(QStyle::SP_DriveHDIcon);
    default:
      return ProgramIcon();
  }
}

QtTrayIcon::QtTrayIcon() {
  QObject::connect(&icon_, &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // Activations are dropped while no handler is set. Single and middle clicks
                     // are not passed on.
                     if (!handler_) return;
                     if (reason == QSystemTrayIcon::DoubleClick) handler_(id_, WM_LBUTTONDBLCLK);
                     if (reason == QSystemTrayIcon::Context) handler_(id_, WM_RBUTTONUP);
                   });
}

void QtTrayIcon::SetActivationHandler(std::function<void(uint32_t, uint32_t)> handler) {
  handler_ = std::move(handler);
}

void QtTrayIcon::Add(const TrayIconData& data) {
  id_ = data.uID;
  icon_.setIcon(ResourceIcon(data.hIcon));
  icon_.setToolTip(ToQString(data.szTip));
  icon_.show();
}

void QtTrayIcon::Modify(const TrayIconData& data) {
  if ((data.uFlags & NIF_INFO) == 0) return;
  // Information is also the kind for flags that are neither warning nor error.
  QSystemTrayIcon::MessageIcon kind = QSystemTrayIcon::Information;
  if (data.dwInfoFlags == NIIF_WARNING) kind = QSystemTrayIcon::Warning;
  if (data.dwInfoFlags == NIIF_ERROR) kind = QSystemTrayIcon::Critical;
  // The time-out is in milliseconds, raised to the ten seconds a notification
  // area keeps a balloon at least.
  const int timeout = static_cast<int>(std::max<uint32_t>(data.uTimeout, 10000));
  icon_.showMessage(ToQString(data.szInfoTitle), ToQString(data.szInfo), kind, timeout);
}

// Only hides the icon; the object stays, and a later Add shows it again.
void QtTrayIcon::Delete(const TrayIconData& data) { icon_.hide(); }

void QtHelpOpener::Open(std::u16string_view path) {
  const std::optional<std::string> linux_path = platform::ToLinuxPath(path);
  // A path without a Linux counterpart opens nothing, and a failure of the opener is not reported
  // either.
  if (!linux_path) return;
  (void)QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(*linux_path)));
}

}  // namespace qvn
