// The recovery client's windows offscreen: what the dialog shows of a
// record's rows, the countdown window driven by the dialog's timer, a
// restore's question as a message box of the dialog, and the close box and
// Esc refused while the worker runs.
#include "recovery/ui/recovery_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#include "client/widgets/qt_shared.h"
#include "platform/shell_ui/qt_folder_browser.h"
#include "tests/support/client_fakes.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/recovery_fakes.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

// Widened before the shift: 40 * kGiB is far beyond 32 bits.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr char16_t kPoint[] = u"D:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2026-12-29 091500";

// Pairs the dialog's logic object with its widget over fakes. Tests may change m_handoff between
// SetUp and Open, since a record with rows makes the countdown window open by itself.
class RecoveryWidgetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartOffscreenApplication("recovery_widgets_test"); }

  void SetUp() override {
    fakes_.volumes.drives[u'C'] = {u"System", 5 * kGiB, 40 * kGiB};
    fakes_.volumes.drives[u'C'].length = 40 * kGiB;
    fakes_.volumes.system_directory = u"X:\\Windows\\System32";
    // Images are looked up by full path, the recovery point's folder plus the name in the record,
    // so these keys have to match kPoint and image_names.
    engine_.images[std::u16string(kPoint) + u"\\C.qvn"] = {2, 40 * kGiB};
    engine_.images[std::u16string(kPoint) + u"\\E.qvn"] = {0, 20 * kGiB};
    services_ = {&fakes_.volumes, &engine_, &runner_, &poster_};
    dialog_ = std::make_unique<CQVNDRClientDlg>(services_);
    dialog_->m_path = kPoint;
    dialog_->m_handoff.row_count = 2;
    SetHandoffText(dialog_->m_handoff.image_names[0], u"C.qvn");
    SetHandoffText(dialog_->m_handoff.image_names[1], u"E.qvn");
  }
  void TearDown() override {
    widget_.reset();
    dialog_.reset();
  }
  // The row count has to be chosen before this call: with 0 no countdown follows, with 2 it does.
  void Open() {
    widget_ = std::make_unique<RecoveryDialogWidget>(dialog_.get(), &fakes_.volumes, &poster_);
    widget_->show();
  }

  test::FakeClientServices fakes_;
  test::FakeRecoveryEngine engine_;
  test::FakeRunner runner_;
  QtPoster poster_;
  RecoveryServices services_;
  std::unique_ptr<CQVNDRClientDlg> dialog_;
  std::unique_ptr<RecoveryDialogWidget> widget_;
};

// The countdown window opens by itself; the dialog's timer drives it from
// 30 down, its Cancel leaves the ticked rows to the user.
TEST_F(RecoveryWidgetsTest, TheRecordsRowsAndTheCountdownWindow) {
  Open();
  EXPECT_EQ(widget_->windowTitle(), "Restore Volumns - Backup 2026-12-29 091500");
  ASSERT_EQ(widget_->list_->topLevelItemCount(), 2);
  QTreeWidgetItem* c = widget_->list_->topLevelItem(0);
  EXPECT_EQ(c->text(0), "C.qvn");
  EXPECT_EQ(c->text(1), "40.0 GB");
  EXPECT_EQ(c->text(2), "System (C:)");
  EXPECT_EQ(c->text(3), "40.0 GB");
  // Column 4 is the size less the 5 GiB given in SetUp: 40 - 5 = 35.
  EXPECT_EQ(c->text(4), "35.0 GB");
  EXPECT_EQ(c->checkState(0), Qt::Checked);
  EXPECT_EQ(widget_->list_->topLevelItem(1)->text(2), "");
  EXPECT_TRUE(widget_->reboot_->isChecked());
  EXPECT_EQ(widget_->list_->headerItem()->text(2), "Destination Volume");

  QString first, after_two;
  bool cancelled = false;
  // auto_start_ is null again once the countdown window closes, so these steps run from the event
  // loop while it is open. A failed ASSERT leaves just this lambda, which is why cancelled is set
  // last and checked outside.
  QTimer::singleShot(0, widget_.get(), [&] {
    ASSERT_NE(widget_->auto_start_, nullptr);
    EXPECT_EQ(widget_->auto_start_->windowTitle(), "Auto start...");
    // Ticking by hand replaces waiting: the first tick shows 30, the second 29.
    dialog_->OnTimer();
    first = static_cast<AutoStartWidget*>(widget_->auto_start_)->text_->text();
    dialog_->OnTimer();
    after_two = static_cast<AutoStartWidget*>(widget_->auto_start_)->text_->text();
    QTest::mouseClick(static_cast<AutoStartWidget*>(widget_->auto_start_)->cancel_, Qt::LeftButton);
    cancelled = true;
  });
  // Bounded, so a window that does not open fails the test instead of hanging it; the extra round
  // lets the closing finish.
  for (int i = 0; i < 50 && !cancelled; ++i) QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(first, "Restore will be started automatically after 30 seconds.");
  EXPECT_EQ(after_two, "Restore will be started automatically after 29 seconds.");
  EXPECT_EQ(widget_->auto_start_, nullptr);
  EXPECT_TRUE(engine_.restored.empty());
  EXPECT_EQ(widget_->list_->topLevelItem(0)->checkState(0), Qt::Checked);
}

