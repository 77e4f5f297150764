// The settings sheet's presenter: start modes, the status poll's balloons,
// the tray's busy rule and menu, the OK and Cancel rules and the worker slot,
// on a temporary host with every other seam faked.
#include "client/core/sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cipher/des_cipher.h"
#include "engine/settings_key.h"
#include "engine/settings_key_write.h"
#include "engine/shared_state.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/client_fakes.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

using test::AccountTry;
using test::Balloon;

// 64 bits, because the volume sizes below exceed 32.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The sheet gets its services from fakes_ and a pointer to view_, so both have to outlive it. A
// sheet held in a test's local variable is destroyed before the fixture's members, which keeps
// that order.
class SheetTest : public ::testing::Test {
 protected:
  // Free bytes stand before total bytes. D: and E: tie at 20 GiB, and the setup test expects the
  // later one, E:, to be proposed.
  void SetUp() override {
    fakes_.volumes.drives[u'C'] = {u"System", 80 * kGiB, 100 * kGiB};
    fakes_.volumes.drives[u'D'] = {u"Data", 20 * kGiB, 40 * kGiB};
    fakes_.volumes.drives[u'E'] = {u"Backup", 20 * kGiB, 50 * kGiB};
  }

  // A sheet started as the start-up routine starts it.
  std::unique_ptr<CMOXLSheet> Start(int mode) {
    // Unlike a fixture that resets its view here, this one leaves view_ as the test prepared it,
    // because account_tries must be in place before OnInitDialog asks for the account. That call
    // can also end the sheet, in setup or after a refused account, so callers check ended(). A
    // test that starts twice assigns a new view itself.
    auto sheet = std::make_unique<CMOXLSheet>(fakes_.services());
    sheet->StartMode = mode;
    sheet->SetMainWindow(true);
    sheet->OnInitDialog(&view_);
    return sheet;
  }

  // Creates the key when needed. A failed ASSERT leaves this helper only, not the test that called
  // it.
  void Store(std::u16string_view name, std::u16string_view text) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsText(key, name, platform::REG_MULTI_SZ, text), platform::ERROR_SUCCESS);
  }
  // Takes the password in clear and leaves the enciphering to WritePlainPassword, so a test that
  // reads it back has to decipher it first.
  void StorePassword(std::u16string_view plain) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WritePlainPassword(key, kPasswordValue, plain), platform::ERROR_SUCCESS);
  }
  // Reads the record from the registry again, so a test compares what was saved and not what the
  // sheet holds in memory.
  static SettingsValues Stored() {
    SettingsValues values;
    EXPECT_EQ(LoadSettingsValues(&values), platform::ERROR_SUCCESS);
    return values;
  }

  test::TempHost host_;
  test::FakeClientServices fakes_;
  test::FakeSheetView view_;
};

// The first character alone decides, and its case counts: "axe" is an automatic start like "auto",
// while "Auto" and " auto" are normal ones. Parsing needs no host, hence a plain TEST.
TEST(StartModeTest, FirstCharacterOfTheCommandLine) {
  const std::pair<std::u16string_view, int> cases[] = {
      {u"", START_NORMAL},      {u"auto", START_AUTO},    {u"a", START_AUTO},
      {u"axe", START_AUTO},     {u"Auto", START_NORMAL},  {u"/auto", START_NORMAL},
      {u" auto", START_NORMAL}, {u"setup", START_SETUP},  {u"s", START_SETUP},
      {u"sx", START_SETUP},     {u"Setup", START_NORMAL}, {u"x", START_NORMAL},
  };
  for (const auto& [line, mode] : cases) {
    EXPECT_EQ(ParseStartMode(line), mode) << platform::ToUtf8(line);
  }
}

