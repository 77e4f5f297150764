// The restore dialog in its two modes, with a real worker thread whose calls
// into the dialog the test runs as the user-interface thread: the rows and
// proposals, the size and image checks and their questions, the lock and
// restore (the shared run, tested on its own in restore_run_test), System
// Recovery's hand-off record for a local and a share store, the reboot
// dialog, the hand-off file and the restart; and the sheet's two commands.
#include "client/core/restore_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "client/core/browse.h"
#include "client/core/in_place_list.h"
#include "client/core/sheet.h"
#include "engine/settings_key.h"
#include "engine/settings_key_write.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/clock.h"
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

// The constant is 64-bit because sizes such as 60 * kGiB do not fit in 32 bits.
constexpr int64_t kGiB = int64_t{1} << 30;
// The last folder name is what the dialog shows in its title, after the dash.
constexpr std::u16string_view kPoint =
    u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 2010-05-01 120000";

// The full path built here is the key under which the fake engine finds an image's volume data and
// check result, and the form in which it logs checked images.
std::u16string Image(std::u16string_view folder, std::u16string_view name) {
  return std::u16string(folder) + u"\\" + std::u16string(name);
}

// The ASSERTs return from this helper alone; a caller goes on after a failure, though the test is
// still marked as failed.
void StoreSetting(std::u16string_view name, std::u16string_view text) {
  platform::RegKey key;
  ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
  ASSERT_EQ(WriteSettingsText(key, name, platform::REG_BINARY, text), platform::ERROR_SUCCESS);
}

// Each test gets a temporary host, fake services and a fake view, and drives the dialog from its
// own thread, which plays the interface thread. Dialogs are locals of the tests, so they are gone
// before the fixture's members are destroyed.
class RestoreDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakePoint(kPoint, {u"C.qvn", u"E.qvn", u"F.qvn"});
    // The second value is the free space and the third the total: E: has 15 of 20 GiB free, which
    // the list shows as 5.0 GB used.
    fakes_.volumes.drives[u'C'] = {u"System", 50 * kGiB, 60 * kGiB, false, true, 60 * kGiB};
    fakes_.volumes.drives[u'E'] = {u"Data", 15 * kGiB, 20 * kGiB, false, true, 20 * kGiB};
    fakes_.volumes.drives[u'G'] = {u"", 90 * kGiB, 100 * kGiB, false, true, 100 * kGiB};
    // The index counts drive letters from A, so 2 stands for C: and 4 for E:.
    Found(kPoint, u"C.qvn", 2, 10 * kGiB);  // the system drive: never proposed
    Found(kPoint, u"E.qvn", 4, 8 * kGiB);
    Found(kPoint, u"F.qvn", 0, 4 * kGiB);  // no matching volume
  }

  void MakePoint(std::u16string_view folder, std::vector<std::u16string> names) {
    // An existing folder is no error, so a test can call MakePoint again to add images to the
    // point SetUp made.
    fs::create_directories(host_.LinuxPath(folder));
    for (const std::u16string& n : names) {
      // The content is a placeholder; the sizes in the list come from the lengths given to Found.
      test::WriteFileBytes(host_.LinuxPath(folder) + "/" + platform::ToUtf8(n), "image");
    }
  }
  void Found(std::u16string_view folder, std::u16string_view name, int32_t index, int64_t length) {
    // An image file without an entry here counts as unreadable and gets no row, as X.qvn shows,
    // unless its name is looked up as another's.
    fakes_.engine.volumes_of[Image(folder, name)] = {index, length};
  }

  std::unique_ptr<CRestoreVolDlg> Open(uint32_t mode, std::u16string_view path = kPoint) {
    auto dialog = std::make_unique<CRestoreVolDlg>(
        RestoreDialogServices{&fakes_.engine, &fakes_.volumes, &fakes_.poster});
    // Mode and path have to be set before OnInitDialog, which builds the title, the columns and
    // the rows from them.
    dialog->m_mode = mode;
    dialog->m_path = std::u16string(path);
    // The dialog works with this view from here on, so view_ may be replaced once no dialog uses
    // the old one.
    dialog->OnInitDialog(view_.get());
    return dialog;
  }
  // The user chooses |destination| for |row| in the in-place list.
  void Choose(CRestoreVolDlg* dialog, int row, std::u16string destination) {
    // The cell's text is set first because the handler works out the drive from it: "Local Disk
    // (G:)" leads to G: and its sizes.
    dialog->controls().rows[static_cast<size_t>(row)].text[kDestinationColumn] = destination;
    dialog->OnDestinationChanged(row, kDestinationColumn);
  }
  // Restore, then the interface thread's work until the timer reaps the worker.
  void Run(CRestoreVolDlg* dialog) {
    dialog->OnBnClickedRestore();
    // The view must be disabled as soon as the click returns, before any queued work has run.
    EXPECT_FALSE(view_->enabled);
    for (int i = 0; i < 5000 && dialog->HasWorker(); ++i) {
      // The worker's calls into the dialog wait in the poster's queue until this thread runs them.
      // Without this step its questions would go unanswered and the loop would use up its 5000
      // rounds.
      fakes_.poster.RunQueued();
      // The tick is what notices a finished worker, lets it go and enables the view again.
      dialog->OnTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(dialog->HasWorker());
    EXPECT_TRUE(view_->enabled);
  }
  static std::vector<bool> Ticks(CRestoreVolDlg* dialog) {
    std::vector<bool> ticks;
    // The ticks are copied out, so the result can be compared after the dialog's list has changed.
    for (const auto& r : dialog->controls().rows) ticks.push_back(r.checked);
    return ticks;
  }

  // Members are destroyed in reverse order, so the temporary host outlives the fakes and the view.
  test::TempHost host_;
  test::FakeClientServices fakes_;
  std::unique_ptr<test::FakeRestoreView> view_ = std::make_unique<test::FakeRestoreView>();
};

