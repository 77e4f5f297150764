#include "client/widgets/qt_shared.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <string>
#include <utility>

#include "platform/system.h"

namespace qvn {

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 22, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size / 6.0, size / 6.0);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(size * 3 / 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("Q"));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void QtPoster::Post(std::function<void()> work) {
  QMetaObject::invokeMethod(&context_, std::move(work), Qt::QueuedConnection);
}

bool HasDisplay() {
  return platform::GetEnvironmentVariable(u"QT_QPA_PLATFORM") ||
         platform::GetEnvironmentVariable(u"DISPLAY") ||
         platform::GetEnvironmentVariable(u"WAYLAND_DISPLAY");
}

std::string NoDisplayText(std::string_view program) {
  return std::string(program) +
         ": no display to show its windows on (DISPLAY is not set); start it in a desktop "
         "session, or with QT_QPA_PLATFORM=offscreen";
}

}  // namespace qvn
