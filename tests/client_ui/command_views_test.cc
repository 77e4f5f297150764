// The commands' windows offscreen: the shell's folder browser dialog runs the
// browse protocol on its tree, and the Backup Now and output folder dialogs
// hand what is typed and clicked to their presenters.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "client/core/browse.h"
#include "client/core/command_dialogs.h"
#include "client/ui/command_dialog_widgets.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/shell_ui/qt_folder_browser.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

class CommandViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "command_views_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
  }

  test::TempHost host_;
};

TEST_F(CommandViewsTest, TheBrowserDialogRunsTheCallbackOnItsTree) {
  const std::string point =
      host_.LinuxPath(u"D:\\") + "/QVNImageBackup/RecoveryPoint/QVNHOST/Backup 2010-05-01 120000";
  fs::create_directories(point);
  test::WriteFileBytes(point + "/C.qvn", "x");

  BrowseContext context;
  context.Kind = BROWSE_MOUNT;
  context.Cursor = {900, 700};
  platform::CopyTruncated(context.Path, u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\");
  std::array<char16_t, platform::kShellPathUnits> display{};
  platform::BrowseInfo info;
  info.display_name = display;
  info.title = std::u16string(kRecoveryPointInstruction);
  info.flags = platform::BIF_BROWSEINCLUDEFILES;
  info.callback = [&context](platform::BrowseWindow& w, uint32_t m, const platform::ItemIdList* i) {
    return BrowseCallbackProc(w, m, i, context);
  };
  platform::FolderBrowserDialog dialog(info, nullptr);
  dialog.show();
  (void)info.callback(dialog, platform::BFFM_INITIALIZED, nullptr);

  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Mount"));
  EXPECT_EQ(dialog.instruction_->text(), QStringLiteral("Please select Recovery Point:"));
  ASSERT_NE(dialog.tree_->currentItem(), nullptr);
  EXPECT_EQ(dialog.tree_->currentItem()->text(0), QStringLiteral("QVNHOST"));
  EXPECT_TRUE(dialog.tree_->currentItem()->isExpanded());
  EXPECT_FALSE(dialog.ok_->isEnabled()) << "off at the start";
  EXPECT_EQ(dialog.frameGeometry().right() + 1, 900);
  EXPECT_EQ(dialog.frameGeometry().bottom() + 1, 700);

  // Selecting the image in the tree enables OK, and OK chooses it.
  QTreeWidgetItem* image =
      dialog.FindItem(u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 2010-05-01 120000\\C.qvn");
  ASSERT_NE(image, nullptr);
  dialog.tree_->setCurrentItem(image);
  EXPECT_TRUE(dialog.ok_->isEnabled());
  dialog.tree_->setCurrentItem(image->parent());
  EXPECT_FALSE(dialog.ok_->isEnabled());
  dialog.accept();
  EXPECT_TRUE(dialog.isVisible()) << "a disabled OK chooses nothing";
  dialog.tree_->setCurrentItem(image);
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  // Folders only without BIF_BROWSEINCLUDEFILES; My Computer lists the drives.
  info.flags = 0;
  platform::FolderBrowserDialog folders(info, nullptr);
  EXPECT_EQ(folders.tree_->topLevelItem(0)->text(0), QStringLiteral("My Computer"));
  EXPECT_EQ(folders.tree_->topLevelItem(0)->childCount(), 2);
  EXPECT_EQ(folders.FindItem(
                u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 2010-05-01 120000\\C.qvn"),
            nullptr);
}

TEST_F(CommandViewsTest, TheDialogsHandWhatIsTypedToTheirPresenters) {
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsText(key, kDestinationValue, kDestinationType, u"D:"),
              platform::ERROR_SUCCESS);
  }
  CBackupNowDlg backup;
  backup.m_cursor = {640, 480};
  BackupNowDialogWidget name(&backup, nullptr);
  EXPECT_EQ(name.windowTitle(), QStringLiteral("Input Backup Name"));
  EXPECT_EQ(name.frameGeometry().right() + 1, 640);
  QTest::keyClicks(name.name_, QStringLiteral("fix"));
  QTimer::singleShot(0, [&name] { name.ok_->click(); });
  EXPECT_EQ(name.RunModal(), IDOK);
  EXPECT_EQ(backup.m_name, u"fix");

  fs::create_directories(host_.LinuxPath(u"C:\\VHD"));
  test::ScriptedBrowser browser;
  browser.script = {{{u"C:\\VHD"}}};
  CGenVHDFileDlg output;
  GenVhdFileDialogWidget folder(&output, nullptr);
  EXPECT_FALSE(folder.path_->isEnabled()) << "chosen with Browse... only";
  folder.browse_->click();
  EXPECT_EQ(folder.path_->text(), QStringLiteral("C:\\VHD"));
  EXPECT_EQ(browser.shown[0].owner, folder.WindowHandle());
  QTimer::singleShot(0, [&folder] { folder.cancel_->click(); });
  EXPECT_EQ(folder.RunModal(), IDCANCEL);
}

}  // namespace
}  // namespace qvn
