// Small pieces the client's widgets share: the icons of the program's icon
// resources, and the seams that Qt provides (the tray icon, the help opener;
// text conversion and posting to the user-interface thread are shared with
// the recovery client, client/widgets/qt_shared.h).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/client_seams.h"
#include "client/widgets/qt_shared.h"

namespace qvn {

// The icon of icon resource |id|: 128 the program's, 130..133 the pages'.
[[nodiscard]] QIcon ResourceIcon(int id);

// The notification-area icon; its activations go to |on_activated| with the
// mouse message they stand for (WM_LBUTTONDBLCLK, WM_RBUTTONUP).
class QtTrayIcon : public TrayIcon {
 public:
  QtTrayIcon();
  void SetActivationHandler(std::function<void(uint32_t icon_id, uint32_t mouse_message)> handler);
  void Add(const TrayIconData& data) override;
  void Modify(const TrayIconData& data) override;
  void Delete(const TrayIconData& data) override;

 private:
  QSystemTrayIcon icon_;
  uint32_t id_ = 0;
  std::function<void(uint32_t, uint32_t)> handler_;
};

// Opens a file of the host with the desktop's opener.
class QtHelpOpener : public HelpOpener {
 public:
  void Open(std::u16string_view path) override;
};

}  // namespace qvn