TEST_F(RestoreDialogTest, TheRowsOfAPointWithTheirProposals) {
  // Cxyz.qvn gets no entry of its own in the engine, yet it is readable because the lookup goes by
  // its first letter.
  MakePoint(kPoint, {u"Cxyz.qvn", u"X.qvn"});  // X.qvn does not read
  std::unique_ptr<CRestoreVolDlg> dialog = Open(kModeRestoreVolumes);
  const CRestoreVolDlg::Controls& c = dialog->controls();
  EXPECT_EQ(c.title, u"Restore Volumns - Backup 2010-05-01 120000");
  EXPECT_EQ(c.columns, 5);
  EXPECT_EQ(view_->timer_ms, 1000u);
  // The folder now holds five images, but the unreadable X.qvn is left out of the list.
  ASSERT_EQ(c.rows.size(), 4u);
  const std::u16string_view names[] = {u"C.qvn", u"Cxyz.qvn", u"E.qvn", u"F.qvn"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.rows[i].text[kSourceColumn], names[i]);
    EXPECT_FALSE(c.rows[i].checked);
  }
  EXPECT_EQ(c.rows[0].text[kSourceSizeColumn], u"10.0 GB");
  EXPECT_EQ(c.rows[1].text[kSourceSizeColumn], u"10.0 GB") << "looked up as C.qvn";
  EXPECT_EQ(c.rows[0].text[kDestinationColumn], u"") << "never the system drive";
  EXPECT_EQ(c.rows[2].text[kDestinationColumn], u"Data (E:)");
  EXPECT_EQ(c.rows[2].text[kDestinationSizeColumn], u"20.0 GB");
  // Used space is total less free: 20 - 15 = 5 GiB.
  EXPECT_EQ(c.rows[2].text[kUsedSpaceColumn], u"5.0 GB");
  EXPECT_EQ(c.rows[2].destination_length, 20 * kGiB);
  EXPECT_EQ(c.rows[3].text[kDestinationColumn], u"") << "no volume matched";

  // The user's choice fills its sizes; in System Recovery mode two columns
  // and no proposal.
  Choose(dialog.get(), 3, u"Local Disk (G:)");
  // G: has no label, so it is listed as "Local Disk". Its 100 GiB with 90 free give 10.0 GB used.
  EXPECT_EQ(c.rows[3].text[kDestinationSizeColumn], u"100.0 GB");
  EXPECT_EQ(c.rows[3].text[kUsedSpaceColumn], u"10.0 GB");
  std::unique_ptr<CRestoreVolDlg> recovery = Open(kModeSystemRecovery);
  EXPECT_EQ(recovery->controls().columns, 2);
  EXPECT_EQ(recovery->controls().rows[3].text[kDestinationColumn], u"");
}