// The first non-zero status is the baseline; only a change to one of the four
// outcomes shows a balloon, titled "Quorvane".
TEST_F(SheetTest, StatusSequencesShowBalloonsForChangedOutcomes) {
  // The four outcomes in the order 2, -3, -2 and -1 of the status. Success is shown as
  // information, the other three as errors.
  const Balloon done{u"Quorvane", std::u16string(kCustomDoneText), NIIF_INFO};
  const Balloon no_access{u"Quorvane", std::u16string(kNoAccessText), NIIF_ERROR};
  const Balloon no_space{u"Quorvane", std::u16string(kWriteFailedText), NIIF_ERROR};
  const Balloon failed{u"Quorvane", std::u16string(kFailedText), NIIF_ERROR};
  // In the first case 0 sets no baseline, 1 becomes it, 4 and 5 are changes without a balloon, the
  // first 2 shows one, and the repeated 2s are no change.
  const struct {
    std::vector<int32_t> statuses;
    std::vector<Balloon> balloons;
  } cases[] = {
      {{0, 1, 4, 5, 2, 2, 2}, {done}},
      {{1, 4, 5, -3}, {no_access}},
      {{1, 5, -2}, {no_space}},
      {{1, 3, -1}, {failed}},
      {{2, 5, 2}, {done}},  // a 2 seen first is only the baseline
      {{1, 0, 2}, {}},      // back at 0: the next value is a new baseline
      {{1, 2, 1, 2}, {done, done}},
      {{1, 3, 1, 4, 5, 1}, {}},  // scheduled runs that succeeded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    // Fakes and sheet are new for each case, since both the balloons shown and the last status
    // seen would otherwise run on into the next.
    test::FakeClientServices fakes;
    CMOXLSheet sheet(fakes.services());
    sheet.StartMode = START_AUTO;
    sheet.SetMainWindow(true);
    test::FakeSheetView view;
    sheet.OnInitDialog(&view);
    // One status is queued before each tick, so the ticks see the sequence in its order.
    for (int32_t s : c.statuses) {
      fakes.engine.statuses.push_back(s);
      sheet.OnTimer();
    }
    // Fatal on a wrong count, because the loop below indexes both lists.
    ASSERT_EQ(fakes.tray.balloons.size(), c.balloons.size());
    for (size_t i = 0; i < c.balloons.size(); ++i) {
      EXPECT_EQ(fakes.tray.balloons[i].title, c.balloons[i].title);
      EXPECT_EQ(fakes.tray.balloons[i].text, c.balloons[i].text);
      EXPECT_EQ(fakes.tray.balloons[i].kind, c.balloons[i].kind);
    }
  }
}

