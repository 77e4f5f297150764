// The client's windows offscreen: what the sheet and the account dialog show
// of their presenters, and that what a user types and clicks reaches them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "client/core/sheet.h"
#include "client/ui/account_dialog_widget.h"
#include "client/ui/page_widgets.h"
#include "client/ui/sheet_window.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "tests/support/client_fakes.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

class ViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartOffscreenApplication("views_test"); }

  void SetUp() override {
    fakes_.volumes.drives[u'C'] = {u"System", 80 * kGiB, 100 * kGiB};
    fakes_.volumes.drives[u'E'] = {u"Backup", 20 * kGiB, 50 * kGiB};
  }

  void Start(int mode) {
    sheet_ = std::make_unique<CMOXLSheet>(fakes_.services());
    window_ = std::make_unique<SheetWindow>(sheet_.get(), &fakes_.volumes, &fakes_.poster);
    sheet_->StartMode = mode;
    sheet_->SetMainWindow(true);
    sheet_->OnInitDialog(window_.get());
    QApplication::processEvents();
  }

  void TearDown() override {
    window_.reset();
    sheet_.reset();
  }

  static void Configure() {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsText(key, kDestinationValue, kDestinationType, u"E:"),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsText(key, kSourceValue, kSourceType, u"C"), platform::ERROR_SUCCESS);
  }

  static uint32_t Number(std::u16string_view name) {
    platform::RegKey key;
    EXPECT_EQ(OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_SUCCESS);
    return ReadSettingsDword(key, name);
  }

  // Closes every message box that opens, counting them.
  void CloseMessageBoxes() {
    QTimer* closer = new QTimer(window_.get());
    QObject::connect(closer, &QTimer::timeout, [this] {
      if (QWidget* box = QApplication::activeModalWidget();
          box != nullptr && box->inherits("QMessageBox")) {
        ++boxes_closed_;
        box->close();
      }
    });
    closer->start(5);
  }

  test::TempHost host_{false};
  test::FakeClientServices fakes_;
  std::unique_ptr<CMOXLSheet> sheet_;
  std::unique_ptr<SheetWindow> window_;
  int boxes_closed_ = 0;
};

TEST_F(ViewsTest, AutoStartShowsNothingUntilADoubleClick) {
  Start(START_AUTO);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(window_->general_->run_option_->isHidden());
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Setting"));
  ASSERT_EQ(window_->tabs_->count(), 4);
  EXPECT_EQ(window_->tabs_->tabText(0), QStringLiteral("General"));
  EXPECT_EQ(window_->tabs_->tabText(3), QStringLiteral("About"));

  sheet_->OnTrayNotify(kTrayIconId, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->tabs_->currentIndex(), kDestinationPage);
  EXPECT_TRUE(window_->destination_->local_->isChecked());
  EXPECT_EQ(window_->destination_->drives_->currentText(), QStringLiteral("Backup (E:)"));
  EXPECT_EQ(window_->destination_->free_space_->text(), QStringLiteral("E: Free space: 20.0 GB"));
  EXPECT_FALSE(window_->destination_->share_path_->isEnabled());
}