// The questions and boxes of a local store's run, and where each answer
// leads: the size check, the image check by a test attach, the locks.
TEST_F(RestoreDialogTest, ChecksAndQuestionsOfARestoreFromALocalStore) {
  // H: holds 5 GiB in all, enough for F.qvn's 4 GiB but not for C.qvn's 10, so it serves both the
  // passing cases and the one that is too small.
  fakes_.volumes.drives[u'H'] = {u"Spare", 4 * kGiB, 5 * kGiB, false, true, 5 * kGiB};
  const std::u16string c = Image(kPoint, u"C.qvn");
  const std::u16string e = Image(kPoint, u"E.qvn");
  const std::u16string f = Image(kPoint, u"F.qvn");
  const std::u16string all_data(kAllDataText);
  const std::u16string done = u"Restore E: H: successfully.";
  // Each row gives the user's input, the engine's failures and the scripted answers, then what the
  // run must show and leave behind. Example: with three rows ticked and C.qvn failing, the first
  // Yes drops C.qvn, the second accepts the loss of data, and E: and H: are restored with C.qvn's
  // row left unticked.
  const struct {
    const char* what;
    std::array<std::u16string, 3> destinations;  // of C.qvn (10 GiB), E.qvn (8), F.qvn (4)
    std::vector<bool> ticks;
    std::map<std::u16string, int32_t> failing;  // image checks that fail
    std::deque<int> answers;
    std::vector<std::u16string> questions;
    std::vector<std::u16string> messages;
    std::vector<std::u16string> checked;  // the images test-attached
    std::vector<char16_t> restored;
    std::u16string status;
    std::vector<bool> ticks_after;  // the list as the run left it
  } cases[] = {
      {"all pass", {u"", u"Data (E:)", u"Spare (H:)"}, {false, true, true}, {}, {IDYES},
       {all_data}, {done}, {e, f}, {u'E', u'H'}, u"Done.", {false, true, true}},
      {"one of three fails, Yes", {u"Local Disk (G:)", u"Data (E:)", u"Spare (H:)"},
       {true, true, true}, {{c, -1}}, {IDYES, IDYES},
       {u"Check C.qvn failed, do you want to just restore other volumes?", all_data},
       {done}, {c, e, f}, {u'E', u'H'}, u"Done.", {false, true, true}},
      {"one fails, No", {u"Local Disk (G:)", u"Data (E:)", u""}, {true, true, false},
       {{e, -1}}, {IDNO}, {u"Check E.qvn failed, do you want to just restore other volumes?"},
       {}, {c, e}, {}, u"Checking E.qvn...", {true, false, false}},
      {"all fail", {u"", u"Data (E:)", u"Spare (H:)"}, {false, true, true}, {{e, -1}, {f, -1}},
       {}, {}, {u"Check E.qvn F.qvn failed, no volume will be restore."}, {e, f}, {},
       u"Checking F.qvn...", {false, false, false}},
      {"nothing ticked", {u"", u"Data (E:)", u""}, {false, false, false}, {}, {}, {},
       {std::u16string(kNothingSelectedText)}, {}, {}, u"", {false, false, false}},
      {"too small, then nothing left", {u"Spare (H:)", u"", u""}, {true, false, false}, {},
       {}, {}, {std::u16string(kTooSmallText), std::u16string(kNothingSelectedText)}, {}, {},
       u"", {false, false, false}},
      {"No at ALL DATA", {u"", u"Data (E:)", u"Spare (H:)"}, {false, true, true}, {}, {IDNO},
       {all_data}, {}, {e, f}, {}, u"Done.", {false, true, true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The engine is shared by the cases and its logs grow, so they are emptied to make the
    // comparisons cover one case.
    fakes_.engine.checked.clear();
    fakes_.engine.restored.clear();
    fakes_.engine.check_results = k.failing;
    // A new view starts without questions or messages. The dialog of the previous case ended with
    // its loop round, so nothing still uses the old view.
    view_ = std::make_unique<test::FakeRestoreView>();
    view_->answers = k.answers;
    std::unique_ptr<CRestoreVolDlg> dialog = Open(kModeRestoreVolumes);
    for (int i = 0; i < 3; ++i) {
      // An empty destination leaves the row as OnInitDialog filled it: E.qvn keeps its proposal of
      // E:, the other two stay blank.
      if (!k.destinations[i].empty()) Choose(dialog.get(), i, k.destinations[i]);
      // The tick is set for all three rows, including the unticked ones, so the list's state comes
      // from the table alone.
      dialog->OnRowChecked(i, k.ticks[i]);
    }
    // The ASSERT inside Run ends only Run; this wrapper also ends the test, so no dialog with a
    // live worker is examined.
    ASSERT_NO_FATAL_FAILURE(Run(dialog.get()));
    EXPECT_EQ(view_->questions, k.questions);
    // Order matters here: in the case that is too small, the size box comes first, the row loses
    // its tick, and the run then finds nothing selected.
    EXPECT_EQ(view_->messages, k.messages);
    // The checks go on after a failure: with E.qvn and F.qvn both failing, both are still logged,
    // and one message names the two.
    EXPECT_EQ(fakes_.engine.checked, k.checked);
    std::vector<char16_t> restored;
    // The log pairs a drive letter with an image. The letters alone are compared, so H: here shows
    // that F.qvn went to the chosen drive and not to one named after the image.
    for (const auto& [letter, image] : fakes_.engine.restored) restored.push_back(letter);
    EXPECT_EQ(restored, k.restored);
    EXPECT_TRUE(fakes_.engine.held.empty()) << "every lock released";
    // The status keeps the last step reached: a run that stops after the checks still reads
    // "Checking ...", while No at the data question ends in "Done.".
    EXPECT_EQ(dialog->controls().status, k.status);
    // A failed image loses its tick even when the user answers No, so the list afterwards shows
    // what is still restorable.
    EXPECT_EQ(Ticks(dialog.get()), k.ticks_after);
    EXPECT_EQ(view_->reboot_runs, 0);
  }
  // This log is not emptied between cases, so its first entry comes from the first case, which
  // restores two volumes.
  EXPECT_TRUE(fakes_.engine.progress_reported.front()) << "restores report their progress";
}

// A point on a local store volume: each ticked image is test-attached, the
// record names the images left ticked, the store's first extent and every
// row; Reboot writes it to C: and asks for the restart.
TEST_F(RestoreDialogTest, SystemRecoveryFromALocalStoreWritesTheRecordAndRestarts) {
  const std::string raw = host_.root() + "/store.raw";
  // The raw file is 8 MiB and the volume below takes 6 MiB of it from offset 1 MiB, so it ends at
  // 7 MiB, inside the file.
  test::WriteFileBytes(raw, std::string(8 << 20, '\0'));
  const std::string folder = host_.root() + "/store";
  fs::create_directories(folder);
  platform::DriveEntry store;
  store.letter = u'S';
  store.folder = folder;
  store.raw = raw;
  store.offset = 1 << 20;
  store.length = 6 << 20;
  // Disk number, offset and length are picked to be told apart, since the record must return these
  // three values as the store's extent.
  store.disk_number = 3;
  ASSERT_TRUE(platform::SetDrive(store));
  const std::u16string point = u"S:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Custom - before";
  MakePoint(point, {u"C.qvn", u"E.qvn", u"F.qvn"});
  // The index 0 leaves the images without a proposed destination, which this mode does not need.
  for (const char16_t* n : {u"C.qvn", u"E.qvn", u"F.qvn"}) Found(point, n, 0, kGiB);
  fakes_.engine.check_results[Image(point, u"F.qvn")] = -1;

  std::unique_ptr<CRestoreVolDlg> dialog = Open(kModeSystemRecovery, point);
  for (int i = 0; i < 3; ++i) dialog->OnRowChecked(i, true);
  // One answer is enough: the failed check is the only question here, because no volume is about
  // to be overwritten.
  view_->answers = {IDYES};
  view_->reboot_answer = IDCANCEL;
  ASSERT_NO_FATAL_FAILURE(Run(dialog.get()));
  EXPECT_EQ(view_->questions, std::vector<std::u16string>{
                                  u"Check F.qvn failed, do you want to just restore other volumes?"});
  EXPECT_EQ(fakes_.engine.checked.size(), 3u);
  EXPECT_TRUE(fakes_.engine.locks.empty()) << "nothing is locked or written";
  EXPECT_EQ(view_->reboot_runs, 1);
  // The record is already complete in the dialog at this point; it reaches the drive only after
  // the reboot dialog is accepted.
  EXPECT_FALSE(fs::exists(host_.LinuxPath(u"C:\\QVNDR.inf"))) << "Cancel writes nothing";
  EXPECT_TRUE(platform::ListShutdownRequests().empty());

  // This is a reference to the dialog's own record, not a copy, so a later run changes what it
  // shows.
  const RecoveryHandoff& r = dialog->m_handoff;
  // The count covers the rows of the list, not the ticked ones: two images are named but the count
  // is 3.
  EXPECT_EQ(r.row_count, 3u);
  EXPECT_EQ(HandoffText(r.recovery_point_path), point);
  EXPECT_EQ(HandoffText(r.image_names[0]), u"C.qvn");
  EXPECT_EQ(HandoffText(r.image_names[1]), u"E.qvn");
  // The slot is compared whole, so text left behind after a leading zero would also fail.
  EXPECT_EQ(r.image_names[2], (std::array<char16_t, kHandoffNameUnits>{})) << "failed its check";
  EXPECT_EQ(r.store_extent.disk_number, 3u);
  EXPECT_EQ(r.store_extent.starting_offset, 1 << 20);
  EXPECT_EQ(r.store_extent.extent_length, 6 << 20);
  EXPECT_EQ(HandoffText(r.destination), u"") << "a local store names no share";

  // Reboot: the record as the file "C:\QVNDR.inf", Time set, and the restart.
  const int64_t before = platform::UnixTime();
  view_->answers = {IDYES};
  view_->reboot_answer = IDOK;
  ASSERT_NO_FATAL_FAILURE(Run(dialog.get()));
  const std::string bytes = test::ReadFileBytes(host_.LinuxPath(u"C:\\QVNDR.inf"));
  // The size has to be certain before the decode below, because a span of fixed length does no
  // check of its own and would read past a shorter file.
  ASSERT_EQ(bytes.size(), kHandoffSize);
  const RecoveryHandoff written = DecodeHandoff(
      std::span<const uint8_t, kHandoffSize>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                             kHandoffSize));
  // The clock was read before the run, so a time stamped while writing cannot be smaller.
  EXPECT_GE(int64_t{written.time}, before);
  RecoveryHandoff expected = dialog->m_handoff;
  // The stamp goes into the file and is not expected in the dialog's record, so it is copied over
  // before the two are compared byte for byte.
  expected.time = written.time;
  EXPECT_TRUE(EncodeHandoff(written) == EncodeHandoff(expected));
  const std::vector<platform::ShutdownRequest> restarts = platform::ListShutdownRequests();
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].machine, u"127.0.0.1");
  EXPECT_TRUE(restarts[0].reboot);
  EXPECT_FALSE(restarts[0].force_apps_closed);
  EXPECT_EQ(restarts[0].timeout, 0u);
  // A restart that was accepted shows no box, which sets it apart from the failing one below.
  EXPECT_TRUE(view_->messages.empty());

  // A restart that fails says so.
  const platform::ScopedFault fault(platform::FaultCall::kShutdown, u"", platform::ERROR_ACCESS_DENIED);
  view_->answers = {IDYES};
  // The reboot dialog's answer is still IDOK from the run before, so this run gets as far as the
  // restart, where the fault strikes.
  ASSERT_NO_FATAL_FAILURE(Run(dialog.get()));
  EXPECT_EQ(view_->messages, std::vector<std::u16string>{std::u16string(kRebootFailedText)});
}

