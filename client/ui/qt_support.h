// Small pieces the client's widgets share: text conversion, the icons of the
// program's icon resources, and the seams that Qt provides (posting to the
// user-interface thread, the tray icon, the help opener).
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

namespace qvn {

[[nodiscard]] inline QString ToQString(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
[[nodiscard]] inline std::u16string FromQString(const QString& text) {
  return text.toStdU16String();
}

// The icon of icon resource |id|: 128 the program's, 130..133 the pages'.
[[nodiscard]] QIcon ResourceIcon(int id);

// Queued calls into the user-interface thread. The context object lives as
// long as the poster, so nothing is queued to a destroyed object.
class QtPoster : public UiPoster {
 public:
  void Post(std::function<void()> work) override;

 private:
  QObject context_;
};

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