TEST_F(SheetTest, TrayDataAndTimerOfAStartedSheet) {
  std::unique_ptr<CMOXLSheet> sheet = Start(START_AUTO);
  EXPECT_EQ(fakes_.tray.adds, 1);
  const TrayIconData& data = fakes_.tray.last;
  EXPECT_EQ(data.uID, 128u);
  // NIF_INFO is absent: adding the icon shows no balloon, although the balloon's title and timeout
  // are already filled in.
  EXPECT_EQ(data.uFlags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  EXPECT_EQ(data.uCallbackMessage, WM_TRAY_NOTIFY);
  EXPECT_EQ(data.szTip, u"Quorvane");
  EXPECT_EQ(data.szInfoTitle, u"Quorvane");
  EXPECT_EQ(data.uTimeout, 5u);
  EXPECT_EQ(view_.timer_ms, 1000u);
  // The fake tray belongs to the fixture and outlives the sheet, so the removal of the icon can
  // still be seen.
  sheet.reset();
  EXPECT_FALSE(fakes_.tray.shown) << "the icon goes with the sheet";
}

// The window is kept hidden in two steps: OnInitDialog sends it to the bottom without showing it
// and posts a Cancel, which hides instead of closing because the main window is set.
TEST_F(SheetTest, AutoStartStaysInTheTrayUntilADoubleClick) {
  std::unique_ptr<CMOXLSheet> sheet = Start(START_AUTO);
  EXPECT_EQ(view_.shows, 0);
  EXPECT_FALSE(view_.visible);
  EXPECT_TRUE(view_.sent_to_bottom);
  EXPECT_EQ(view_.posted, std::vector<uint32_t>{IDCANCEL});
  EXPECT_FALSE(sheet->m_settingPage.controls().run_option_visible);
  EXPECT_EQ(view_.account_runs, 0);

  // No message loop runs here, so the test delivers the posted command itself.
  sheet->OnCommand(IDCANCEL);  // the posted Cancel, once the loop runs
  EXPECT_FALSE(sheet->ended());
  EXPECT_FALSE(view_.visible);

  // No destination stored: the Destination page was chosen at start.
  fakes_.volumes.drives.erase(u'D');
  // D: was removed just before, so lists kept from the start would still count three entries; two
  // show that opening the window reads the volumes again.
  sheet->OnTrayNotify(kTrayIconId, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(view_.visible);
  EXPECT_EQ(view_.active, kDestinationPage);
  EXPECT_EQ(sheet->m_destPage.controls().drives.size(), 2u) << "the drive list is built again";
  EXPECT_EQ(sheet->m_sourcePage.controls().rows.size(), 2u) << "the volume list is built again";
  // Other icons and mouse messages are ignored.
  view_.visible = false;
  // The icon's own id is 128. The window was marked hidden by hand above, so a wrong reaction to
  // either call would make it visible again.
  sheet->OnTrayNotify(129, WM_LBUTTONDBLCLK);
  sheet->OnTrayNotify(kTrayIconId, 0x0201);  // WM_LBUTTONDOWN
  EXPECT_FALSE(view_.visible);
}

// The start page is the first one still lacking an answer: Destination without a destination,
// Source when just the source is missing, and General when both are stored, as
// AnEmptyNumberKeepsThePage relies on.
TEST_F(SheetTest, NormalStartShowsTheChosenPageAndTheRunOption) {
  Store(kDestinationValue, u"E:");
  std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
  EXPECT_TRUE(view_.visible);
  EXPECT_EQ(view_.active, kSourcePage) << "Source is empty";
  EXPECT_TRUE(sheet->m_settingPage.controls().run_option_visible);
  EXPECT_FALSE(sheet->m_settingPage.controls().run_option);
  EXPECT_EQ(view_.account_runs, 0) << "no account stored, no password asked";
  // Pages that were not shown have to exist too, since a save takes values from several of them.
  for (int i = 0; i < kPageCount; ++i) EXPECT_TRUE(sheet->page(i).created()) << i;
}

TEST_F(SheetTest, SetupWithTheAccountCancelledStillStoresEveryDefault) {
  // The third member marks the try as cancelled.
  view_.account_tries = {{u"", u"", true}};
  std::unique_ptr<CMOXLSheet> sheet = Start(START_SETUP);
  EXPECT_EQ(view_.account_modes, std::vector<int>{0});
  EXPECT_TRUE(sheet->ended());
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(view_.shows, 0);
  // A setup start does its work inside OnInitDialog and ends there, so it leaves no icon in the
  // tray and shows no window.
  EXPECT_EQ(fakes_.tray.adds, 0);

  // Cancelling skips the account but not the save: the proposals and defaults are written and the
  // user name stays empty.
  const SettingsValues stored = Stored();
  EXPECT_EQ(SettingsText(stored.destination), u"E:") << "the proposed drive";
  EXPECT_EQ(SettingsText(stored.source), u"C") << "the system volume";
  EXPECT_EQ(stored.frequency, 0u);
  EXPECT_EQ(stored.maintain_time, 0u);
  EXPECT_EQ(stored.daily_prune_days, 3u);
  EXPECT_EQ(stored.prune_days, 90u);
  EXPECT_EQ(stored.space_present, 80u);
  EXPECT_EQ(SettingsText(stored.username), u"");
}

// The first try fails at the logon and brings one message, the second is accepted. The account is
// stored only once a logon has proven it.
TEST_F(SheetTest, SetupStoresTheProvenAccount) {
  fakes_.logon.accounts = {{u"QVNHOST\\backup", u"Secret1"}};
  view_.account_tries = {{u"QVNHOST\\backup", u"wrong"}, {u"QVNHOST\\backup", u"Secret1"}};
  std::unique_ptr<CMOXLSheet> sheet = Start(START_SETUP);
  EXPECT_TRUE(sheet->ended());
  EXPECT_EQ(view_.messages, std::vector<std::u16string>{u"Invalid User or Password."});
  const SettingsValues stored = Stored();
  EXPECT_EQ(SettingsText(stored.username), u"QVNHOST\\backup");
  // "Secret1" has 7 UTF-16 units, which take two blocks of four units, 16 bytes.
  EXPECT_EQ(StoredPasswordSize(stored.password), 16u);
}

// The stored password is deliberately not the valid one, so the sheet cannot pass by using it: the
// logon has to be made with what is typed.
TEST_F(SheetTest, NormalStartWithAnAccountAsksForItsPassword) {
  Store(kDestinationValue, u"E:");
  Store(kSourceValue, u"C");
  Store(kUsernameValue, u"backup");
  StorePassword(u"stale");
  fakes_.logon.accounts = {{u"backup", u"fresh"}};

  {
    SCOPED_TRACE("cancelled: the program ends before its window is shown");
    view_.account_tries = {{u"", u"", true}};
    std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
    // The account dialog runs in mode 1 here and in mode 0 during setup; in mode 1 it is given the
    // stored user.
    EXPECT_EQ(view_.account_modes, std::vector<int>{1});
    EXPECT_EQ(view_.account_users, std::vector<std::u16string>{u"backup"});
    EXPECT_TRUE(sheet->ended());
    EXPECT_EQ(view_.shows, 0);
  }
  {
    SCOPED_TRACE("three failures end it too");
    // The first sheet has ended with its block, so the view can be replaced; its messages and
    // tries would otherwise be counted again.
    view_ = test::FakeSheetView();
    // The fourth try would succeed with "fresh", so ending shows that it is not reached.
    view_.account_tries = {{u"x", u"a"}, {u"x", u"b"}, {u"x", u"c"}, {u"x", u"fresh"}};
    std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
    EXPECT_EQ(view_.messages.size(), 3u);
    EXPECT_TRUE(sheet->ended());
    // The last call is looked at because the logon fake keeps the calls of the earlier block. The
    // typed "x" is replaced by the stored "backup".
    EXPECT_EQ(fakes_.logon.calls.back(),
              (std::pair<std::u16string, std::u16string>{u"backup", u"c"}))
        << "the user field is fixed";
  }
  {
    SCOPED_TRACE("proven: saved and shown; the typed password is not stored");
    view_ = test::FakeSheetView();
    view_.account_tries = {{u"", u"fresh"}};
    std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
    EXPECT_FALSE(sheet->ended());
    EXPECT_TRUE(view_.visible);
    SettingsValues stored = Stored();
    EXPECT_EQ(stored.daily_prune_days, 3u) << "the start-up save wrote the defaults";
    // Deciphers in place, so the text has to be read after it. "stale" shows that the start-up
    // save wrote back the loaded password and not the typed one.
    DecipherPassword(stored.password);
    EXPECT_EQ(PasswordText(stored.password), u"stale");
  }
}

TEST_F(SheetTest, BusyShowsItsBalloonInsteadOfMenuOrWindow) {
  std::unique_ptr<CMOXLSheet> sheet = Start(START_AUTO);
  // Set by hand in place of a running worker. Both the right click and the double click are then
  // answered by a balloon, which makes two.
  sheet->m_bBusy = 1;
  sheet->m_strBusyText = u"Mounting, please wait.";
  sheet->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  sheet->OnTrayNotify(kTrayIconId, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(view_.menus.empty());
  EXPECT_FALSE(view_.visible);
  ASSERT_EQ(fakes_.tray.balloons.size(), 2u);
  EXPECT_EQ(fakes_.tray.balloons[0].text, u"Mounting, please wait.");
  EXPECT_EQ(fakes_.tray.balloons[0].kind, NIIF_INFO);

  // Without a text the balloon is left out, but the menu stays blocked: m_bBusy decides that, not
  // the text.
  sheet->m_strBusyText.clear();
  sheet->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  EXPECT_EQ(fakes_.tray.balloons.size(), 2u) << "no text, no balloon";
  EXPECT_TRUE(view_.menus.empty());

  sheet->m_bBusy = 0;
  sheet->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  EXPECT_EQ(view_.menus.size(), 1u);
}

TEST_F(SheetTest, RightClickBuildsTheMenuAtTheCursor) {
  std::unique_ptr<CMOXLSheet> sheet = Start(START_AUTO);
  // The index is the drive's place in the alphabet from 0, so 5 is F: and 7 is H:.
  fakes_.engine.mounted[5] = u'F';
  fakes_.engine.mounted[7] = u'H';
  sheet->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  // The engine is asked once for the whole menu, not once per drive.
  EXPECT_EQ(fakes_.engine.mount_queries, 1);
  ASSERT_EQ(view_.menus.size(), 1u);
  const std::vector<MenuItem>& menu = view_.menus[0];
  // Fatal, because front() and back() need a menu that is not empty.
  ASSERT_GE(menu.size(), 3u);
  EXPECT_EQ(menu.front().text, u"&Backup Setting");
  EXPECT_EQ(menu.front().id, ID_BACKUP_SETTING);
  EXPECT_EQ(menu.back().text, u"&Exit");
  EXPECT_EQ(menu.back().id, ID_EXIT);
  // The Unmount items of the mounted drives, in drive order.
  const auto files = std::find_if(menu.begin(), menu.end(),
                                  [](const MenuItem& m) { return m.text == u"&Restore Files"; });
  ASSERT_NE(files, menu.end());
  std::vector<std::u16string> texts;
  // A separator carries no text of its own, so it is written as "-" to keep its place in the
  // comparison.
  for (const MenuItem& m : files->submenu) texts.push_back(m.separator() ? u"-" : m.text);
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"&Mount", u"-", u"Unmount F:", u"Unmount H:",
                                                u"&Unmount All"}));
  EXPECT_EQ(view_.menu_at.x, view_.cursor.x);
  EXPECT_EQ(view_.menu_at.y, view_.cursor.y);

  // "&Backup Setting": the window's bottom-right corner at the cursor.
  view_.menu_choice = ID_BACKUP_SETTING;
  // The fake view answers the menu with menu_choice, so the chosen command is carried out within
  // this same call.
  sheet->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  EXPECT_TRUE(view_.visible);
  // The corner moves to the cursor while the width remains 400, so the window is shifted and not
  // stretched.
  EXPECT_EQ(view_.rect.right, view_.cursor.x);
  EXPECT_EQ(view_.rect.bottom, view_.cursor.y);
  EXPECT_EQ(view_.rect.right - view_.rect.left, 400) << "size unchanged";

  view_.menu_choice = ID_EXIT;
  sheet->OnTrayNotify(kTrayIconId, WM_RBUTTONUP);
  EXPECT_TRUE(sheet->ended());
  EXPECT_TRUE(view_.ended);
  // Exit clears the main window; with it still set, the Cancel that follows would merely hide the
  // sheet.
  EXPECT_FALSE(sheet->HasMainWindow());
}

