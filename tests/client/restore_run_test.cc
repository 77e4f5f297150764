// The restore run both clients' restore workers share: the size check in
// bytes, the lock step and its questions, the confirmation, each restore and
// its failure, the clean-up and the result; and the in-place list's entries.
#include "client/core/restore_run.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/core/client_seams.h"
#include "client/core/in_place_list.h"
#include "platform/text.h"
#include "tests/support/client_fakes.h"

// The engine's handle stands for a volume here; the fake makes them.
struct LockedVolume {
  char16_t letter;
};

namespace qvn {
namespace {

using platform::ToUtf8;

constexpr int64_t kGiB = int64_t{1} << 30;

// The dialog: what was unticked, shown and asked, answered from a script.
class FakeRunWindow : public RestoreRunWindow {
 public:
  void Uncheck(int row) override { unchecked.push_back(row); }
  void SetStatus(std::u16string_view text) override { statuses.emplace_back(text); }
  void ShowMessage(std::u16string_view text) override { shown.emplace_back(text); }
  int Ask(std::u16string_view text) override {
    asked.emplace_back(text);
    if (answers.empty()) return IDYES;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }

  std::vector<int> unchecked;
  std::vector<std::u16string> statuses, shown, asked;
  std::vector<int> answers;  // IDYES when run out
};

// The engine: volumes lock once (a second lock of a locked letter fails,
// as the platform's does), restores fail for the listed letters.
class FakeRestorer : public VolumeRestorer {
 public:
  LockedVolume* Lock(std::u16string_view drive) override {
    locks.emplace_back(drive);
    const char16_t letter = drive[0];
    if (refuse_lock.count(letter) != 0 || held.count(letter) != 0) return nullptr;
    held.insert(letter);
    volumes.push_back(std::make_unique<LockedVolume>(LockedVolume{letter}));
    return volumes.back().get();
  }
  int32_t Restore(LockedVolume* volume, std::u16string_view image) override {
    restores.emplace_back(image);
    progress_target_during_restore = progress_seen();
    if (fail_restore.count(volume->letter) != 0) return -1;
    held.erase(volume->letter);
    return 0;
  }
  void Release(LockedVolume* volume) override {
    released.push_back(volume->letter);
    held.erase(volume->letter);
  }
  // Whether ReportProgress reaches a view now.
  std::function<bool()> progress_seen = [] { return false; };

  std::set<char16_t> refuse_lock, fail_restore, held;
  std::vector<std::u16string> locks, restores;
  std::vector<char16_t> released;
  bool progress_target_during_restore = false;
  std::vector<std::unique_ptr<LockedVolume>> volumes;
};

class CountingProgress : public ProgressView {
 public:
  void SetRange(int32_t maximum) override { ++calls; }
  void SetPosition(int32_t position) override { ++calls; }
  int calls = 0;
};

RestoreRow Row(const char16_t* source, const char16_t* destination, int64_t source_length = kGiB,
               int64_t destination_length = kGiB) {
  return {true, source, destination, source_length, destination_length};
}

constexpr char16_t kPath[] = u"D:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2024-05-01 120000";

class RestoreRunTest : public ::testing::Test {
 protected:
  int Run(std::vector<RestoreRow> rows, RestoreRunOptions options = {}) {
    progress_ = std::make_shared<CountingProgress>();
    restorer_.progress_seen = [this] {
      const int before = progress_->calls;
      ReportProgress(1);
      return progress_->calls > before;
    };
    run_ = std::make_unique<RestoreRun>(kPath, std::move(rows), &window_, &restorer_, progress_);
    run_->CheckSizes();
    return run_->LockAndRestore(options);
  }

