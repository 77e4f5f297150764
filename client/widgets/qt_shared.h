// What both clients' widgets share besides the in-place list: text
// conversion, the program's icon, and posting work to the user-interface
// thread (the UiPoster seam).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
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

// True when Qt has somewhere to show windows: a display (X11 or Wayland), or
// a platform named in QT_QPA_PLATFORM (offscreen ...). Without one Qt ends
// the program inside its start-up; the programs say so first.
[[nodiscard]] bool HasDisplay();
// The line a program prints when there is no display.
[[nodiscard]] std::string NoDisplayText(std::string_view program);

// Icon 128 of both programs: a drive-blue square with the product's initial.
[[nodiscard]] QIcon ProgramIcon();

// Queued calls into the user-interface thread. The context object lives as
// long as the poster, so nothing is queued to a destroyed object.
class QtPoster : public UiPoster {
 public:
  void Post(std::function<void()> work) override;

 private:
  QObject context_;
};

}  // namespace qvn