// OK saves and hides; the window comes back with the same values. Cancel
// hides without saving. With the main-window pointer cleared Cancel closes.
TEST_F(SheetTest, OkSavesAndHidesCancelHidesExitCloses) {
  // Destination and source are both stored, and no account is, so the sheet starts without asking
  // for a password.
  Store(kDestinationValue, u"E:");
  Store(kSourceValue, u"C");
  std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
  sheet->SelectPage(kGeneralPage);
  sheet->m_settingPage.controls().prune_days = u"45";
  sheet->PressOk();
  EXPECT_FALSE(view_.visible);
  EXPECT_FALSE(sheet->ended());
  EXPECT_EQ(Stored().prune_days, 45u);

  sheet->OnTrayNotify(kTrayIconId, WM_LBUTTONDBLCLK);
  EXPECT_TRUE(view_.visible);
  // The window was hidden and not destroyed, so its fields have to come back with the saved 45.
  EXPECT_EQ(sheet->m_settingPage.controls().prune_days, u"45");

  // The 46 is typed but dropped by Cancel, so the registry still has to hold 45.
  sheet->m_settingPage.controls().prune_days = u"46";
  sheet->PressCancel();
  EXPECT_FALSE(view_.visible);
  EXPECT_FALSE(sheet->ended());
  EXPECT_EQ(Stored().prune_days, 45u);

  sheet->OnExit();
  EXPECT_TRUE(sheet->ended());
}