// A store on a share: no image check and no lock; the record carries the
// share, its user and its password as stored, no extent. Nothing ticked ends
// the preparation (no reboot for nothing), and Restore Volumes finds nothing
// to lock.
TEST_F(RestoreDialogTest, AStoreOnAShareGoesIntoTheRecord) {
  const std::string share = host_.root() + "/shares/store";
  fs::create_directories(share);
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", share, u"backup", u"Pa55word"));
  // The settings name the same share and user as the connection made below; the record takes its
  // share fields from them.
  StoreSetting(kDestinationValue, u"\\\\FILER\\Store");
  StoreSetting(kRemoteUsernameValue, u"backup");
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WritePlainPassword(key, kRemotePasswordValue, u"Pa55word"), platform::ERROR_SUCCESS);
  }
  platform::NetResource resource;
  resource.local_name = u"Y:";
  resource.remote_name = u"\\\\FILER\\Store";
  // The point lies on Y:, so the mapping has to exist before the folders and images are made
  // there.
  ASSERT_EQ(platform::WNetAddConnection2(resource, u"Pa55word", u"backup", 0), platform::NO_ERROR);
  const std::u16string point = u"Y:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 1";
  MakePoint(point, {u"C.qvn", u"E.qvn", u"F.qvn"});
  for (const char16_t* n : {u"C.qvn", u"E.qvn", u"F.qvn"}) Found(point, n, 0, kGiB);

  std::unique_ptr<CRestoreVolDlg> dialog = Open(kModeSystemRecovery, point);
  // The first and third rows are ticked with a gap between them, to show that names keep the slot
  // of their row.
  dialog->OnRowChecked(0, true);
  dialog->OnRowChecked(2, true);
  ASSERT_NO_FATAL_FAILURE(Run(dialog.get()));
  // With no image checked there is no failed check to ask about, which is why no answers are
  // scripted for this run.
  EXPECT_TRUE(fakes_.engine.checked.empty());
  EXPECT_TRUE(fakes_.engine.locks.empty());
  EXPECT_EQ(view_->reboot_runs, 1);
  const RecoveryHandoff& r = dialog->m_handoff;
  EXPECT_EQ(HandoffText(r.destination), u"\\\\FILER\\Store");
  EXPECT_EQ(HandoffText(r.remote_username), u"backup");
  // The settings are loaded again so that the password can be compared in its stored form; the
  // plain text would not match.
  SettingsValues stored;
  ASSERT_EQ(LoadSettingsValues(&stored), platform::ERROR_SUCCESS);
  EXPECT_EQ(r.remote_password, stored.remote_password) << "still enciphered";
  // A zero length marks the extent as unused, the counterpart of the empty share name in a local
  // store's record.
  EXPECT_EQ(r.store_extent.extent_length, 0);
  EXPECT_EQ(r.row_count, 3u);
  EXPECT_EQ(HandoffText(r.image_names[0]), u"C.qvn");
  // The unticked row leaves its slot empty and F.qvn stays in the third slot instead of moving up.
  EXPECT_EQ(HandoffText(r.image_names[1]), u"");
  EXPECT_EQ(HandoffText(r.image_names[2]), u"F.qvn");

  dialog->OnRowChecked(0, false);
  dialog->OnRowChecked(2, false);
  ASSERT_NO_FATAL_FAILURE(Run(dialog.get()));
  // The view is the same as in the first run, so this exact list also shows that the first run
  // gave no message.
  EXPECT_EQ(view_->messages, std::vector<std::u16string>{std::u16string(kNothingSelectedText)});
  EXPECT_EQ(view_->reboot_runs, 1) << "no reboot dialog";

  std::unique_ptr<CRestoreVolDlg> restore = Open(kModeRestoreVolumes, point);
  // The new dialog shares the view, so the earlier message is removed before its own is compared.
  view_->messages.clear();
  ASSERT_NO_FATAL_FAILURE(Run(restore.get()));
  // The rows of a new dialog start unticked, so the list of drive letters in this text is empty.
  EXPECT_EQ(view_->messages,
            std::vector<std::u16string>{u"Failed to Lock , no volume will be restore, please "
                                        u"close explorer or other applecations, try again then."});
  EXPECT_TRUE(fakes_.engine.checked.empty());
}

