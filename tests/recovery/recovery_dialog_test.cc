// The recovery client's dialog as a presenter: the rows a hand-off record or
// a folder gives, the destinations it proposes, the countdown and the
// automatic start, the worker's reaping, the reboot and the refused close.
// The engine, the volumes, the reboot command and the window are fakes; the
// worker is a real thread whose calls the test runs as the window's loop.
#include "recovery/core/recovery_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/in_place_list.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "recovery/core/map_dialog.h"
#include "tests/support/client_fakes.h"
#include "tests/support/recovery_fakes.h"
#include "tests/support/registry_values.h"
#include "tests/support/scripted_browser.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

using platform::ToUtf8;
using test::FakeRecoveryEngine;
using test::FakeRunner;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr char16_t kPoint[] = u"D:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2026-12-29 091500";

class FakeAutoStartView : public AutoStartView {
 public:
  void Refresh() override { texts.push_back(dialog->controls().text); }
  void PostOk() override { ok_posted = true; }
  CAutoStartDlg* dialog = nullptr;
  std::vector<std::u16string> texts;
  bool ok_posted = false;
};

// The window: the countdown is run by ticking the presenter's timer, as the
// main dialog's timer keeps running under the modal countdown window.
class FakeRecoveryView : public RecoveryDialogView {
 public:
  void Refresh() override { ++refreshes; }
  void ShowMessage(std::u16string_view text) override { messages.emplace_back(text); }
  int Ask(std::u16string_view text) override {
    questions.emplace_back(text);
    return IDYES;
  }
  void PostAutoStart() override { ++auto_starts; }
  void PostRestore() override { ++restores_posted; }
  int RunAutoStart(CAutoStartDlg* dialog) override {
    countdown.dialog = dialog;
    dialog->SetView(&countdown);
    int ticks = 0;
    while (!countdown.ok_posted && ticks < cancel_after_ticks) {
      presenter->OnTimer();
      ++ticks;
    }
    dialog->SetView(nullptr);
    countdown_ticks = ticks;
    return countdown.ok_posted ? IDOK : IDCANCEL;
  }
  // The user types into each map dialog and cancels it, or, with |map_ok|,
  // types that and presses OK until the dialog ends.
  int RunMapDialog(CMapDlg* dialog) override {
    map_fields.push_back(dialog->controls().share + dialog->controls().user +
                         dialog->controls().password);
    if (!map_ok) {
      dialog->controls() = {u"\\\\FILER\\Store", u"backup", u"pw"};
      return IDCANCEL;
    }
    dialog->controls() = *map_ok;
    MapWindow window;
    dialog->OnInitDialog(&window);
    dialog->OnOK();
    return window.ended == IDOK ? IDOK : IDCANCEL;
  }
  Point GetCursorPos() override { return {800, 600}; }
  platform::HWND WindowHandle() override { return nullptr; }
  void StartTimer(uint32_t milliseconds) override { timer_ms = milliseconds; }
  void EndDialog(int result) override { ended = result; }
  std::weak_ptr<ProgressView> Progress() override { return {}; }

  struct MapWindow : MapDialogView {
    void ShowMessage(std::u16string_view) override {}
    void EndDialog(int result) override { ended = result; }
    int ended = 0;
  };

  CQVNDRClientDlg* presenter = nullptr;
  std::optional<CMapDlg::Controls> map_ok;
  FakeAutoStartView countdown;
  int cancel_after_ticks = 1000;
  int countdown_ticks = 0;
  int refreshes = 0, auto_starts = 0, restores_posted = 0, ended = 0;
  uint32_t timer_ms = 0;
  std::vector<std::u16string> messages, questions, map_fields;
};

class RecoveryDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.volumes.drives[u'C'] = {u"System", 5 * kGiB, 40 * kGiB};
    fakes_.volumes.drives[u'C'].length = 40 * kGiB;
    fakes_.volumes.drives[u'E'] = {u"", 1 * kGiB, 20 * kGiB};
    fakes_.volumes.drives[u'E'].length = 20 * kGiB;
    fakes_.volumes.system_directory = u"X:\\Windows\\System32";
    services_.volumes = &fakes_.volumes;
    services_.engine = engine_.get();
    services_.runner = &runner_;
    services_.poster = &fakes_.poster;
    dialog_ = std::make_unique<CQVNDRClientDlg>(services_);
    view_.presenter = dialog_.get();
  }

  void Image(const std::u16string& name, int32_t index, int64_t length) {
    engine_->images[std::u16string(kPoint) + u"\\" + name] = {index, length};
  }
  // Rows C.qvn (from C:), E.qvn (from E:) and F.qvn (its volume not found).
  void Record() {
    Image(u"C.qvn", 2, 40 * kGiB);
    Image(u"E.qvn", 4, 20 * kGiB);
    Image(u"F.qvn", 0, kGiB);
    dialog_->m_path = kPoint;
    dialog_->m_handoff.row_count = 5;
    SetHandoffText(dialog_->m_handoff.image_names[0], u"C.qvn");
    SetHandoffText(dialog_->m_handoff.image_names[2], u"E.qvn");
    SetHandoffText(dialog_->m_handoff.image_names[3], u"unreadable.qvn");
    SetHandoffText(dialog_->m_handoff.image_names[4], u"F.qvn");
    SetHandoffText(dialog_->m_handoff.image_names[5], u"beyond RowCount.qvn");
  }
  // Runs the window's loop until the worker has been reaped.
  void FinishWorker() {
    for (int i = 0; i < 5000 && dialog_->HasWorker(); ++i) {
      fakes_.poster.RunQueued();
      dialog_->OnTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(dialog_->HasWorker());
  }
  std::u16string Cell(size_t row, int column) { return dialog_->controls().rows[row].text[column]; }

  test::FakeClientServices fakes_;
  std::unique_ptr<FakeRecoveryEngine> engine_ = std::make_unique<FakeRecoveryEngine>();
  FakeRunner runner_;
  RecoveryServices services_;
  FakeRecoveryView view_;
  std::unique_ptr<CQVNDRClientDlg> dialog_;
};

TEST_F(RecoveryDialogTest, WithoutARecordTheListIsEmptyAndNothingCountsDown) {
  dialog_->OnInitDialog(&view_);
  EXPECT_TRUE(dialog_->controls().rows.empty());
  EXPECT_EQ(view_.auto_starts, 0);
  EXPECT_EQ(view_.timer_ms, 1000u);
  EXPECT_TRUE(dialog_->controls().reboot);
  EXPECT_EQ(dialog_->controls().title, u"Restore Volumes");
}

// Map opens a new dialog each time, so nothing typed into the last one is
// offered again; the list stays as it was.
TEST_F(RecoveryDialogTest, EachMapStartsEmptyAndLeavesTheList) {
  Record();
  dialog_->OnInitDialog(&view_);
  const size_t rows = dialog_->controls().rows.size();
  dialog_->OnBnClickedMap();
  dialog_->OnBnClickedMap();
  EXPECT_EQ(view_.map_fields, (std::vector<std::u16string>{u"", u""}));
  EXPECT_EQ(dialog_->controls().rows.size(), rows);
  EXPECT_TRUE(runner_.commands.empty());
}

TEST_F(RecoveryDialogTest, TheRecordsImagesComeTickedWithTheirVolumesProposed) {
  Image(u"X.qvn", 23, kGiB);  // from the PE's own drive: never proposed
  Record();
  SetHandoffText(dialog_->m_handoff.image_names[1], u"X.qvn");
  dialog_->OnInitDialog(&view_);
  EXPECT_EQ(view_.auto_starts, 1);
  EXPECT_EQ(ToUtf8(dialog_->controls().title), "Restore Volumns - Backup 2026-12-29 091500");
  const auto& rows = dialog_->controls().rows;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Cell(0, 0), u"C.qvn");
  EXPECT_EQ(Cell(0, 1), u"40.0 GB");
  EXPECT_EQ(Cell(0, 2), u"System (C:)");
  EXPECT_EQ(Cell(0, 3), u"40.0 GB");
  EXPECT_EQ(Cell(0, 4), u"35.0 GB");
  EXPECT_EQ(rows[0].destination_length, 40 * kGiB);
  EXPECT_EQ(Cell(1, 0), u"X.qvn");
  EXPECT_EQ(Cell(1, 2), u"");
  EXPECT_EQ(Cell(2, 2), u"Local Disk (E:)");
  EXPECT_EQ(Cell(3, 0), u"F.qvn");
  EXPECT_EQ(Cell(3, 2), u"") << "its volume was not found";
  for (const auto& row : rows) EXPECT_TRUE(row.checked);
  EXPECT_EQ(engine_->lookups.size(), 5u) << "RowCount slots, empty ones skipped";
}

