// The sheet's commands that put the engine to work: the backup name dialog
// and Backup Now, Generate VHD File with its output folder dialog, Mount
// (local, through a network drive's copy, refused), the Unmount items, and
// the busy flag and share mapping on every way out. A temporary host, the
// scripted browser and the engine's exports faked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "client/core/browse.h"
#include "client/core/command_dialogs.h"
#include "client/core/sheet.h"
#include "engine/settings_key.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/client_fakes.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/share_store.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::FakeDialogView;

// Without a closing backslash, unlike a browse root: the tests append "\C.qvn" to name the image
// in it.
constexpr std::u16string_view kPoint =
    u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 2010-05-01 120000";

// Void because of the ASSERT_ macros; a failure ends this helper but not its caller.
void Store(std::u16string_view name, std::u16string_view text) {
  platform::RegKey key;
  ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsText(key, name, platform::REG_MULTI_SZ, text), platform::ERROR_SUCCESS);
}

std::vector<std::u16string> Texts(const std::vector<test::Balloon>& balloons) {
  std::vector<std::u16string> texts;
  for (const test::Balloon& b : balloons) texts.push_back(b.text);
  return texts;
}

// The sheet works with the fakes, the view and the scripted browser, so it is declared last and
// destroyed first. TearDown resets it explicitly after reaping, so no worker still runs when its
// sheet goes.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(host_.LinuxPath(kPoint));
    test::WriteFileBytes(host_.LinuxPath(kPoint) + "/C.qvn", "image");
    fs::create_directories(host_.LinuxPath(u"C:\\VHD"));
    // The store is configured before the sheet is created and initialised. D: is a local store, so
    // the browses of most tests connect no drive.
    Store(kDestinationValue, u"D:");
    sheet_ = std::make_unique<CMOXLSheet>(fakes_.services());
    sheet_->StartMode = START_AUTO;
    sheet_->SetMainWindow(true);
    sheet_->OnInitDialog(&view_);
    // IDCANCEL puts the window away, so the commands run as they do from the tray; the Backup Now
    // test checks that the window is still hidden afterwards.
    sheet_->OnCommand(IDCANCEL);
  }
  void TearDown() override {
    Reap();
    sheet_.reset();
  }

  // The timer's ticks until the worker is reaped, then the queued balloons.
  void Reap() {
    // At least two seconds in steps of one millisecond, then the assertion below fails instead of
    // hanging. That assertion leaves only Reap, so tests wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    for (int i = 0; i < 2000 && sheet_->HasWorker(); ++i) {
      sheet_->OnTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(sheet_->HasWorker());
    // A worker's outcome balloon waits in the poster's queue. It is run only after the worker is
    // gone, so a test that looks before Reap sees the start balloon alone.
    fakes_.poster.RunQueued();
  }
  std::vector<std::u16string> Balloons() const { return Texts(fakes_.tray.balloons); }

  // The output folder dialog's user: "Browse..." to |folder| (scripted), then OK.
  void ChooseOutputFolder(std::u16string folder) {
    // Appended to the script, so the image browse must be scripted first, or put in front
    // afterwards. The user callback stays set for later output dialogs until a test replaces it.
    browser_.script.push_back({{folder}});
    view_.gen_vhd_user = [](CGenVHDFileDlg* d, FakeDialogView*) {
      d->OnBnClickedBrowse();
      d->OnOK();
    };
  }

  test::TempHost host_;
  test::FakeClientServices fakes_;
  test::FakeSheetView view_;
  test::ScriptedBrowser browser_;
  // Declared after everything it refers to.
  std::unique_ptr<CMOXLSheet> sheet_;
};

// ------------------------------------------------------------------ Backup Now

