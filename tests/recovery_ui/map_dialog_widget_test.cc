// The share mapping dialog offscreen, opened by the recovery dialog's Map
// button on a temporary host: its fields, the failure as a message box of
// the map dialog that keeps it open, and OK once the share connects.
#include "recovery/ui/map_dialog_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "client/widgets/qt_shared.h"
#include "platform/network.h"
#include "recovery/ui/recovery_widgets.h"
#include "tests/support/client_fakes.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/recovery_fakes.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

// The dialog is driven through its own widgets on a temporary host with one share, so connecting
// succeeds or fails by the password typed. services_ holds pointers to the other members, which
// therefore have to outlive dialog_.
class MapDialogWidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartOffscreenApplication("map_dialog_widget_test"); }

  void SetUp() override {
    std::filesystem::create_directories(host_.root() + "/shares/store");
    ASSERT_TRUE(
        platform::AddShare(u"\\\\FILER\\Store", host_.root() + "/shares/store", u"backup", u"pw"));
    services_ = {&fakes_.volumes, &engine_, &runner_, &poster_};
    dialog_ = std::make_unique<CQVNDRClientDlg>(services_);
    widget_ = std::make_unique<RecoveryDialogWidget>(dialog_.get(), &fakes_.volumes, &poster_);
    widget_->show();
  }
  // widget_ holds a raw pointer to the dialog, so it goes first.
  void TearDown() override {
    widget_.reset();
    dialog_.reset();
  }

  test::TempHost host_;
  test::FakeClientServices fakes_;
  test::FakeRecoveryEngine engine_;
  test::FakeRunner runner_;
  QtPoster poster_;
  RecoveryServices services_;
  std::unique_ptr<CQVNDRClientDlg> dialog_;
  std::unique_ptr<RecoveryDialogWidget> widget_;
};

TEST_F(MapDialogWidgetTest, MapShowsTheFailureAndEndsOnceTheShareConnects) {
  ASSERT_TRUE(widget_->map_->isEnabled());
  std::vector<QString> boxes;
  bool done = false;
  // The click on Map below does not return until the map dialog ends, so everything done inside
  // that dialog has to be queued beforehand; the zero timer fires in the dialog's own event loop.
  QTimer::singleShot(0, widget_.get(), [&] {
    auto* map = static_cast<MapDialogWidget*>(widget_->map_dialog_);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->windowTitle(), "Map remote shared folder");
    EXPECT_FALSE(map->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_EQ(map->password_->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(map->ok_->isDefault());
    EXPECT_TRUE(map->share_->text().isEmpty());
    QTest::keyClicks(map->share_, "\\\\filer\\store");
    QTest::keyClicks(map->user_, "backup");
    QTest::keyClicks(map->password_, "wrong");
    // OK blocks in the same way while the failure box is open. This timer looks every 5 ms for a
    // message box and clicks it away; the map dialog is modal too, but the cast leaves it out.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxes.push_back(box->windowTitle() + ": " + box->text());
        EXPECT_EQ(box->parentWidget(), map);
        box->button(QMessageBox::Ok)->click();
      }
    });
    closer.start(5);
    QTest::mouseClick(map->ok_, Qt::LeftButton);
    closer.stop();
    EXPECT_TRUE(map->isVisible());
    EXPECT_EQ(map->share_->text(), "\\\\filer\\store");
    // Share and user survive the failed try, so the password alone is typed again, and Return
    // presses OK as the default button.
    map->password_->clear();
    QTest::keyClicks(map->password_, "pw");
    QTest::keyClick(map->password_, Qt::Key_Return);
    done = true;
  });
  QTest::mouseClick(widget_->map_, Qt::LeftButton);
  EXPECT_TRUE(done);
  EXPECT_EQ(widget_->map_dialog_, nullptr) << "the map dialog ended";
  // One box for two tries: the second connects without a message.
  EXPECT_EQ(boxes, (std::vector<QString>{"QVNDRClient: Map Z: failed."}));
  // The lower-case name typed above reaches the share registered in capitals.
  ASSERT_EQ(platform::ListConnections().size(), 1u);
  EXPECT_EQ(platform::ListConnections()[0].local_name, u"Z:");
  EXPECT_EQ(runner_.commands, (std::vector<std::u16string>{u"net use Z: /delete"}));
}

}  // namespace
}  // namespace qvn