// 30 down to 1, then OK on the next tick; the run it starts asks nothing,
// reboots when it succeeded; a restore started by hand afterwards asks.
TEST_F(RecoveryDialogTest, TheCountdownStartsTheRestoreAndTheRebootFollows) {
  Record();
  dialog_->OnInitDialog(&view_);
  dialog_->OnAutoStart();
  ASSERT_EQ(view_.countdown.texts.size(), 30u);
  EXPECT_EQ(ToUtf8(view_.countdown.texts.front()),
            "Restore will be started automatically after 30 seconds.");
  EXPECT_EQ(ToUtf8(view_.countdown.texts.back()),
            "Restore will be started automatically after 1 seconds.");
  EXPECT_EQ(view_.countdown_ticks, 31);
  EXPECT_EQ(dialog_->m_auto, 1);
  ASSERT_EQ(view_.restores_posted, 1);
  EXPECT_FALSE(dialog_->m_autoStartDlg);

  dialog_->OnBnClickedRestore();
  EXPECT_FALSE(dialog_->controls().enabled);
  FinishWorker();
  EXPECT_TRUE(dialog_->controls().enabled);
  EXPECT_TRUE(view_.questions.empty()) << "no ALL DATA question after the countdown";
  // The row without destination is unticked and reported, also now.
  EXPECT_EQ(view_.messages, (std::vector<std::u16string>{std::u16string(kTooSmallText)}));
  ASSERT_EQ(dialog_->controls().rows.size(), 3u);
  EXPECT_FALSE(dialog_->controls().rows[2].checked);
  EXPECT_EQ(engine_->restored.size(), 2u);
  EXPECT_EQ(dialog_->controls().status, u"Done.");
  EXPECT_EQ(runner_.commands, (std::vector<std::u16string>{u"wpeutil reboot"}));

  // By hand after the automatic run: the question guards the volumes the
  // user chose himself.
  dialog_->controls().rows[0].checked = true;
  dialog_->OnBnClickedRestore();
  FinishWorker();
  EXPECT_EQ(view_.questions, (std::vector<std::u16string>{std::u16string(kAllDataText)}));
}

TEST_F(RecoveryDialogTest, CancelInTheCountdownLeavesTheRowsAndStartsNothing) {
  Record();
  dialog_->OnInitDialog(&view_);
  view_.cancel_after_ticks = 5;
  dialog_->OnAutoStart();
  EXPECT_EQ(view_.countdown.texts.size(), 5u);
  EXPECT_EQ(view_.restores_posted, 0);
  EXPECT_EQ(dialog_->m_auto, 0);
  EXPECT_TRUE(dialog_->controls().rows[0].checked);
  EXPECT_FALSE(dialog_->HasWorker());
}