TEST_F(RestoreDialogTest, ItStaysOpenWhileItsWorkerRunsAndSelectChoosesAnotherPoint) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The engine's call blocks on the worker's thread, which keeps the worker alive for as long as
  // the test needs to try the buttons.
  fakes_.engine.before_call = [&] { released.wait(); };
  std::unique_ptr<CRestoreVolDlg> dialog = Open(kModeRestoreVolumes);
  dialog->OnRowChecked(1, true);
  dialog->OnBnClickedRestore();
  dialog->OnCancel();
  dialog->OnBnClickedSelect();  // disabled: nothing happens
  EXPECT_EQ(view_->result, 0) << "no close while the worker runs";
  release.set_value();
  // The worker may already be moving, but its question is put to the view by RunQueued on this
  // thread, so an answer set here is in time.
  view_->answers = {IDNO};
  // The loop is written out because Run would click Restore itself, and here that click has to
  // come before the release.
  for (int i = 0; i < 5000 && dialog->HasWorker(); ++i) {
    fakes_.poster.RunQueued();
    dialog->OnTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(dialog->HasWorker());
  // The hook refers to a local of this test while the engine belongs to the fixture. It is cleared
  // after the worker is gone, so no other thread can be using it.
  fakes_.engine.before_call = nullptr;

  // "Select..." on a share store connects it for the dialog's life.
  (void)test::MakeShareStore(host_, "Custom - two", {"E.qvn"});
  const std::u16string two = u"Z:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Custom - two";
  Found(two, u"E.qvn", 4, kGiB);
  {
    test::ScriptedBrowser browser;
    // The script holds one outcome: the user picks this point.
    browser.script = {{{two}}};
    dialog->OnBnClickedSelect();
    EXPECT_EQ(browser.shown[0].caption, u"Restore Volumes");
    EXPECT_EQ(browser.shown[0].rect.left, view_->cursor.x) << "its bottom-left corner there";
    EXPECT_EQ(browser.shown[0].owner, view_->WindowHandle());
  }
  // The choice replaces path, title and rows together; the new point has one image where the old
  // one had three.
  EXPECT_EQ(dialog->m_path, two);
  EXPECT_EQ(dialog->controls().title, u"Restore Volumns - Custom - two");
  ASSERT_EQ(dialog->controls().rows.size(), 1u);
  EXPECT_EQ(dialog->controls().rows[0].text[kDestinationColumn], u"Data (E:)");
  // With no worker running, the same call that was ignored above now closes the dialog.
  dialog->OnCancel();
  EXPECT_EQ(view_->result, IDCANCEL);
  // Closing alone does not end the mapping; it lasts until the dialog object is destroyed.
  EXPECT_EQ(platform::GetDriveType(u"Z:\\"), platform::DRIVE_REMOTE);
  dialog.reset();
  EXPECT_EQ(platform::GetDriveType(u"Z:\\"), platform::DRIVE_NO_ROOT_DIR)
      << "the mapping goes with the dialog";
}

