// The one QApplication of a widget test process, on the offscreen platform,
// kept for the whole process (header only: the test support library has no
// Qt). Call it from SetUpTestSuite.
#pragma once

#include <QApplication>

namespace qvn::test {

// |name| must live as long as the process (a string literal).
inline void StartOffscreenApplication(const char* name) {
  if (QApplication::instance() != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  static QApplication* app = new QApplication(argc, argv);
  app->setQuitOnLastWindowClosed(false);
}

}  // namespace qvn::test