// No reboot after a run that failed, nor with the box unticked (then the
// summary tells what was restored).
TEST_F(RecoveryDialogTest, OnlyASuccessfulRunWithTheBoxTickedReboots) {
  const struct {
    const char* what;
    bool fail, reboot;
    std::vector<std::u16string> commands;
    size_t messages;  // after the size check's
  } cases[] = {
      {"success, ticked", false, true, {u"wpeutil reboot"}, 0},
      {"every restore failed", true, true, {}, 0},
      {"success, unticked", false, false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_ = std::make_unique<FakeRecoveryEngine>();
    services_.engine = engine_.get();
    runner_ = FakeRunner();
    view_ = FakeRecoveryView();
    dialog_ = std::make_unique<CQVNDRClientDlg>(services_);
    view_.presenter = dialog_.get();
    Record();
    dialog_->OnInitDialog(&view_);
    dialog_->controls().reboot = c.reboot;
    engine_->fail = c.fail;
    dialog_->OnBnClickedRestore();
    FinishWorker();
    EXPECT_EQ(runner_.commands, c.commands);
    EXPECT_EQ(view_.messages.size(), 1 + c.messages);
    if (c.messages == 1) {
      EXPECT_EQ(view_.messages[1], u"Restore C: E: successfully.");
    }
  }
}

TEST_F(RecoveryDialogTest, TheDialogDoesNotCloseWhileItsWorkerRuns) {
  Record();
  dialog_->OnInitDialog(&view_);
  dialog_->OnBnClickedRestore();
  dialog_->OnCancel();
  EXPECT_EQ(view_.ended, 0);
  FinishWorker();
  dialog_->OnCancel();
  EXPECT_EQ(view_.ended, IDCANCEL);
}

TEST_F(RecoveryDialogTest, ARestoreWithoutAThreadLeavesTheDialogUsableAndWritesNothing) {
  Record();
  dialog_->OnInitDialog(&view_);
  {
    const platform::ScopedFault fault(platform::FaultCall::kCreateThread, u"",
                                      platform::ERROR_NOT_ENOUGH_MEMORY);
    dialog_->OnBnClickedRestore();
  }
  EXPECT_FALSE(dialog_->HasWorker());
  EXPECT_TRUE(dialog_->controls().enabled);
  EXPECT_TRUE(engine_->locked.empty()) << "nothing is locked or written";
  EXPECT_TRUE(engine_->restored.empty());
  dialog_->OnCancel();
  EXPECT_EQ(view_.ended, IDCANCEL);
}

TEST_F(RecoveryDialogTest, AFolderListsAtMost26ImagesUntickedByTheirFirstLetter) {
  test::TempHost host;
  const std::string folder = host.root() + "/drives/D/point";
  std::filesystem::create_directories(folder);
  dialog_->m_path = u"D:\\point";
  dialog_->OnInitDialog(&view_);
  dialog_->FillListFromFolder();
  EXPECT_TRUE(dialog_->controls().rows.empty()) << "no images";
  EXPECT_EQ(dialog_->controls().title, u"Restore Volumns - point");

  for (int i = 0; i < 30; ++i) {
    test::WriteFileBytes(
        folder + "/" + static_cast<char>('A' + i % 26) + std::to_string(i) + ".qvn", "");
  }
  for (char16_t c = u'A'; c <= u'Z'; ++c) {
    engine_->images[std::u16string(u"D:\\point\\") + c + u".qvn"] = {0, kGiB};
  }
  dialog_->FillListFromFolder();
  ASSERT_EQ(dialog_->controls().rows.size(), 26u);
  for (const auto& row : dialog_->controls().rows) {
    EXPECT_FALSE(row.checked);
    EXPECT_EQ(row.text[kSourceSizeColumn], u"1024.0 MB");
  }
  EXPECT_NE(dialog_->controls().rows[0].text[0].find(u".qvn"), std::u16string::npos);
  EXPECT_EQ(engine_->lookups.back().size(), std::u16string(u"D:\\point\\C.qvn").size());
}

// Map, then Select... on the share as Windows PE has it (no settings key, so
// nothing pre-selected): OK only on a recovery point folder, a cancel keeps
// the list, a chosen point lists its images on Z: unticked and nothing starts
// until Restore; a point without images empties the list.
TEST_F(RecoveryDialogTest, SelectListsAPointOnTheMappedShareUntickedAndStartsNothing) {
  test::TempHost host;
  const std::string share = host.root() + "/shares/store";
  const std::string points = share + "/QVNImageBackup/RecoveryPoint/PC";
  for (const char* folder :
       {"Backup 2026-12-29 091500", "BACKUP 2010-05-01 120000", "custom - x", "Backups"}) {
    std::filesystem::create_directories(points + "/" + folder);
  }
  test::WriteFileBytes(points + "/Backup 2026-12-29 091500/C.qvn", "");
  test::WriteFileBytes(points + "/Backup 2026-12-29 091500/E.qvn", "");
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", share, u"backup", u"St0re pw"));
  const std::u16string root = u"Z:\\QVNImageBackup\\RecoveryPoint\\PC";
  const std::u16string point = root + u"\\Backup 2026-12-29 091500";
  engine_->images[point + u"\\C.qvn"] = {2, 40 * kGiB};
  engine_->images[point + u"\\E.qvn"] = {4, 20 * kGiB};

  Record();
  dialog_->OnInitDialog(&view_);  // the user cancels the countdown: it is not run
  const std::vector<CQVNDRClientDlg::Row> recorded = dialog_->controls().rows;
  view_.map_ok = CMapDlg::Controls{u"\\\\FILER\\Store", u"backup", u"St0re pw"};
  dialog_->OnBnClickedMap();
  ASSERT_EQ(platform::GetDriveType(u"Z:\\"), platform::DRIVE_REMOTE);

  test::ScriptedBrowser browser;
  browser.script = {
      {{u"Z:\\", u"Z:\\QVNImageBackup\\RecoveryPoint", root, root + u"\\Backups",
        root + u"\\BACKUP 2010-05-01 120000", root + u"\\custom - x"},
       /*cancel=*/true},
      {{point}},
      {{root + u"\\custom - x"}},
  };
  dialog_->OnBnClickedSelect();
  ASSERT_EQ(browser.shown.size(), 1u);
  const test::ScriptedBrowser::Shown& shown = browser.shown[0];
  EXPECT_EQ(shown.title, u"Please select Recovery Point:");
  EXPECT_EQ(shown.flags, 0u);
  EXPECT_EQ(shown.root.path, u"") << "My Computer";
  EXPECT_EQ(shown.caption, u"Restore Volumes");
  EXPECT_EQ(shown.rect.left, 800) << "bottom-left corner at the cursor";
  EXPECT_EQ(shown.rect.bottom, 600);
  EXPECT_EQ(shown.selected, u"") << "no settings key: nothing pre-selected";
  EXPECT_FALSE(shown.ok_at_open);
  EXPECT_EQ(shown.ok_after_select, (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_EQ(dialog_->m_path, kPoint) << "a cancelled browse changes nothing";
  EXPECT_EQ(dialog_->controls().rows.size(), recorded.size());
  EXPECT_TRUE(dialog_->controls().rows[0].checked);

  dialog_->OnBnClickedSelect();
  EXPECT_EQ(dialog_->m_path, point);
  EXPECT_EQ(dialog_->controls().title, u"Restore Volumns - Backup 2026-12-29 091500");
  auto& rows = dialog_->controls().rows;
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_FALSE(row.checked);
  EXPECT_EQ(Cell(0, kDestinationColumn), u"System (C:)");
  EXPECT_EQ(view_.auto_starts, 1) << "only the record's";
  EXPECT_EQ(view_.restores_posted, 0);
  EXPECT_TRUE(engine_->restored.empty());

  rows[0].checked = true;
  dialog_->OnBnClickedRestore();
  FinishWorker();
  EXPECT_EQ(engine_->restored, (std::vector<std::u16string>{point + u"\\C.qvn"}));
  ASSERT_FALSE(view_.questions.empty());
  EXPECT_EQ(view_.questions[0], kAllDataText) << "a restore the user starts asks";

  dialog_->OnBnClickedSelect();
  EXPECT_EQ(dialog_->m_path, root + u"\\custom - x");
  EXPECT_TRUE(dialog_->controls().rows.empty()) << "no images";
}

// A window that records what the browse's callback sends it.
class RecordingBrowseWindow : public platform::BrowseWindow {
 public:
  platform::RECT GetWindowRect() override { return {0, 0, 300, 400}; }
  void MoveWindow(int32_t, int32_t, int32_t, int32_t, bool) override {}
  void SetWindowText(std::u16string_view) override {}
  void SetSelection(std::u16string_view path) override { selected.emplace_back(path); }
  void SetExpanded(std::u16string_view path) override { expanded.emplace_back(path); }
  void EnableOk(bool) override {}
  std::vector<std::u16string> selected, expanded;
};

// Select...'s pre-selection: the computer's folder below Destination as the
// key holds it, a share named as it stands (nothing is connected), and the
// whole path cut to 255 characters; a Destination that fills its 512 bytes
// without a terminator is cut inside them.
TEST_F(RecoveryDialogTest, TheBrowsePreselectsTheComputersFolderBelowDestination) {
  test::TempHost host;
  const std::u16string tail = u"\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\";
  const std::u16string long_store = u"D:\\" + std::u16string(240, u'a');
  const std::u16string full = u"D:\\" + std::u16string(253, u'b');  // 256 units, 512 bytes
  const struct {
    std::optional<std::u16string> destination;  // nullopt: no settings key
    std::u16string expected;                    // "" nothing pre-selected
  } cases[] = {
      {std::nullopt, u""},
      {u"", u""},
      {u"D:", u"D:" + tail},
      {u"\\\\FILER\\Store", u"\\\\FILER\\Store" + tail},
      {long_store, (long_store + tail).substr(0, 255)},
      {full, full.substr(0, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.expected));
    if (c.destination) {
      platform::RegKey key;
      ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
      // The text's bytes alone, without a terminator.
      ASSERT_EQ(platform::RegSetValueEx(key, kDestinationValue, platform::REG_SZ,
                                        test::Utf16Bytes(*c.destination)),
                platform::ERROR_SUCCESS);
    }
    BrowseContext context;
    context.Kind = BROWSE_RESELECT;
    RecordingBrowseWindow window;
    EXPECT_EQ(RecoveryBrowseCallbackProc(window, platform::BFFM_INITIALIZED, nullptr, context), 0);
    const std::vector<std::u16string> expected = c.expected.empty()
                                                     ? std::vector<std::u16string>{}
                                                     : std::vector<std::u16string>{c.expected};
    EXPECT_EQ(window.selected, expected);
    EXPECT_EQ(window.expanded, expected);
  }
  EXPECT_TRUE(platform::ListConnections().empty());
}

}  // namespace
}  // namespace qvn