// While the worker runs the dialog is disabled, and neither its close box nor
// Esc ends it; its question is a message box of the dialog.
TEST_F(RecoveryWidgetsTest, TheDialogStaysWhileItsWorkerRunsAndAsksThroughItsBoxes) {
  dialog_->m_handoff.row_count = 0;  // no countdown
  Open();
  // With the widget built without a countdown, the rows are filled in by hand, and Refresh has to
  // copy them into the tree before its items can be ticked.
  dialog_->m_handoff.row_count = 2;
  ASSERT_EQ(dialog_->FillListFromHandoff(), 1);
  widget_->Refresh();
  widget_->list_->topLevelItem(0)->setCheckState(0, Qt::Checked);
  widget_->list_->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
  EXPECT_FALSE(dialog_->controls().rows[1].checked);

  // Holding the engine before the click keeps the worker inside its restore; otherwise it could
  // finish before the disabled dialog is looked at.
  engine_.Hold();
  std::vector<QString> boxes;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      boxes.push_back(box->windowTitle() + ": " + box->text());
      EXPECT_EQ(box->parentWidget(), widget_.get());
      box->button(QMessageBox::Yes)->click();
    }
  });
  closer.start(5);
  QTest::mouseClick(widget_->restore_, Qt::LeftButton);
  // qWait keeps events flowing while the worker gets to the engine, for about 2 seconds at most.
  for (int i = 0; i < 2000 && engine_.restored.empty(); ++i) QTest::qWait(1);
  engine_.WaitUntilHeld();
  EXPECT_FALSE(widget_->isEnabled());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].startsWith("QVNDRClient: ALL DATA on destination volume(s)"))
      << boxes[0].toStdString();

  widget_->close();
  QTest::keyClick(widget_.get(), Qt::Key_Escape);
  EXPECT_TRUE(widget_->isVisible());
  engine_.LetGo();
  // The end of the worker is noticed through OnTimer, so the test ticks it until HasWorker turns
  // false.
  for (int i = 0; i < 2000 && dialog_->HasWorker(); ++i) {
    QTest::qWait(1);
    dialog_->OnTimer();
  }
  EXPECT_TRUE(widget_->isEnabled());
  EXPECT_EQ(widget_->status_->text(), "Done.");
  // The reboot box, ticked by default, was left alone, hence the command after a successful
  // restore; the runner here records it and reboots nothing.
  EXPECT_EQ(runner_.commands, (std::vector<std::u16string>{u"wpeutil reboot"}));
  // The same call that was refused above now closes the window.
  widget_->close();
  EXPECT_FALSE(widget_->isVisible());
}

// Select... runs the browse owned by the dialog; Map opens the share dialog.
TEST_F(RecoveryWidgetsTest, SelectAndMapOpenTheirWindows) {
  test::TempHost host;
  dialog_->m_handoff.row_count = 0;  // no countdown
  Open();
  ASSERT_TRUE(widget_->select_->isEnabled());
  ASSERT_TRUE(widget_->map_->isEnabled());
  test::ScriptedBrowser browser;
  // One scripted answer, a cancelled browse, so the click on Select returns without a choice.
  browser.script = {{{}, /*cancel=*/true}};
  QTest::mouseClick(widget_->select_, Qt::LeftButton);
  ASSERT_EQ(browser.shown.size(), 1u);
  EXPECT_EQ(browser.shown[0].owner, platform::WindowHandle(widget_.get()));
  EXPECT_EQ(browser.shown[0].caption, u"Restore Volumes");

  QString title;
  // Ends the map dialog from inside its own loop; were it not open, title would stay empty and the
  // check below would fail.
  QTimer::singleShot(0, widget_.get(), [&] {
    if (widget_->map_dialog_ == nullptr) return;
    title = widget_->map_dialog_->windowTitle();
    widget_->map_dialog_->reject();
  });
  QTest::mouseClick(widget_->map_, Qt::LeftButton);
  EXPECT_EQ(title, "Map remote shared folder");
  EXPECT_EQ(widget_->map_dialog_, nullptr);
}

}  // namespace
}  // namespace qvn