// The check runs both when a page is left and on OK. A refusal brings one message each time, which
// is why the count rises from 1 to 2 and then 3.
TEST_F(SheetTest, AnEmptyNumberKeepsThePage) {
  Store(kDestinationValue, u"E:");
  Store(kSourceValue, u"C");
  std::unique_ptr<CMOXLSheet> sheet = Start(START_NORMAL);
  ASSERT_EQ(view_.active, kGeneralPage);
  sheet->m_settingPage.controls().daily_prune_days = u"";
  EXPECT_FALSE(sheet->SelectPage(kSourcePage));
  EXPECT_EQ(view_.active, kGeneralPage);
  EXPECT_EQ(view_.messages, std::vector<std::u16string>{u"Please enter an integer."});
  EXPECT_EQ(view_.pages[kGeneralPage].focused, 1002);

  sheet->PressOk();
  EXPECT_EQ(view_.messages.size(), 2u);
  EXPECT_TRUE(view_.visible) << "a refused OK neither saves nor hides";
  // A save would have written the default 3, so the 0 of a value not stored shows that nothing was
  // saved, neither at start nor by the refused OK.
  EXPECT_EQ(Stored().daily_prune_days, 0u);

  // A number too large for the field's integer is refused the same way.
  sheet->m_settingPage.controls().daily_prune_days = u"99999999999";
  // Far above 2147483647, the largest 32-bit int, so the text has to be refused rather than cut to
  // some other number.
  sheet->PressOk();
  EXPECT_EQ(view_.messages.size(), 3u);
  sheet->m_settingPage.controls().daily_prune_days = u"7";
  sheet->PressOk();
  EXPECT_FALSE(view_.visible);
  EXPECT_EQ(Stored().daily_prune_days, 7u);
}