// The sheet's two commands: the browse of their kind, the dialog in their
// mode while the sheet is busy, the share mapping kept until it has closed.
TEST_F(RestoreDialogTest, TheSheetsRestoreCommands) {
  (void)test::MakeShareStore(host_, "Backup 1", {});
  // The store was made without images, which is enough because the fake view stands in for the
  // restore dialog's window.
  CMOXLSheet sheet(fakes_.services());
  sheet.StartMode = START_AUTO;
  sheet.SetMainWindow(true);
  test::FakeSheetView view;
  sheet.OnInitDialog(&view);
  test::ScriptedBrowser browser;
  const std::u16string point = u"Z:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 1";
  std::vector<std::u16string> seen;
  // The callback runs while the restore dialog would be open, so it can record the sheet's busy
  // text and the state of Z: at that moment.
  view.restore_user = [&](CRestoreVolDlg* dialog) {
    seen.push_back(sheet.m_bBusy == 1 ? sheet.m_strBusyText : u"not busy");
    seen.push_back(platform::GetDriveType(u"Z:\\") == platform::DRIVE_REMOTE ? u"mapped" : u"-");
    return IDCANCEL;
  };
  // There is one outcome per command: the point twice, then an empty path with the cancel flag.
  browser.script = {{{point}}, {{point}}, {{}, true}};
  sheet.OnCommand(ID_RESTORE_VOLUMES);
  sheet.OnCommand(ID_SYSTEM_RECOVERY);
  sheet.OnCommand(ID_RESTORE_VOLUMES);  // the browse cancelled
  // Three commands give two dialogs, since a cancelled browse opens none.
  EXPECT_EQ(view.restore_modes, (std::vector<uint32_t>{kModeRestoreVolumes, kModeSystemRecovery}));
  EXPECT_EQ(view.restore_paths, (std::vector<std::u16string>(2, point)));
  // Each dialog adds two entries, its busy text and the mapping's state, so the four stand in the
  // order of the commands.
  EXPECT_EQ(seen, (std::vector<std::u16string>{std::u16string(kRestoringVolumesText), u"mapped",
                                               std::u16string(kInSystemRecoveryText), u"mapped"}));
  EXPECT_EQ(browser.shown[0].caption, u"Restore Volumes");
  EXPECT_EQ(browser.shown[1].caption, u"System Recovery");
  EXPECT_EQ(browser.shown[0].flags, 0u);
  EXPECT_EQ(browser.shown[0].owner, view.WindowHandle());
  // The busy state must be cleared on the cancelled path too, as that command was the last to run.
  EXPECT_EQ(sheet.m_bBusy, 0);
  EXPECT_FALSE(view.visible);
  EXPECT_TRUE(platform::ListConnections().empty()) << "every mapping deleted";
}

}  // namespace
}  // namespace qvn