// Typing into the General page and pressing OK stores the values and hides
// the window; the close box hides it without ending the program.
TEST_F(ViewsTest, WhatIsTypedReachesTheSettingsThroughOk) {
  Configure();
  Start(START_NORMAL);
  ASSERT_TRUE(window_->isVisible());
  ASSERT_EQ(window_->tabs_->currentIndex(), kGeneralPage);
  GeneralPageWidget* general = window_->general_;
  EXPECT_FALSE(general->run_option_->isHidden());
  EXPECT_EQ(general->prune_days_->text(), QStringLiteral("90"));

  general->prune_days_->selectAll();
  QTest::keyClicks(general->prune_days_, QStringLiteral("4x5"));  // digits only
  EXPECT_EQ(general->prune_days_->text(), QStringLiteral("45"));
  general->frequency_->setFocus();
  QTest::keyClick(general->frequency_, Qt::Key_Down);
  QTest::mouseClick(window_->ok_, Qt::LeftButton);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(sheet_->ended());
  EXPECT_EQ(Number(kPruneDaysValue), 45u);
  EXPECT_EQ(Number(kFrequencyValue), 1u);

  sheet_->OnTrayNotify(kTrayIconId, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(window_->isVisible());
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(sheet_->ended());
}

TEST_F(ViewsTest, UncheckingPruneAlwaysDisablesThePercentage) {
  Start(START_NORMAL);  // nothing stored: 80 %, the box checked
  GeneralPageWidget* general = window_->general_;
  ASSERT_TRUE(general->prune_always_->isChecked());
  QTest::mouseClick(general->prune_always_, Qt::LeftButton, {},
                    QPoint(8, general->prune_always_->height() / 2));
  EXPECT_FALSE(general->space_present_->isEnabled());
  EXPECT_EQ(general->space_present_->text(), QStringLiteral("0"));
}

TEST_F(ViewsTest, TickingAVolumeReachesTheSourcePage) {
  Configure();
  Start(START_NORMAL);
  window_->tabs_->setCurrentIndex(kSourcePage);
  EXPECT_EQ(sheet_->active_page(), kSourcePage);
  QTreeWidget* list = window_->source_->volumes_;
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("System (C:)"));
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("System"));
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
  list->topLevelItem(1)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(sheet_->m_sourcePage.SourceFromControls(), u"CE");

  QRadioButton* full_server = window_->source_->full_server_;
  QTest::mouseClick(full_server, Qt::LeftButton, {}, QPoint(8, full_server->height() / 2));
  EXPECT_FALSE(list->isEnabled());
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_TRUE(window_->source_->exclude_dest_->isHidden());
}

// An empty number field keeps its page: the tab goes back, with the prompt.
TEST_F(ViewsTest, AnEmptyNumberKeepsTheTab) {
  Configure();
  Start(START_NORMAL);
  window_->general_->daily_prune_days_->selectAll();
  QTest::keyClick(window_->general_->daily_prune_days_, Qt::Key_Backspace);
  CloseMessageBoxes();
  window_->tabs_->setCurrentIndex(kAboutPage);
  EXPECT_EQ(window_->tabs_->currentIndex(), kGeneralPage);
  EXPECT_EQ(boxes_closed_, 1);
}

TEST_F(ViewsTest, TheAccountDialogLimitsItsFieldsAndGivesThreeTries) {
  Start(START_AUTO);
  fakes_.logon.accounts = {{u"backup", u"Secret1"}};
  CChgAccountDlg dialog(&fakes_.logon);
  dialog.m_nMode = 1;
  dialog.m_strUser = u"backup";
  AccountDialogWidget widget(&dialog, window_.get());
  EXPECT_EQ(widget.windowTitle(), QStringLiteral("Change System Account"));
  EXPECT_FALSE(widget.user_->isEnabled());
  EXPECT_EQ(widget.user_->text(), QStringLiteral("backup"));
  EXPECT_EQ(widget.user_->maxLength(), 127);
  EXPECT_EQ(widget.password_->maxLength(), 127);
  EXPECT_EQ(widget.password_->echoMode(), QLineEdit::Password);

  CloseMessageBoxes();
  // Three wrong passwords, each typed and confirmed with Enter.
  QTimer::singleShot(0, &widget, [&] {
    for (const char* password : {"a", "b", "c"}) {
      QTest::keyClicks(widget.password_, QString::fromLatin1(password));
      QTest::keyClick(widget.password_, Qt::Key_Return);
      EXPECT_TRUE(widget.password_->text().isEmpty());
    }
  });
  EXPECT_EQ(widget.exec(), QDialog::Rejected);
  EXPECT_EQ(boxes_closed_, 3);
  EXPECT_EQ(fakes_.logon.calls.size(), 3u);
  EXPECT_EQ(fakes_.logon.calls[2].second, u"c");
}

}  // namespace
}  // namespace qvn
