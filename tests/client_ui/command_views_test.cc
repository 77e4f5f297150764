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
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "client/core/browse.h"
#include "client/core/command_dialogs.h"
#include "client/core/restore_dialog.h"
#include "client/ui/command_dialog_widgets.h"
#include "client/ui/restore_dialog_widget.h"
#include "client/widgets/qt_shared.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/shell_ui/qt_folder_browser.h"
#include "tests/support/client_fakes.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

class CommandViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::StartOffscreenApplication("command_views_test"); }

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
  QTreeWidgetItem* image = dialog.FindItem(
      u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 2010-05-01 120000\\C.qvn");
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
  // A folder shows an expander only when it holds what the browse lists.
  QTreeWidgetItem* folder =
      folders.FindItem(u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 2010-05-01 120000");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
  EXPECT_EQ(folder->parent()->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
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

// The restore dialog's window: its columns by the mode, a tick reaching the
// presenter, and no way to close it while its worker runs.
TEST_F(CommandViewsTest, TheRestoreDialogsWindowShowsItsModeAndStaysWhileItsWorkerRuns) {
  const std::u16string point = u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 1";
  fs::create_directories(host_.LinuxPath(point));
  for (const char* n : {"/C.qvn", "/E.qvn"}) test::WriteFileBytes(host_.LinuxPath(point) + n, "x");
  test::FakeEngine engine;
  engine.volumes_of[point + u"\\C.qvn"] = {0, 1 << 30};
  engine.volumes_of[point + u"\\E.qvn"] = {4, 1 << 30};
  test::FakeVolumes volumes;
  volumes.drives[u'E'] = {u"Data", 1 << 30, int64_t{2} << 30, false, true, int64_t{2} << 30};
  QtPoster poster;

  CRestoreVolDlg recovery({&engine, &volumes, &poster});
  recovery.m_mode = kModeSystemRecovery;
  recovery.m_path = point;
  RestoreDialogWidget recovery_window(&recovery, &volumes, &poster, nullptr);
  EXPECT_EQ(recovery_window.panel_->list_->columnCount(), 2);

  CRestoreVolDlg dialog({&engine, &volumes, &poster});
  dialog.m_path = point;
  RestoreDialogWidget window(&dialog, &volumes, &poster, nullptr);
  window.show();
  CMOXLListCtrl* list = window.panel_->list_;
  ASSERT_EQ(list->columnCount(), 5);
  EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Destination Volume"));
  EXPECT_EQ(list->headerItem()->text(4), QStringLiteral("Used Space"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Restore Volumns - Backup 1"));
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(1)->text(2), QStringLiteral("Data (E:)"));
  list->topLevelItem(1)->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(dialog.controls().rows[1].checked);

  // The worker held in its first call: Cancel and the close box do nothing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine.before_call = [&] { released.wait(); };
  window.restore_->click();
  EXPECT_FALSE(window.isEnabled());
  window.close();
  window.cancel_->click();
  EXPECT_TRUE(window.isVisible());
  release.set_value();
  // The "ALL DATA" question is answered No by its close box.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (QWidget* box = QApplication::activeModalWidget(); box && box->inherits("QMessageBox"))
      box->close();
  });
  closer.start(5);
  for (int i = 0; i < 5000 && dialog.HasWorker(); ++i) {
    QApplication::processEvents();
    dialog.OnTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(dialog.HasWorker());
  EXPECT_TRUE(window.isEnabled());
  EXPECT_EQ(window.panel_->status_->text(), QStringLiteral("Done."));
  EXPECT_TRUE(engine.restored.empty());
  window.cancel_->click();
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace qvn