TEST_F(SheetTest, HelpOpensTheHelpFileBesideTheProgram) {
  std::unique_ptr<CMOXLSheet> sheet = Start(START_AUTO);
  // Two different pages are tried because the help file does not depend on the active one.
  for (int index : {kGeneralPage, kAboutPage}) {
    sheet->SelectPage(index);
    sheet->PressHelp();
  }
  ASSERT_EQ(fakes_.help.opened.size(), 2u);
  const std::u16string folder = platform::GetProgramFolder();
  EXPECT_EQ(fakes_.help.opened[0], folder + u"\\Quorvane.chm");
  EXPECT_EQ(fakes_.help.opened[1], fakes_.help.opened[0]);
}

// One worker slot: a second command while one runs starts nothing; an ended
// worker not yet reaped is joined before the next starts; the timer reaps it.
// A worker's balloon waits for the interface thread.
TEST_F(SheetTest, OneWorkerSlotReapedByTheTimer) {
  std::unique_ptr<CMOXLSheet> sheet = Start(START_AUTO);
  // Atomic because the test's thread sets it while the worker reads it. The worker holds
  // references to it and to the sheet, so both must last until the worker is joined.
  std::atomic<bool> release{false};
  sheet->m_bBusy = 1;
  ASSERT_TRUE(sheet->StartWorker([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Posted before m_bBusy is cleared, so once the test sees 0 the balloon is already queued.
    sheet->PostBalloon(u"Mount finished.", NIIF_INFO);
    sheet->m_bBusy = 0;
    return 0u;
  }));
  EXPECT_FALSE(sheet->StartWorker([] { return 1u; })) << "the first still runs";
  // A tick must leave a running worker in its slot; joining it here would block, since it waits
  // for release.
  sheet->OnTimer();
  EXPECT_TRUE(sheet->HasWorker());

  release = true;
  while (sheet->m_bBusy.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fakes_.tray.balloons.empty()) << "not from the worker's thread";
  // Runs the queued call on the test's own thread, which stands for the interface thread, and
  // returns how many there were.
  EXPECT_EQ(fakes_.poster.RunQueued(), 1);
  ASSERT_EQ(fakes_.tray.balloons.size(), 1u);
  EXPECT_EQ(fakes_.tray.balloons[0].text, u"Mount finished.");

  // Ended but not reaped: the next command joins it first.
  while (true) {
    // m_bBusy turns 0 a little before the thread has ended, so one tick may come too early; the
    // loop ticks until the slot is free.
    sheet->OnTimer();
    if (!sheet->HasWorker()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> done{false};
  ASSERT_TRUE(sheet->StartWorker([&] {
    done = true;
    return 0u;
  }));
  while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Refused only in the moment before the worker's end is marked.
  bool started = false;
  // done is set before the worker's function returns, so a first attempt may still be refused. The
  // retries are bounded, at least a second in all, so that a slot which stays taken fails the test
  // instead of hanging it.
  for (int i = 0; i < 1000 && !started; ++i) {
    started = sheet->StartWorker([] { return 0u; });
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(started) << "the ended worker is joined, not assigned over";
  sheet.reset();  // joins the last one
}

}  // namespace
}  // namespace qvn