TEST_F(CommandsTest, TheBackupNameDialogClosesOnlyForAUsableName) {
  // C:\WINDOWS\Temp is the host's "temp" folder, where the dialog tries out each name by making a
  // folder.
  fs::create_directories(host_.LinuxPath(u"C:\\WINDOWS\\Temp\\taken"));
  // The last part of kPoint is cut off, which puts this folder next to the recovery point. The
  // dialog adds "Custom - " to a name, so "used" collides with it.
  fs::create_directories(host_.LinuxPath(kPoint).substr(0, host_.LinuxPath(kPoint).rfind('/')) +
                         "/Custom - used");
  const std::u16string invalid(kInvalidBackupNameText);
  // The names fail for different reasons: a folder that cannot be made, a character that is not
  // allowed, a length, or a custom backup that exists. The limit lies between 246 and 247
  // characters, and "USED" shows that case does not make a name different.
  const struct {
    std::u16string name;
    std::u16string message;  // empty: closes with OK
  } cases[] = {
      {u"Weekly fix", u""},
      {u"", invalid},       // the temporary folder itself cannot be made again
      {u"taken", invalid},  // a folder of that name in the temporary folder
      {u"a\\..\\b", invalid},
      {u"a/b", invalid},
      {u"a:b", invalid},
      {u"a*", invalid},
      {u"a?", invalid},
      {u"say \"hi\"", invalid},
      {u"a<b>", invalid},
      {u"a|b", invalid},
      {u"tab\there", invalid},
      {std::u16string(246, u'n'), u""},
      {std::u16string(247, u'n'), invalid},
      {u"used", std::u16string(kNameUsedText)},
      {u"USED", std::u16string(kNameUsedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    // A new dialog and view for each name, so a result of 0 means that this OK did not close it.
    CBackupNowDlg dialog;
    FakeDialogView view;
    dialog.OnInitDialog(&view);
    dialog.controls().name = c.name;
    dialog.OnOK();
    if (c.message.empty()) {
      EXPECT_EQ(view.result, IDOK);
      EXPECT_TRUE(view.messages.empty());
      EXPECT_EQ(dialog.m_name, c.name);
    } else {
      EXPECT_EQ(view.result, 0) << "stays open";
      EXPECT_EQ(view.messages, std::vector<std::u16string>{c.message});
    }
  }
  // A usable name leaves no trace in the temporary folder, while a folder that was there before
  // the check is not removed with it.
  EXPECT_FALSE(fs::exists(host_.root() + "/temp/Weekly fix")) << "the test folder is removed";
  EXPECT_TRUE(fs::exists(host_.root() + "/temp/taken"));

  // A store path that cannot be tested whole is refused as well.
  Store(kDestinationValue, u"D:\\" + std::u16string(250, u'd'));
  CBackupNowDlg dialog;
  FakeDialogView view;
  dialog.OnInitDialog(&view);
  // 240 characters pass on their own, as the 246 above did. Together with a store path of 253
  // characters the full path gets too long, which gives the same message as a bad name.
  dialog.controls().name = std::u16string(240, u'n');
  dialog.OnOK();
  EXPECT_EQ(view.messages, std::vector<std::u16string>{invalid});

  Store(kDestinationValue, u"");
  // The same dialog is used again: the store is read at each OK, not once when the dialog opens,
  // so the changed setting takes effect at once. Messages add up in the view, hence back().
  dialog.controls().name = u"ok";
  dialog.OnOK();
  EXPECT_EQ(view.messages.back(), kNoDestinationText);
  {
    // Opening the settings key fails only inside this block. The refusal gets its own text,
    // different from the one for a store that is not configured.
    const platform::ScopedFault fault(platform::FaultCall::kRegOpenKey, u"*Quorvane",
                                      platform::ERROR_ACCESS_DENIED);
    dialog.OnOK();
    EXPECT_EQ(view.messages.back(), kNoRightText);
  }
  EXPECT_EQ(view.result, 0);

  // Its bottom-right corner stands at the cursor the command took.
  CBackupNowDlg placed;
  placed.m_cursor = {700, 500};
  FakeDialogView placed_view;
  placed.OnInitDialog(&placed_view);
  EXPECT_EQ(placed_view.rect.right, 700);
  // The dialog is 300 wide, so its left edge comes to 400 for a cursor at 700.
  EXPECT_EQ(placed_view.rect.bottom, 500);
  EXPECT_EQ(placed_view.rect.right - placed_view.rect.left, 300);
}

TEST_F(CommandsTest, BackupNowShowsTheRequestsOutcome) {
  const struct {
    int32_t result;
    std::u16string_view text;
    uint32_t kind;
  } cases[] = {{0, kSubmittedText, NIIF_INFO},
               {-1, kNoServerText, NIIF_ERROR},
               {-2, kAnotherCustomText, NIIF_ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fakes_.engine.backup_now_result = c.result;
    fakes_.tray.balloons.clear();
    bool busy_while_open = false;
    // The dialog's user runs while OnCommand is still inside the command, the only moment to see
    // the busy flag: it is cleared again when OnCommand returns.
    view_.backup_now_user = [&](CBackupNowDlg* d, FakeDialogView*) {
      busy_while_open = sheet_->m_bBusy == 1 && sheet_->m_strBusyText == kWaitingNameText;
      d->controls().name = u"fix";
      d->OnOK();
    };
    sheet_->OnCommand(ID_BACKUP_NOW);
    EXPECT_TRUE(busy_while_open);
    EXPECT_EQ(sheet_->m_bBusy, 0);
    // No Reap is needed here: the request is made and its balloon shown before OnCommand returns,
    // with no worker involved.
    ASSERT_EQ(fakes_.tray.balloons.size(), 1u);
    EXPECT_EQ(fakes_.tray.balloons[0].text, c.text);
    EXPECT_EQ(fakes_.tray.balloons[0].kind, c.kind);
  }
  // One request for each outcome, so a failed request is not repeated.
  EXPECT_EQ(fakes_.engine.backup_now_names, (std::vector<std::u16string>(3, u"fix")));
  EXPECT_FALSE(view_.visible);

  // Cancel: no request, not busy.
  view_.backup_now_user = [](CBackupNowDlg* d, FakeDialogView*) { d->OnCancel(); };
  sheet_->OnCommand(ID_BACKUP_NOW);
  // Still three, the count from the loop above.
  EXPECT_EQ(fakes_.engine.backup_now_names.size(), 3u);
  EXPECT_EQ(sheet_->m_bBusy, 0);
}

// ---------------------------------------------------------- Generate VHD File

TEST_F(CommandsTest, GenerateVhdFileWritesTheChosenImageToTheChosenFolder) {
  // The first browse picks the image, the second, added by ChooseOutputFolder, the folder.
  browser_.script.push_back({{std::u16string(kPoint) + u"\\C.qvn"}});
  ChooseOutputFolder(u"C:\\VHD");
  sheet_->OnCommand(ID_GENERATE_VHD_FILE);
  // The command has returned but the sheet is still busy: the flag is cleared only when the timer
  // has reaped the worker.
  EXPECT_EQ(sheet_->m_strBusyText, kGeneratingText);
  ASSERT_NO_FATAL_FAILURE(Reap());
  EXPECT_EQ(sheet_->m_bBusy, 0);
  ASSERT_EQ(fakes_.engine.generated.size(), 1u);
  EXPECT_EQ(fakes_.engine.generated[0].first, std::u16string(kPoint) + u"\\C.qvn");
  EXPECT_EQ(fakes_.engine.generated[0].second, u"C:\\VHD");
  EXPECT_EQ(Balloons(), (std::vector<std::u16string>{std::u16string(kStartGenerateText),
                                                     std::u16string(kGenerateDoneText)}));
  // The image is picked with the browse that Mount uses, hence this caption and the flag that
  // lists files.
  EXPECT_EQ(browser_.shown[0].caption, u"Mount");
  EXPECT_EQ(browser_.shown[0].flags, platform::BIF_BROWSEINCLUDEFILES);
  EXPECT_EQ(browser_.shown[1].caption, u"Select Path");
  EXPECT_EQ(browser_.shown[1].title, kVhdPathInstruction);
  EXPECT_EQ(browser_.shown[1].owner, view_.gen_vhd_views[0].WindowHandle())
      << "the folder browse belongs to the output dialog";

  // The next run shows the folder chosen (PathforVHD); a failed copy says so.
  fakes_.engine.generate_result = -1;
  fakes_.tray.balloons.clear();
  browser_.script.push_back({{std::u16string(kPoint) + u"\\C.qvn"}});
  std::u16string shown;
  // Only one browse is scripted this time: the user accepts the path the dialog opens with, which
  // has to be the folder of the last run.
  view_.gen_vhd_user = [&shown](CGenVHDFileDlg* d, FakeDialogView*) {
    shown = d->controls().path;
    d->OnOK();
  };
  sheet_->OnCommand(ID_GENERATE_VHD_FILE);
  ASSERT_NO_FATAL_FAILURE(Reap());
  EXPECT_EQ(shown, u"C:\\VHD");
  EXPECT_EQ(fakes_.tray.balloons.back().text, kGenerateFailedText);
  EXPECT_EQ(fakes_.tray.balloons.back().kind, NIIF_ERROR);
  EXPECT_EQ(sheet_->m_bBusy, 0);
}

TEST_F(CommandsTest, EveryWayOutOfGenerateVhdFileClearsTheBusyFlag) {
  const std::u16string image = std::u16string(kPoint) + u"\\C.qvn";
  {
    SCOPED_TRACE("browse cancelled");
    // The second member cancels the browse, so the command ends before an output dialog is made.
    browser_.script.push_back({{}, true});
    sheet_->OnCommand(ID_GENERATE_VHD_FILE);
    EXPECT_TRUE(view_.gen_vhd_views.empty());
  }
  {
    SCOPED_TRACE("output dialog cancelled");
    browser_.script.push_back({{image}});
    // One worker slot is never taken here: the cancel comes after the image is known but before
    // the copy starts.
    view_.gen_vhd_user = [](CGenVHDFileDlg* d, FakeDialogView*) { d->OnCancel(); };
    sheet_->OnCommand(ID_GENERATE_VHD_FILE);
  }
  {
    SCOPED_TRACE("an output folder that no longer exists");
    ChooseOutputFolder(u"C:\\VHD");
    // ChooseOutputFolder has already queued the folder, so the image goes in front of it. This run
    // completes and stores C:\VHD as the last folder.
    browser_.script.push_front({{image}});
    sheet_->OnCommand(ID_GENERATE_VHD_FILE);
    ASSERT_NO_FATAL_FAILURE(Reap());
    // With the folder gone, the next dialog opens with a stored path that no longer exists.
    fs::remove(host_.LinuxPath(u"C:\\VHD"));
    browser_.script.push_back({{image}});
    std::vector<std::u16string> messages;
    view_.gen_vhd_user = [&messages](CGenVHDFileDlg* d, FakeDialogView* v) {
      // OK shows its message and leaves the dialog open, so the user has to cancel to get out of
      // the command.
      d->OnOK();
      messages = v->messages;
      d->OnCancel();
    };
    sheet_->OnCommand(ID_GENERATE_VHD_FILE);
    EXPECT_EQ(messages, std::vector<std::u16string>{std::u16string(kInvalidPathText)});
  }
  {
    SCOPED_TRACE("no shell desktop folder");
    const platform::ScopedFault fault(platform::FaultCall::kShellFolder, u"",
                                      platform::ERROR_NOT_READY);
    sheet_->OnCommand(ID_GENERATE_VHD_FILE);
  }
  EXPECT_EQ(sheet_->m_bBusy, 0);
  EXPECT_EQ(fakes_.engine.generated.size(), 1u) << "only the completed run started a worker";
  // One for the cancelled browse, one before the cancelled output dialog, two for the completed
  // run and one before the missing folder. Without the shell folder no browse opens at all.
  EXPECT_EQ(browser_.shown.size(), 5u);
}

// No thread can be created: each command's first balloon is its last word,
// nothing runs, and the sheet is not busy.
TEST_F(CommandsTest, AWorkerThatCannotStartLeavesTheSheetNotBusy) {
  const std::u16string image = std::u16string(kPoint) + u"\\C.qvn";
  // The fault covers all three commands below, so none of them gets a thread.
  const platform::ScopedFault fault(platform::FaultCall::kCreateThread, u"",
                                    platform::ERROR_NOT_ENOUGH_MEMORY, -1);
  browser_.script.push_back({{image}});
  ChooseOutputFolder(u"C:\\VHD");
  sheet_->OnCommand(ID_GENERATE_VHD_FILE);
  // There is no worker whose reaping could clear the flag, so the command itself has to clear it
  // before it returns.
  EXPECT_EQ(sheet_->m_bBusy, 0);
  browser_.script.push_back({{image}});
  sheet_->OnCommand(ID_MOUNT);
  EXPECT_EQ(sheet_->m_bBusy, 0);
  sheet_->OnCommand(ID_UNMOUNT_ALL);
  EXPECT_EQ(sheet_->m_bBusy, 0);
  EXPECT_FALSE(sheet_->HasWorker());
  // Running the queue adds nothing: the three balloons below are those the commands showed
  // themselves.
  fakes_.poster.RunQueued();
  EXPECT_EQ(Balloons(), (std::vector<std::u16string>{std::u16string(kStartGenerateText),
                                                     std::u16string(kStartMountText),
                                                     std::u16string(kStartUnmountText)}));
  EXPECT_TRUE(fakes_.engine.generated.empty());
  EXPECT_TRUE(fakes_.engine.mounts.empty());
  EXPECT_TRUE(fakes_.engine.unmounts.empty());
}

// The browse connected the share store to Z:; the worker reads the image
// through it, so the mapping goes only when the timer has reaped the worker.
TEST_F(CommandsTest, AShareMappingLivesUntilTheWorkerIsReaped) {
  (void)test::MakeShareStore(host_, "Backup 1", {"C.qvn"});

  // Holds the worker inside the engine call, so the state during the copy can be checked without
  // depending on timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the worker's thread writes it while the test's thread owns it.
  std::atomic<bool> mapped_while_running{false};
  fakes_.engine.before_call = [&] {
    mapped_while_running = platform::GetDriveType(u"Z:\\") == platform::DRIVE_REMOTE;
    released.wait();
  };
  browser_.script.push_back({{u"Z:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 1\\C.qvn"}});
  ChooseOutputFolder(u"C:\\VHD");
  sheet_->OnCommand(ID_GENERATE_VHD_FILE);
  EXPECT_EQ(browser_.shown[0].selected, u"Z:\\QVNImageBackup\\RecoveryPoint\\QVNHOST");
  // A tick while the worker is blocked must neither reap it nor drop the mapping.
  sheet_->OnTimer();
  EXPECT_TRUE(sheet_->HasWorker());
  EXPECT_EQ(platform::GetDriveType(u"Z:\\"), platform::DRIVE_REMOTE);
  // While it runs the tray answers with the busy text.
  sheet_->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  EXPECT_TRUE(view_.menus.empty());
  EXPECT_EQ(fakes_.tray.balloons.back().text, kGeneratingText);
  // Has to come before Reap, which would otherwise use up its ticks on a worker that cannot
  // finish.
  release.set_value();
  ASSERT_NO_FATAL_FAILURE(Reap());
  EXPECT_TRUE(mapped_while_running);
  EXPECT_EQ(platform::GetDriveType(u"Z:\\"), platform::DRIVE_NO_ROOT_DIR);

  // Without a worker the mapping goes at once.
  fakes_.engine.before_call = nullptr;
  // The cancelled browse starts no worker, so no tick follows: the mapping must be gone when
  // OnCommand returns. This is the third browse of the test, hence shown[2].
  browser_.script.push_back({{}, true});
  sheet_->OnCommand(ID_MOUNT);
  EXPECT_EQ(browser_.shown[2].selected, u"Z:\\QVNImageBackup\\RecoveryPoint\\QVNHOST");
  EXPECT_EQ(platform::GetDriveType(u"Z:\\"), platform::DRIVE_NO_ROOT_DIR);
  EXPECT_TRUE(platform::ListConnections().empty());
}

// ------------------------------------------------------------------------ Mount

TEST_F(CommandsTest, MountOfALocalImageStartsAtOnceAndNamesTheLetter) {
  const std::u16string image = std::u16string(kPoint) + u"\\C.qvn";
  // A positive result is the drive's index counted from A:, so 5 is F: and 25 is Z:. 0 means that
  // no letter was free, not A:. Negative results share one failure text, and 26, past the last
  // letter, shows nothing but still clears the busy flag.
  const struct {
    int result;
    std::u16string_view text;  // empty: no balloon after "Start mount..."
    uint32_t kind;
  } cases[] = {
      {5, u"Mount F: successfully.", NIIF_INFO}, {25, u"Mount Z: successfully.", NIIF_INFO},
      {0, kMountNoLetterText, NIIF_WARNING},     {-1, kMountFailedText, NIIF_ERROR},
      {-3, kMountFailedText, NIIF_ERROR},        {26, u"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fakes_.engine.mount_result = c.result;
    fakes_.tray.balloons.clear();
    browser_.script.push_back({{image}});
    sheet_->OnCommand(ID_MOUNT);
    EXPECT_EQ(sheet_->m_strBusyText, kMountingText);
    ASSERT_NO_FATAL_FAILURE(Reap());
    EXPECT_EQ(sheet_->m_bBusy, 0);
    ASSERT_EQ(fakes_.tray.balloons.size(), c.text.empty() ? 1u : 2u);
    EXPECT_EQ(fakes_.tray.balloons[0].text, kStartMountText);
    if (!c.text.empty()) {
      EXPECT_EQ(fakes_.tray.balloons[1].text, c.text);
      EXPECT_EQ(fakes_.tray.balloons[1].kind, c.kind);
    }
  }
  EXPECT_EQ(fakes_.engine.mounts, std::vector<std::u16string>(6, image));
  EXPECT_TRUE(fakes_.engine.generated.empty()) << "a local image needs no copy";
  EXPECT_TRUE(view_.questions.empty());
}

TEST_F(CommandsTest, MountFromANetworkDriveMountsALocalCopy) {
  const std::string share = host_.root() + "/shares/store";
  fs::create_directories(share + "/RecoveryPoint/SERVER1/Backup 2010-05-01 120000");
  fs::create_directories(share + "/Images/Point");
  test::WriteFileBytes(share + "/RecoveryPoint/SERVER1/Backup 2010-05-01 120000/C.qvn", "x");
  test::WriteFileBytes(share + "/Images/Point/D.qvn", "x");
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", share, u"", u""));
  // Z: is connected by hand and the store is still D:, so the browse makes no mapping of its own,
  // and the drive stays for all the cases below.
  platform::NetResource resource;
  resource.local_name = u"Z:";
  resource.remote_name = u"\\\\FILER\\Store";
  ASSERT_EQ(platform::WNetAddConnection2(resource, u"", u"", 0), platform::NO_ERROR);
  const std::u16string image = u"Z:\\RecoveryPoint\\SERVER1\\Backup 2010-05-01 120000\\C.qvn";

  {
    SCOPED_TRACE("No at the question");
    browser_.script.push_back({{image}});
    // No ends the command before an output dialog or a worker is started.
    view_.answers = {IDNO};
    sheet_->OnCommand(ID_MOUNT);
    EXPECT_EQ(view_.questions, std::vector<std::u16string>{std::u16string(kRemoteCopyQuestion)});
    EXPECT_EQ(sheet_->m_bBusy, 0);
    EXPECT_FALSE(sheet_->HasWorker());
  }
  {
    SCOPED_TRACE("Yes, copied, the copy mounted");
    // 7 counts from A:, so the balloon names H:.
    fakes_.engine.mount_result = 7;
    browser_.script.push_back({{image}});
    view_.answers = {IDYES};
    ChooseOutputFolder(u"C:\\VHD");
    sheet_->OnCommand(ID_MOUNT);
    ASSERT_NO_FATAL_FAILURE(Reap());
    ASSERT_EQ(fakes_.engine.generated.size(), 1u);
    EXPECT_EQ(fakes_.engine.generated[0],
              (std::pair<std::u16string, std::u16string>{image, u"C:\\VHD"}));
    // What is mounted is the copy, not the image on Z:: the image's folder and name below the
    // output folder, with .vhd in place of .qvn.
    EXPECT_EQ(fakes_.engine.mounts,
              std::vector<std::u16string>{u"C:\\VHD\\Backup 2010-05-01 120000\\C.vhd"});
    // One worker does both steps, so there is a single start balloon, the one for the copy, and
    // the outcome is that of the mount. "Start mount..." is not shown.
    EXPECT_EQ(Balloons(), (std::vector<std::u16string>{std::u16string(kStartGenerateText),
                                                       u"Mount H: successfully."}));
  }
  {
    SCOPED_TRACE("an image outside the store's layout: the copy is where it was written");
    fakes_.tray.balloons.clear();
    browser_.script.push_back({{u"Z:\\Images\\Point\\D.qvn"}});
    view_.answers = {IDYES};
    // The closing backslash must not be doubled in the path that is mounted.
    ChooseOutputFolder(u"C:\\VHD\\");
    sheet_->OnCommand(ID_MOUNT);
    ASSERT_NO_FATAL_FAILURE(Reap());
    EXPECT_EQ(fakes_.engine.mounts.back(), u"C:\\VHD\\Point\\D.vhd");
  }
  {
    SCOPED_TRACE("the copy fails: nothing is mounted");
    fakes_.engine.generate_result = -1;
    fakes_.tray.balloons.clear();
    browser_.script.push_back({{image}});
    view_.answers = {IDYES};
    ChooseOutputFolder(u"C:\\VHD");
    sheet_->OnCommand(ID_MOUNT);
    ASSERT_NO_FATAL_FAILURE(Reap());
    // The two mounts of the cases before; the failed copy adds none.
    EXPECT_EQ(fakes_.engine.mounts.size(), 2u);
    EXPECT_EQ(Balloons(), (std::vector<std::u16string>{std::u16string(kStartGenerateText),
                                                       std::u16string(kGenerateFailedText)}));
  }
  {
    SCOPED_TRACE("Yes, then the output dialog cancelled");
    browser_.script.push_back({{image}});
    view_.answers = {IDYES};
    view_.gen_vhd_user = [](CGenVHDFileDlg* d, FakeDialogView*) { d->OnCancel(); };
    sheet_->OnCommand(ID_MOUNT);
    EXPECT_FALSE(sheet_->HasWorker());
  }
  EXPECT_EQ(sheet_->m_bBusy, 0);

  // A drive of any other type is refused.
  (void)host_.AddFolderDrive(u'R', platform::DriveType::kRamdisk);
  test::WriteFileBytes(host_.LinuxPath(u"R:\\") + "/C.qvn", "x");
  fakes_.tray.balloons.clear();
  browser_.script.push_back({{u"R:\\C.qvn"}});
  sheet_->OnCommand(ID_MOUNT);
  EXPECT_FALSE(sheet_->HasWorker());
  ASSERT_EQ(fakes_.tray.balloons.size(), 1u);
  EXPECT_EQ(fakes_.tray.balloons[0].text, kCannotMountRemoteText);
  EXPECT_EQ(fakes_.tray.balloons[0].kind, NIIF_ERROR);
  EXPECT_EQ(sheet_->m_bBusy, 0);
}

// The last two parts of the image's path are kept and its extension becomes .vhd; everything
// before them is dropped. With fewer than two parts below the drive the result is empty, which a
// caller has to check before it mounts.
TEST(LocalCopyPathTest, TheImagesFolderAndNameBelowTheOutputFolder) {
  EXPECT_EQ(LocalCopyPath(u"Z:\\QVNImageBackup\\RecoveryPoint\\SERVER1\\Backup 2010-05-01 "
                          u"120000\\C.qvn",
                          u"E:\\VHD"),
            u"E:\\VHD\\Backup 2010-05-01 120000\\C.vhd");
  // An output folder that already ends with a backslash gets no second one.
  EXPECT_EQ(LocalCopyPath(u"Z:\\P\\C.qvn", u"E:\\"), u"E:\\P\\C.vhd");
  EXPECT_EQ(LocalCopyPath(u"Z:\\C.qvn", u"E:\\VHD"), u"") << "no folder name";
  EXPECT_EQ(LocalCopyPath(u"C.qvn", u"E:\\VHD"), u"");
}

// --------------------------------------------------------------------- Unmount

TEST_F(CommandsTest, UnmountItemsPassTheirDriveAndShowTheOutcome) {
  // The drive's index is the item's id less 32780: 32785 gives 5 (F:) and 32805 gives 25 (Z:). The
  // item for all drives passes 0xFFFFFFFF instead of an index. A result without a text of its own,
  // such as -4, ends silently after the start balloon.
  const struct {
    uint32_t id;
    int result;
    uint32_t index;
    std::u16string_view text;  // empty: none after "Start unmount..."
    uint32_t kind;
  } cases[] = {
      {32785, 0, 5, kUnmountDoneText, NIIF_INFO},
      {ID_UNMOUNT_ALL, 0, 0xFFFFFFFFu, kUnmountDoneText, NIIF_INFO},
      {32780, -1, 0, kUnmountFailedText, NIIF_ERROR},
      {32805, -2, 25, kUnmountSomeText, NIIF_WARNING},
      {32782, -3, 2, kNoMountLibraryText, NIIF_ERROR},
      {32782, -4, 2, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fakes_.engine.unmount_result = c.result;
    fakes_.tray.balloons.clear();
    sheet_->OnCommand(c.id);
    EXPECT_EQ(sheet_->m_strBusyText, kUnmountingText);
    // The sheet keeps the id of the chosen item, not the index the engine receives.
    EXPECT_EQ(sheet_->m_nUnmountId, c.id);
    ASSERT_NO_FATAL_FAILURE(Reap());
    EXPECT_EQ(fakes_.engine.unmounts.back(), c.index);
    ASSERT_EQ(fakes_.tray.balloons.size(), c.text.empty() ? 1u : 2u);
    EXPECT_EQ(fakes_.tray.balloons[0].text, kStartUnmountText);
    if (!c.text.empty()) {
      EXPECT_EQ(fakes_.tray.balloons[1].text, c.text);
      EXPECT_EQ(fakes_.tray.balloons[1].kind, c.kind);
    }
    EXPECT_EQ(sheet_->m_bBusy, 0);
  }

  // A worker that cannot start (one still runs) leaves "Start unmount..."
  // as the last word and the sheet not busy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fakes_.engine.before_call = [&] { released.wait(); };
  // This worker stays blocked in the engine, so it still takes the only worker place when the
  // second command arrives.
  sheet_->OnCommand(32785);
  ASSERT_TRUE(sheet_->HasWorker());
  // Drops the first command's start balloon, so that the one found below belongs to the second.
  fakes_.tray.balloons.clear();
  sheet_->OnCommand(32786);
  EXPECT_EQ(sheet_->m_bBusy, 0);
  EXPECT_EQ(Balloons(), std::vector<std::u16string>{std::u16string(kStartUnmountText)});
  // Released before Reap, and before the promise goes out of scope, because the worker waits on it
  // through a reference to this test's local.
  release.set_value();
  ASSERT_NO_FATAL_FAILURE(Reap());
  // The last index is still 5: the second item would have passed 6, and it never reached the
  // engine.
  EXPECT_EQ(fakes_.engine.unmounts.back(), 5u);
}

}  // namespace
}  // namespace qvn