  FakeRunWindow window_;
  FakeRestorer restorer_;
  std::shared_ptr<CountingProgress> progress_;
  std::unique_ptr<RestoreRun> run_;
};

// Lengths in bytes decide, not the size texts: an NTFS volume of 10 GiB
// reports 10 GiB - 4096 as its file system's total, and its own image must
// go back onto it; a volume 100 MiB short of the image must not pass.
TEST_F(RestoreRunTest, TheSizeCheckComparesTheImageWithTheVolumeInBytes) {
  const struct {
    const char* what;
    RestoreRow row;
    bool passes;
  } cases[] = {
      {"its own volume", Row(u"C.qvn", u"System (C:)", 10 * kGiB, 10 * kGiB), true},
      {"a larger volume", Row(u"C.qvn", u"System (C:)", 10 * kGiB, 11 * kGiB), true},
      {"one sector short", Row(u"C.qvn", u"System (C:)", 10 * kGiB, 10 * kGiB - 512), false},
      {"100 MiB short", Row(u"C.qvn", u"System (C:)", 10 * kGiB, 10 * kGiB - (100 << 20)), false},
      {"no destination", Row(u"C.qvn", u"", kGiB, kGiB), false},
      {"a destination of 3 characters", Row(u"C.qvn", u"(C)", kGiB, kGiB), false},
      {"a volume that did not answer", Row(u"C.qvn", u"System (C:)", kGiB, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunWindow window;
    FakeRestorer restorer;
    RestoreRun run(kPath, {Row(u"E.qvn", u"Data (E:)"), c.row}, &window, &restorer, {});
    EXPECT_EQ(run.CheckSizes(), !c.passes);
    EXPECT_TRUE(run.rows()[0].checked);
    EXPECT_EQ(run.rows()[1].checked, c.passes);
    EXPECT_EQ(window.unchecked, c.passes ? std::vector<int>{} : std::vector<int>{1});
    EXPECT_EQ(window.shown, c.passes ? std::vector<std::u16string>{}
                                     : std::vector<std::u16string>{std::u16string(kTooSmallText)});
  }
}

TEST_F(RestoreRunTest, ARunRestoresEachLockedVolumeInRowOrder) {
  std::vector<RestoreRow> rows = {Row(u"C.qvn", u"System (C:)"), Row(u"D.qvn", u"Spare (F:)"),
                                  Row(u"E.qvn", u"Data (E:)")};
  rows[1].checked = false;
  EXPECT_EQ(Run(rows), 0);
  EXPECT_EQ(restorer_.locks, (std::vector<std::u16string>{u"C: ", u"E: "}));
  EXPECT_EQ(window_.asked, (std::vector<std::u16string>{std::u16string(kAllDataText)}));
  EXPECT_EQ(restorer_.restores, (std::vector<std::u16string>{std::u16string(kPath) + u"\\C.qvn",
                                                             std::u16string(kPath) + u"\\E.qvn"}));
  EXPECT_TRUE(restorer_.progress_target_during_restore) << "progress reaches the dialog";
  EXPECT_EQ(window_.statuses,
            (std::vector<std::u16string>{u"Restoring C: ...", u"Restoring E: ...", u"Done."}));
  EXPECT_EQ(window_.shown, (std::vector<std::u16string>{u"Restore C: E: successfully."}));
  EXPECT_TRUE(restorer_.released.empty());
  EXPECT_TRUE(restorer_.held.empty());
  EXPECT_EQ(run_->restored(), 2);
  // The progress target is cleared at the end.
  const int calls = progress_->calls;
  ReportProgress(5);
  EXPECT_EQ(progress_->calls, calls);
}

TEST_F(RestoreRunTest, NothingTickedOrNothingLockedRestoresNothing) {
  std::vector<RestoreRow> none = {Row(u"C.qvn", u"System (C:)")};
  none[0].checked = false;
  EXPECT_EQ(Run(none), -1);
  EXPECT_EQ(window_.shown, (std::vector<std::u16string>{
                               u"Failed to Lock , no volume will be restore, please close explorer "
                               u"or other applecations, try again then."}));
  EXPECT_TRUE(window_.asked.empty());
  EXPECT_TRUE(window_.statuses.empty()) << "no Done. either";

  window_ = {};
  restorer_.refuse_lock = {u'C', u'E'};
  EXPECT_EQ(Run({Row(u"C.qvn", u"System (C:)"), Row(u"E.qvn", u"Data (E:)")}), -1);
  EXPECT_EQ(window_.unchecked, (std::vector<int>{0, 1}));
  EXPECT_EQ(window_.shown, (std::vector<std::u16string>{
                               u"Failed to Lock C: E: , no volume will be restore, please close "
                               u"explorer or other applecations, try again then."}));
}

// One volume chosen for two rows: the second lock fails, the question names
// it, and the volume is restored once.
TEST_F(RestoreRunTest, AVolumeChosenTwiceLocksOnceAndTheQuestionNamesIt) {
  const std::u16string question =
      u"Failed to Lock E: , do you want to just restore other volumes? Or close explorer or other "
      u"applecations, try again then.";
  EXPECT_EQ(Run({Row(u"C.qvn", u"Data (E:)"), Row(u"D.qvn", u"Data (E:)")}), 0);
  EXPECT_EQ(window_.unchecked, (std::vector<int>{1}));
  EXPECT_EQ(window_.asked, (std::vector<std::u16string>{question, std::u16string(kAllDataText)}));
  EXPECT_EQ(restorer_.restores.size(), 1u);

  // No at the lock question, or at the confirmation: the locked volumes are
  // released, nothing is written, and there is no summary.
  for (int no_at : {0, 1}) {
    SCOPED_TRACE(no_at);
    window_ = {};
    window_.answers = no_at == 0 ? std::vector<int>{IDNO} : std::vector<int>{IDYES, IDNO};
    restorer_ = {};
    EXPECT_EQ(Run({Row(u"C.qvn", u"System (C:)"), Row(u"D.qvn", u"System (C:)")}), -1);
    EXPECT_TRUE(restorer_.restores.empty());
    EXPECT_EQ(restorer_.released, (std::vector<char16_t>{u'C'}));
    EXPECT_EQ(window_.statuses, (std::vector<std::u16string>{u"Done."}));
    EXPECT_TRUE(window_.shown.empty());
  }
}

TEST_F(RestoreRunTest, ARestoreFailureAsksAndTheAnswerDecides) {
  restorer_.fail_restore = {u'C'};
  const std::vector<RestoreRow> rows = {Row(u"C.qvn", u"System (C:)"), Row(u"E.qvn", u"Data (E:)")};
  // Yes: the next volume is restored, the failed one released, the result 0.
  EXPECT_EQ(Run(rows), 0);
  EXPECT_EQ(window_.asked.back(),
            u"Restore C:  failed, do you want to continue with the recovery for other volumes?");
  EXPECT_EQ(restorer_.restores.size(), 2u);
  EXPECT_EQ(restorer_.released, (std::vector<char16_t>{u'C'}));
  EXPECT_EQ(window_.unchecked, (std::vector<int>{0}));
  EXPECT_EQ(window_.shown, (std::vector<std::u16string>{u"Restore E: successfully."}));

  // No: the run stops there; E: is released unwritten.
  window_ = {};
  window_.answers = {IDYES, IDNO};
  restorer_ = {};
  restorer_.fail_restore = {u'C'};
  EXPECT_EQ(Run(rows), -1);
  EXPECT_EQ(restorer_.restores.size(), 1u);
  EXPECT_EQ(restorer_.released, (std::vector<char16_t>{u'C', u'E'}));
  EXPECT_TRUE(window_.shown.empty());

  // Every restore failed, each answered Yes: no success, so no reboot.
  window_ = {};
  restorer_ = {};
  restorer_.fail_restore = {u'C', u'E'};
  EXPECT_EQ(Run(rows), -1);
  EXPECT_EQ(restorer_.released, (std::vector<char16_t>{u'C', u'E'}));
  EXPECT_EQ(window_.statuses.back(), u"Done.");
}

// The recovery client's worker: no confirmation when the countdown started
// it; the summary only when the computer will not reboot.
TEST_F(RestoreRunTest, TheRecoveryWorkerSkipsTheConfirmationWhenAutomatic) {
  const struct {
    bool automatic, reboot;
    size_t questions;
    size_t messages;
  } cases[] = {{true, true, 0, 0}, {false, true, 1, 0}, {true, false, 0, 1}, {false, false, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.automatic << c.reboot);
    FakeRunWindow window;
    FakeRestorer restorer;
    RestoreRun run(kPath, {Row(u"C.qvn", u"System (C:)"), Row(u"E.qvn", u"")}, &window, &restorer,
                   {});
    EXPECT_EQ(RunVolumeRestore(run, c.automatic, c.reboot), 0);
    EXPECT_EQ(window.asked.size(), c.questions);
    // The size check's message for the row without destination comes first.
    ASSERT_EQ(window.shown.size(), 1 + c.messages);
    EXPECT_EQ(window.shown[0], kTooSmallText);
    if (c.messages == 1) {
      EXPECT_EQ(window.shown[1], u"Restore C: successfully.");
    }
  }
}

TEST_F(RestoreRunTest, ImagePathsAreCutTo255Characters) {
  const std::u16string name(300, u'n');
  EXPECT_EQ(Run({Row(name.c_str(), u"System (C:)")}), 0);
  ASSERT_EQ(restorer_.restores.size(), 1u);
  EXPECT_EQ(restorer_.restores[0].size(), 255u);
}

TEST(InPlaceEntriesTest, EveryUsableFixedVolumeButTheSystemDrive) {
  test::FakeVolumes volumes;
  volumes.drives[u'C'] = {u"System"};
  volumes.drives[u'D'] = {u""};
  volumes.drives[u'G'] = {u"Stick", 0, 0, /*removable=*/true};
  volumes.drives[u'H'] = {u"Fat", 0, 0, false, /*ntfs=*/false};
  volumes.drives[u'X'] = {u"Boot"};
  EXPECT_EQ(DestinationEntries(volumes),
            (std::vector<std::u16string>{u"Local Disk (D:)", u"Fat (H:)", u"Boot (X:)"}));
  // Under Windows PE the system drive is the PE's: the computer's C: is offered.
  volumes.system_directory = u"X:\\Windows\\System32";
  EXPECT_EQ(DestinationEntries(volumes),
            (std::vector<std::u16string>{u"System (C:)", u"Local Disk (D:)", u"Fat (H:)"}));
  EXPECT_EQ(DestinationLetter(u"System (C:)"), u'C');
  EXPECT_EQ(DestinationLetter(u"(C)"), 0);
  EXPECT_EQ(DestinationDriveText(u"Data (E:)"), u"E: ");
}

}  // namespace
}  // namespace qvn
