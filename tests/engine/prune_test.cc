// Prune and Update over stores written by the engine's own finishing step.
// Every pass is followed by the proof that nothing is lost: each recovery
// point that stays (neither deleted nor marked for deletion) reads back the
// volume it was written with, and whatever went was eligible.
#include "engine/prune.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::DatedFolder;
using test::Pattern;
using test::TestBlock;

constexpr int64_t kLength = 10 * 1024 * 1024;
constexpr uint32_t kMarked = platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_HIDDEN;
constexpr std::u16string_view kRoot = u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST";

// Seconds since 1970 of local 2024-01-|day| |hour|:00:00.
int64_t LocalDay(int day, int hour = 0) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockForTest(&clock_); }
  void TearDown() override {
    platform::SetClockForTest(nullptr);
    platform::DisarmFaults();
    CloseVHDHandle();
    platform::ResetEvent(exit_);
  }

  void Settings(uint32_t daily, uint32_t prune, uint32_t space = 0,
                std::u16string_view destination = u"D:", std::u16string_view remote_user = u"") {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    WriteSettingsText(key, kDestinationValue, kDestinationType, destination);
    WriteSettingsDword(key, kDailyPruneDaysValue, daily);
    WriteSettingsDword(key, kPruneDaysValue, prune);
    WriteSettingsDword(key, kSpacePresentValue, space);
    WriteSettingsText(key, kRemoteUsernameValue, kUserNameType, remote_user);
  }

  // A block of day |day|'s own bytes.
  std::vector<TestBlock> Blocks(int day) const {
    return {{static_cast<uint32_t>(1 + day % 4), Pattern(day, 64 * 4096), 0, 512}};
  }
  void Backup(int day, int32_t method) {
    platform::ScopedCurrentDirectory keep;
    chain_.Backup(day, method, Blocks(day));
    days_.insert(day);
  }

  // (ChainFixture::Folder makes the folder; these only look.)
  std::u16string FolderOf(int day) const {
    return std::u16string(kRoot) + u"\\" + DatedFolder(day);
  }
  uint32_t Attr(int day) const { return platform::GetFileAttributes(FolderOf(day) + u"\\C.qvn"); }
  bool Gone(int day) const { return !fs::exists(host_.LinuxPath(FolderOf(day))); }
  bool Stays(int day) const {
    const uint32_t a = Attr(day);
    return a != platform::INVALID_FILE_ATTRIBUTES && (a & platform::FILE_ATTRIBUTE_HIDDEN) == 0;
  }

  // The proof after a pass: every point that stays reads back whole.
  void ExpectRemainingReadBack() {
    for (int day : days_) {
      if (!Stays(day)) continue;
      SCOPED_TRACE(platform::ToUtf8(DatedFolder(day)));
      int last = -1;
      const std::string volume = chain_.ReadVolume(day, &last);
      ASSERT_GE(last, 0) << "chain does not open";
      EXPECT_TRUE(volume == chain_.expected(day))
          << "first difference at " << test::FirstDifference(volume, chain_.expected(day));
    }
  }

  int PruneAt(int64_t now, int space_mode = 0) {
    clock_.Set(now);
    platform::ScopedCurrentDirectory keep;
    const int result = Prune(space_mode);
    ExpectRemainingReadBack();
    return result;
  }

  size_t CountLines(std::u16string_view text) const {
    size_t n = 0;
    for (const std::u16string& line : host_.LogLines()) n += line.ends_with(text) ? 1 : 0;
    return n;
  }
  bool HasLevelLine(std::u16string_view fragment) const {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.find(fragment) != std::u16string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Bases() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(host_.LinuxPath(test::kCatalogDir))) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".qvn" && name.starts_with("QVNHOST."))
        names.push_back(e.path().filename().string());
    }
    return names;
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
  test::ChainFixture chain_{host_, store_, kLength};
  platform::FakeClock clock_{LocalDay(1)};
  platform::Event exit_ = platform::OpenEvent(kExitEventName);
  std::set<int> days_;
};

TEST_F(PruneTest, CompareBackupNamesIsUnsignedWithPrefixFirst) {
  struct Case {
    std::u16string a, b;
    int want;
  } cases[] = {
      {u"Backup 2024-01-01 000000", u"Backup 2024-01-02 000000", -1},
      {u"Backup 2024-01-02 000000", u"Backup 2024-01-01 000000", 1},
      {u"Backup", u"Backup", 0},
      {u"Backup", u"Backup 2024", -1},
      {u"Backup\u00e9", u"Backupz", 1},
      {std::u16string(u"B\xFFFF"), u"B\u0100", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.a) + " vs " + platform::ToUtf8(c.b));
    EXPECT_EQ(CompareBackupNames(c.a, c.b), c.want);
  }
}

// Two chains of incrementals, a differential on the second base: pass by
// pass the old chain goes, incrementals first, then its base child, then its
// base; the differential is never marked however old.
TEST_F(PruneTest, AgeModeRemovesAnOldChainInThreePasses) {
  Backup(1, METHOD_FULL);
  const std::vector<std::string> first_base = Bases();
  ASSERT_EQ(first_base.size(), 1u);
  Backup(2, METHOD_INCREMENTAL);
  Backup(3, METHOD_INCREMENTAL);
  Backup(4, METHOD_FULL);
  Backup(5, METHOD_DIFFERENTIAL);
  Backup(6, METHOD_INCREMENTAL);
  ASSERT_EQ(chain_.Status(5), IMAGE_DIFF_RESYNC);
  Settings(10, 10);
  const int64_t now = LocalDay(20);
  // A base of another computer is never this store's to delete.
  test::WriteFileBytes(host_.LinuxPath(test::kCatalogDir) + "/OTHER.1234.qvn", "other");

  EXPECT_EQ(PruneAt(now), 0);
  EXPECT_EQ(Attr(2), kMarked);
  EXPECT_EQ(Attr(3), kMarked);
  EXPECT_TRUE(Stays(1)) << "incrementals still hang from it";
  for (int day : {4, 5, 6}) EXPECT_TRUE(Stays(day)) << day;

  EXPECT_EQ(PruneAt(now), 0);
  EXPECT_TRUE(Gone(2));
  EXPECT_TRUE(Gone(3));
  EXPECT_EQ(Attr(1), kMarked);
  EXPECT_EQ(Bases().size(), 2u) << "the first base still has its child";

  EXPECT_EQ(PruneAt(now), 0);
  EXPECT_TRUE(Gone(1));
  const std::vector<std::string> bases = Bases();
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_NE(bases[0], first_base[0]);
  for (int day : {4, 5, 6}) EXPECT_TRUE(Stays(day)) << day;
  EXPECT_EQ(Attr(5) & platform::FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_TRUE(fs::exists(host_.LinuxPath(test::kCatalogDir) + "/OTHER.1234.qvn"));
  EXPECT_FALSE(HasLevelLine(u"failed"));
}

// Full images in days 1..5 (the newest is the catalog's last full image):
// which folders are past the age, by the cut-off's place among the names.
TEST_F(PruneTest, CutOffsDecideWhichFoldersArePastTheirAge) {
  for (int day = 1; day <= 5; ++day) Backup(day, METHOD_FULL);
  struct Case {
    const char* name;
    uint32_t daily, prune;
    int64_t now;
    std::set<int> marked;
  } cases[] = {
      {"cut-off equal to day 3's name: day 3 is not older", 0, 10, LocalDay(13), {1}},
      {"day 3 older than the cut-off: the newest older one is not past",
       0,
       10,
       LocalDay(13, 12),
       {1, 2}},
      {"PruneDays 0 takes DailyPruneDays 3", 3, 0, LocalDay(6), {1}},
      {"every folder older: the newest is never past", 1, 1, LocalDay(25), {1, 2, 3, 4}},
      {"both 0: nothing", 0, 0, LocalDay(25), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int day = 1; day <= 5; ++day)
      platform::SetFileAttributes(chain_.Image(day), platform::FILE_ATTRIBUTE_SYSTEM);
    Settings(c.daily, c.prune);
    EXPECT_EQ(PruneAt(c.now), 0);
    for (int day = 1; day <= 5; ++day) {
      EXPECT_EQ(Attr(day), c.marked.count(day) ? kMarked : platform::FILE_ATTRIBUTE_SYSTEM) << day;
    }
  }
  // Both 0 leaves space mode alone too.
  ASSERT_TRUE(platform::SetMachineFact("DiskSpace.D", u"1 100"));
  Settings(0, 0, 80);
  EXPECT_EQ(PruneAt(LocalDay(25), 1), 0);
  EXPECT_EQ(CountLines(u"Prune: no enough space, continue to Prune."), 0u);
}

TEST_F(PruneTest, SpaceModeStartsAndGoesOnByTheFreePercentage) {
  for (int day = 1; day <= 4; ++day) Backup(day, METHOD_FULL);
  struct Start {
    uint32_t space;
    const char16_t* fact;
    bool runs;
  } starts[] = {
      {80, u"21 100", false}, {80, u"20 100", true}, {5, u"96 100", false},
      {5, u"95 100", true},   {0, u"0 100", false},  {100, u"0 100", false},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(platform::ToUtf8(s.fact) + " SpacePresent " + std::to_string(s.space));
    ASSERT_TRUE(platform::SetMachineFact("DiskSpace.D", s.fact));
    Settings(0, 1000, s.space);
    // Exit requested: a pass that runs ends after its first marking pass.
    platform::SetEvent(exit_);
    const size_t before = CountLines(u"Prune: service exit.");
    EXPECT_EQ(PruneAt(LocalDay(20), 1), s.runs ? -1 : 0);
    EXPECT_EQ(CountLines(u"Prune: service exit."), before + (s.runs ? 1 : 0));
    platform::ResetEvent(exit_);
  }
  for (int day = 1; day <= 4; ++day) EXPECT_TRUE(Stays(day)) << "nothing past 1000 days";

  // Too little space that never grows: one folder more per pass, until only
  // the newest is left.
  ASSERT_TRUE(platform::SetMachineFact("DiskSpace.D", u"10 100"));
  Settings(0, 1000, 80);
  EXPECT_EQ(PruneAt(LocalDay(20), 1), 0);
  EXPECT_EQ(CountLines(u"Prune: no enough space, continue to Prune."), 6u) << "3 daily, 3 old";
  EXPECT_EQ(CountLines(u"Prune: cannot Prune more to free space."), 1u);
  EXPECT_TRUE(Gone(1));
  EXPECT_TRUE(Gone(2));
  EXPECT_EQ(Attr(3), kMarked);
  EXPECT_TRUE(Stays(4));
}

// Space that comes back as images go: pruning stops at the first check that
// finds enough, and what it marked by then waits for the next pass.
TEST_F(PruneTest, SpaceModeStopsOnceDeletingFreedEnough) {
  for (int day = 1; day <= 6; ++day) Backup(day, METHOD_FULL);
  const auto bytes_below = [&](const std::string& folder) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  };
  const std::string drive = host_.LinuxPath(u"D:\\");
  const uint64_t child = bytes_below(host_.LinuxPath(FolderOf(1)));
  const uint64_t base = fs::file_size(host_.LinuxPath(test::kCatalogDir) + "/" + Bases()[0]);
  // SpacePresent 80: pruning starts at 20 % free and goes on while at most
  // 25 % is. The drive is made so large that deleting a recovery point's
  // child alone leaves it below 25 %, with its base above; a padding file brings
  // the free space to 20 %.
  const uint64_t total = 20 * (child + base / 2);
  const uint64_t used = bytes_below(drive);
  ASSERT_LT(used, total * 4 / 5);
  test::WriteFileBytes(drive + "/padding.bin", "");
  fs::resize_file(drive + "/padding.bin", total * 4 / 5 - used);
  ASSERT_TRUE(platform::SetMachineFact("DiskSpace.D",
                                       platform::FromUtf8("files " + std::to_string(total))));
  Settings(0, 1000, 80);
  const size_t bases = Bases().size();
  EXPECT_EQ(PruneAt(LocalDay(20), 1), 0);
  // Five steps of the daily index (full images do not expire by it), one
  // that marks day 1, one whose pass deletes it and its base and marks day 2;
  // then enough is free.
  EXPECT_EQ(CountLines(u"Prune: no enough space, continue to Prune."), 7u);
  EXPECT_EQ(CountLines(u"Prune: cannot Prune more to free space."), 0u);
  EXPECT_TRUE(Gone(1));
  EXPECT_EQ(Attr(2), kMarked);
  for (int day = 3; day <= 6; ++day) EXPECT_TRUE(Stays(day)) << day;
  EXPECT_EQ(Bases().size(), bases - 1);
}

TEST_F(PruneTest, OneFolderOnlyCannotPruneMore) {
  Backup(1, METHOD_FULL);
  ASSERT_TRUE(platform::SetMachineFact("DiskSpace.D", u"1 100"));
  Settings(1, 1, 80);
  EXPECT_EQ(PruneAt(LocalDay(20), 1), 0);
  EXPECT_EQ(CountLines(u"Prune: cannot Prune more to free space."), 1u);
  EXPECT_EQ(CountLines(u"Prune: no enough space, continue to Prune."), 0u);
  EXPECT_TRUE(Stays(1));
}

// A cumulative image waiting for re-parenting is released to Update (NORMAL)
// and settled by it; the chain reads the same before and after.
TEST_F(PruneTest, CumulativeIsReleasedAndUpdateSettlesIt) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_CUMULATIVE);
  ASSERT_EQ(chain_.Status(2), IMAGE_CUMUL_RESYNC);
  Backup(3, METHOD_DIFFERENTIAL);  // the catalog's last images move on
  Settings(1000, 1000);
  EXPECT_EQ(PruneAt(LocalDay(20)), 1);
  EXPECT_EQ(Attr(2), platform::FILE_ATTRIBUTE_NORMAL);
  {
    platform::ScopedCurrentDirectory keep;
    EXPECT_EQ(Update(), 1);
  }
  EXPECT_EQ(Attr(2) & (platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_HIDDEN),
            platform::FILE_ATTRIBUTE_SYSTEM);
  ExpectRemainingReadBack();
  {
    platform::ScopedCurrentDirectory keep;
    EXPECT_EQ(Update(), 0) << "everything settled: one scan";
  }
}

// A cumulative image that hangs from an incremental and is to be re-parented
// onto an older full image: both images it reads are old enough to go. The
// pass that releases it must keep them, also when no Update runs between passes.
TEST_F(PruneTest, ReleasedCumulativeKeepsItsParentAndAlternateParent) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_INCREMENTAL);
  Backup(3, METHOD_CUMULATIVE);
  ASSERT_EQ(chain_.Status(3), IMAGE_CUMUL_MERGE);
  chain_.SetStatus(3, IMAGE_CUMUL_RESYNC);  // parent day 2, alternate parent day 1
  Backup(4, METHOD_FULL);
  Backup(5, METHOD_FULL);
  Settings(1, 1);
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(PruneAt(LocalDay(20)), 1);
    EXPECT_EQ(Attr(3), platform::FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(Stays(2));
    EXPECT_TRUE(Stays(1));
  }
  {
    platform::ScopedCurrentDirectory keep;
    EXPECT_EQ(Update(), 1);
  }
  ExpectRemainingReadBack();
  // Settled, the old images may go now; whatever stays still reads back.
  for (int pass = 0; pass < 3; ++pass) EXPECT_GE(PruneAt(LocalDay(20)), 0);
  EXPECT_TRUE(Stays(5));
}

// A custom recovery point on the first base: the base outlives every
// scheduled image on it.
TEST_F(PruneTest, BaseUsedOnlyByACustomPointStays) {
  Backup(1, METHOD_FULL);
  const std::u16string custom = store_.RecoveryPoint(u"Custom - kept");
  store_.Put(custom + u"\\C.qvn", store_.Get(chain_.Image(1)));
  Backup(2, METHOD_FULL);
  Backup(3, METHOD_FULL);
  Settings(1, 1);
  for (int pass = 0; pass < 3; ++pass) PruneAt(LocalDay(20));
  EXPECT_TRUE(Gone(1));
  EXPECT_TRUE(Gone(2));
  EXPECT_EQ(Bases().size(), 2u) << "the custom point's base and day 3's";
  platform::ScopedCurrentDirectory keep;
  ASSERT_TRUE(platform::SetCurrentDirectory(custom));
  uint32_t mode = kChainModeRead;
  const int n = CreateVHDHandle(u"C.qvn", &mode);
  ASSERT_GE(n, 0);
  const std::string volume = test::ReadVolumeThroughChain(n);
  CloseVHDHandle();
  EXPECT_TRUE(volume == chain_.expected(1));
}

// A custom run that became a full: its new base is in the Catalog folder and
// its child still the working file. What a live run holds is a reference.
TEST_F(PruneTest, LiveRunsWorkingFilesAndBasesAreReferences) {
  Backup(1, METHOD_FULL);
  const std::string base1 = fs::path(chain_.BasePath()).filename().string();
  Backup(2, METHOD_FULL);
  Backup(3, METHOD_FULL);
  const std::u16string working = store_.RecoveryPoint(u"Custom - new") + u"\\C.qvn.new";
  ASSERT_TRUE(platform::MoveFile(chain_.Image(3), working));
  ASSERT_TRUE(platform::RemoveDirectory(FolderOf(3)));
  days_.erase(3);
  ASSERT_EQ(Bases().size(), 3u);
  const std::string base3 = fs::path(chain_.BasePath()).filename().string();
  auto has = [&](const std::string& base) {
    const std::vector<std::string> now = Bases();
    return std::find(now.begin(), now.end(), base) != now.end();
  };
  Settings(1, 1);
  {
    // Between its last write and its final name: held, readable.
    const platform::File hold = platform::HoldFile(working);
    for (int pass = 0; pass < 3; ++pass) PruneAt(LocalDay(20));
    EXPECT_TRUE(Gone(1));
    EXPECT_FALSE(has(base1));
    EXPECT_TRUE(has(base3));
  }
  const std::u16string orphan = std::u16string(test::kCatalogDir) + u"\\QVNHOST.orphan.qvn";
  store_.Put(orphan,
             store_.Get(std::u16string(test::kCatalogDir) + u"\\" + platform::FromUtf8(base3)));
  {
    // Still written, open without sharing: unreadable, so no base goes.
    const platform::File writer =
        platform::CreateFile(working, platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(writer.valid());
    PruneAt(LocalDay(20));
    EXPECT_TRUE(store_.Exists(orphan));
    EXPECT_TRUE(has(base3));
  }
  {
    // The run holds its new base before its child exists; the working file
    // of a dead run goes.
    const platform::File base_hold =
        platform::HoldFile(std::u16string(test::kCatalogDir) + u"\\" + platform::FromUtf8(base3));
    PruneAt(LocalDay(20));
    EXPECT_FALSE(store_.Exists(working));
    EXPECT_FALSE(store_.Exists(orphan));
    EXPECT_TRUE(has(base3));
  }
  PruneAt(LocalDay(20));
  EXPECT_FALSE(has(base3));
}

TEST_F(PruneTest, TheSweepFinishesAnInterruptedExchangeFirst) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_INCREMENTAL);
  Backup(3, METHOD_INCREMENTAL);
  // Day 2 was caught between the renames: the old image moved aside and the
  // complete working file not yet in its place.
  const std::u16string image = chain_.Image(2);
  const std::string bytes = store_.Get(image);
  ASSERT_TRUE(platform::MoveFile(image, image + u".old"));
  store_.Put(image + u".new", bytes);
  Settings(1000, 1000);
  EXPECT_EQ(PruneAt(LocalDay(20)), 0);
  EXPECT_TRUE(store_.Exists(image));
  EXPECT_FALSE(store_.Exists(image + u".old"));
  EXPECT_FALSE(store_.Exists(image + u".new"));
}

TEST_F(PruneTest, TheSweepNeverDeletesThroughALink) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_INCREMENTAL);
  const std::string outside = host_.root() + "/outside";
  fs::create_directories(outside);
  test::WriteFileBytes(outside + "/precious.txt", "keep me");
  // A folder link among the recovery points, holding no image.
  fs::create_directory_symlink(outside,
                               host_.LinuxPath(std::u16string(kRoot) + u"\\" + DatedFolder(3)));
  // And a folder link holding a marked image.
  const std::string elsewhere = host_.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(chain_.Linux(2), elsewhere + "/C.qvn");
  fs::create_directory_symlink(elsewhere,
                               host_.LinuxPath(std::u16string(kRoot) + u"\\" + DatedFolder(4)));
  ASSERT_TRUE(platform::SetFileAttributes(
      std::u16string(kRoot) + u"\\" + DatedFolder(4) + u"\\C.qvn", kMarked));
  Settings(1000, 1000);
  EXPECT_EQ(PruneAt(LocalDay(20)), 0);
  EXPECT_EQ(test::ReadFileBytes(outside + "/precious.txt"), "keep me");
  EXPECT_TRUE(fs::exists(elsewhere + "/C.qvn"));
  EXPECT_TRUE(Stays(1));
  EXPECT_TRUE(Stays(2));

  // The no-follow delete itself: a link entry goes, its target stays.
  fs::create_directories(host_.LinuxPath(u"D:\\box"));
  fs::create_symlink(outside + "/precious.txt", host_.LinuxPath(u"D:\\box\\link"));
  platform::File box = platform::OpenFolderNoFollow(u"D:\\box");
  ASSERT_TRUE(box.valid());
  EXPECT_TRUE(platform::DeleteFileInFolder(box, u"link"));
  EXPECT_FALSE(fs::is_symlink(host_.LinuxPath(u"D:\\box\\link")));
  EXPECT_EQ(test::ReadFileBytes(outside + "/precious.txt"), "keep me");
  EXPECT_FALSE(platform::DeleteFileInFolder(box, u"..\\x"));
  EXPECT_FALSE(
      platform::OpenFolderNoFollow(std::u16string(kRoot) + u"\\" + DatedFolder(3)).valid());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DIRECTORY);
}

TEST_F(PruneTest, AnImageWhoseParentIsMissingGoesNextPass) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_INCREMENTAL);
  Backup(3, METHOD_INCREMENTAL);
  Backup(4, METHOD_INCREMENTAL);
  ASSERT_TRUE(platform::DeleteFile(FolderOf(2) + u"\\C.qvn"));
  for (int day : {2, 3, 4}) days_.erase(day);  // the chains through day 2 are lost already
  Settings(1000, 1000);
  EXPECT_EQ(PruneAt(LocalDay(5)), 0);
  EXPECT_EQ(CountLines(u"CheckVHDFile: parent was deleted?"), 1u);
  EXPECT_EQ(Attr(3), platform::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(Gone(2)) << "left without an image";
  EXPECT_EQ(PruneAt(LocalDay(5)), 0);
  EXPECT_TRUE(Gone(3));
  EXPECT_TRUE(Stays(1));
}

// A parent check that fails for another reason than "not found" (a share
// hiccup, access denied) marks nothing, and a mark is checked again before
// the image goes: nothing cascades down the chain, the newest included.
TEST_F(PruneTest, OnlyAParentReallyAbsentMarksAndTheMarkIsCheckedAgain) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_INCREMENTAL);
  Backup(3, METHOD_INCREMENTAL);
  Backup(4, METHOD_INCREMENTAL);
  Settings(1000, 1000);
  const std::u16string day2 = u"*\\" + DatedFolder(2) + u"\\C.qvn";
  const std::u16string day3 = u"*\\" + DatedFolder(3) + u"\\C.qvn";
  // Day 2's own attributes are read first (let pass), then day 3's check of its parent.
  struct Case {
    const char* what;
    uint32_t day3_attributes;  // 0: as they are
    std::u16string pattern;
    int skip;
    std::u16string_view line;
  } cases[] = {
      {"day 3's parent check is denied", 0, day2, 1, u"parent cannot be checked, error 5"},
      {"day 3's own attributes cannot be read", 0, day3, 0, u""},
      {"day 3 marked by an earlier pass, its parent there again", platform::FILE_ATTRIBUTE_HIDDEN,
       u"", 0, u"Prune: parent is there again, kept"},
      {"day 3 marked, the check again denied", platform::FILE_ATTRIBUTE_HIDDEN, day2, 1,
       u"parent cannot be checked, error 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.day3_attributes != 0) {
      ASSERT_TRUE(platform::SetFileAttributes(chain_.Image(3), c.day3_attributes));
    }
    const size_t lines = host_.LogLines().size();
    {
      platform::ScopedCurrentDirectory keep;
      clock_.Set(LocalDay(5));
      if (c.pattern.empty()) {
        EXPECT_EQ(Prune(0), 0);
      } else {
        platform::ScopedFault fault(platform::FaultCall::kGetFileAttributes, c.pattern,
                                    platform::ERROR_ACCESS_DENIED, 1, c.skip);
        EXPECT_EQ(Prune(0), 0);
      }
    }
    const std::vector<std::u16string> logged = host_.LogLines();
    bool found = c.line.empty();
    for (size_t i = lines; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i].find(u"parent was deleted?"), std::u16string::npos);
      found = found || logged[i].find(c.line) != std::u16string::npos;
    }
    EXPECT_TRUE(found) << platform::ToUtf8(std::u16string(c.line));
    // Two more plain passes delete nothing: every point stays and reads back.
    EXPECT_EQ(PruneAt(LocalDay(5)), 0);
    EXPECT_EQ(PruneAt(LocalDay(5)), 0);
    for (int day : {1, 2, 3, 4}) EXPECT_TRUE(Stays(day)) << day;
    EXPECT_EQ(Attr(3) & platform::FILE_ATTRIBUTE_HIDDEN, 0u);
  }
}

TEST_F(PruneTest, FoldersWithoutImagesGoWhateverTheirAge) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_INCREMENTAL);
  const std::u16string empty = store_.RecoveryPoint(DatedFolder(3));
  store_.Put(empty + u"\\C.qvn.new", "partial");
  Settings(1000, 1000);
  EXPECT_EQ(PruneAt(LocalDay(4)), 0);
  EXPECT_FALSE(store_.Exists(empty));
  EXPECT_TRUE(Stays(1));
  EXPECT_TRUE(Stays(2));
}

// Damaged headers: a path field without its terminator, paths too short to
// hold a drive letter, and parent paths that run in a circle.
TEST_F(PruneTest, DamagedHeadersTakeNoPartAndEndTheWalk) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_DIFFERENTIAL);
  Backup(3, METHOD_DIFFERENTIAL);
  Backup(4, METHOD_INCREMENTAL);
  Backup(5, METHOD_FULL);
  auto poke = [&](int day, size_t offset, const std::u16string& text) {
    std::string bytes = store_.Get(chain_.Image(day));
    std::string field(512, '\0');
    for (size_t i = 0; i < text.size() && 2 * i + 1 < 512; ++i) {
      field[2 * i] = static_cast<char>(text[i] & 0xFF);
      field[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    bytes.replace(offset, 512, field);
    store_.Put(chain_.Image(day), bytes);
  };
  // Days 2 and 3 are re-parented on each other (the walk of their group).
  poke(2, 0xA00, u"..\\" + DatedFolder(3) + u"\\C.qvn");
  poke(3, 0xA00, u"..\\" + DatedFolder(2) + u"\\C.qvn");
  // Day 4: an alternate parent of two characters.
  poke(4, 0xA00, u"ab");
  Backup(6, METHOD_INCREMENTAL);
  // Day 6: the relative parent fills its field with no terminator.
  poke(6, 0x800, std::u16string(256, u'x'));
  days_.erase(6);
  days_.erase(2);
  days_.erase(3);
  days_.erase(4);
  Settings(1000, 1000);
  EXPECT_GE(PruneAt(LocalDay(20)), 0);
  EXPECT_EQ(CountLines(u"CheckVHDFile:ReadFile header failed."), 1u);
  EXPECT_EQ(Bases().size(), 2u) << "after an unreadable image no base goes";
}

TEST_F(PruneTest, StoreReach) {
  // No such drive: the root out of reach is a warning and 0, nothing to do now.
  Settings(1, 1, 0, u"Q:");
  EXPECT_EQ(Prune(0), 0);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(
      CountLines(u"Prune:SetCurrentDirectory failed: Q:\\QVNImageBackup\\RecoveryPoint\\QVNHOST."),
      1u);
  EXPECT_EQ(
      CountLines(u"Update:SetCurrentDirectory failed: Q:\\QVNImageBackup\\RecoveryPoint\\QVNHOST."),
      1u);

  // A destination with no store yet, and a store with no recovery point: 0, no error.
  const size_t lines = host_.LogLines().size();
  Settings(1, 1, 0, u"C:");
  EXPECT_EQ(Prune(0), 0);
  EXPECT_EQ(Update(), 0);
  Settings(1, 1, 0, u"D:");
  EXPECT_EQ(Prune(0), 0);
  EXPECT_EQ(Update(), 0);
  const std::vector<std::u16string> after = host_.LogLines();
  for (size_t i = lines; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].ends_with(u"Prune:no files found.")) << platform::ToUtf8(after[i]);
  }

  // A share store is reached with the remote account first.
  const std::string share = host_.root() + "/shares/store";
  fs::create_directories(share + "/QVNImageBackup/RecoveryPoint/QVNHOST/" +
                         platform::ToUtf8(DatedFolder(1)));
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Open", share, u"", u""));
  Settings(1, 1, 0, u"\\\\FILER\\Open");
  EXPECT_EQ(Prune(0), 0) << "not connected";
  EXPECT_TRUE(fs::exists(share + "/QVNImageBackup/RecoveryPoint/QVNHOST/" +
                         platform::ToUtf8(DatedFolder(1))));
  Settings(1, 1, 0, u"\\\\FILER\\Open", u"backup");
  EXPECT_EQ(Prune(0), 0);
  EXPECT_FALSE(fs::exists(share + "/QVNImageBackup/RecoveryPoint/QVNHOST/" +
                          platform::ToUtf8(DatedFolder(1))))
      << "the empty folder was swept";
  EXPECT_EQ(Update(), 0);
  EXPECT_FALSE(platform::ListConnections().empty());

  // The backup account is logged on first, as for a run; a failed logon is
  // a warning and the pass goes on with the process's own account.
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    WriteSettingsText(key, kUsernameValue, kUserNameType, u"nosuchaccount");
  }
  Settings(1, 1, 0, u"D:");
  EXPECT_EQ(Prune(0), 0);
  EXPECT_EQ(CountLines(u"Prune:LogonUser failed."), 1u);
}

TEST_F(PruneTest, UpdateScansUntilNothingIsLeft) {
  Backup(1, METHOD_FULL);
  Backup(2, METHOD_CUMULATIVE);
  Backup(3, METHOD_INCREMENTAL);
  Settings(0, 0);
  platform::ScopedCurrentDirectory keep;
  // Everything settled: nothing to do.
  EXPECT_EQ(Update(), 0);
  EXPECT_FALSE(HasLevelLine(u"Update:"));

  // The exit event before the first image: -1, nothing dealt with.
  ASSERT_TRUE(platform::SetFileAttributes(chain_.Image(2), platform::FILE_ATTRIBUTE_NORMAL));
  platform::SetEvent(exit_);
  EXPECT_EQ(Update(), -1);
  EXPECT_EQ(CountLines(u"Update: service exit."), 1u);
  EXPECT_EQ(Attr(2), platform::FILE_ATTRIBUTE_NORMAL);
  platform::ResetEvent(exit_);

  // An incremental with HIDDEN alone is offered, reports nothing to do and
  // stays passed over; the NORMAL cumulative image is settled.
  ASSERT_TRUE(platform::SetFileAttributes(chain_.Image(3), platform::FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(CountLines(u"Update:DealVHDFile failed: " + DatedFolder(3) + u"\\C.qvn."), 1u);
  EXPECT_EQ(Attr(2) & platform::FILE_ATTRIBUTE_SYSTEM, platform::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(Attr(3), platform::FILE_ATTRIBUTE_SYSTEM);
  days_ = {1, 2, 3};
  ExpectRemainingReadBack();
}

TEST_F(PruneTest, SettingsFailures) {
  // No settings key at all.
  EXPECT_EQ(Prune(0), -1);
  EXPECT_EQ(Update(), -1);
  EXPECT_EQ(CountLines(u"Prune:RegOpenKeyEx failed."), 1u);
  EXPECT_EQ(CountLines(u"Update:RegOpenKeyEx failed."), 1u);
  // No destination: 0.
  Settings(1, 1, 0, u"");
  EXPECT_EQ(Prune(0), 0);
  EXPECT_EQ(Update(), 0);
  // The cut-off cannot be converted.
  Settings(1, 1, 0);
  Backup(1, METHOD_FULL);
  platform::ArmFault(platform::FaultCall::kLocalTime, u"", platform::ERROR_INVALID_PARAMETER, 1);
  EXPECT_EQ(Prune(0), -1);
  EXPECT_EQ(CountLines(u"Prune:_localtime32_s failed."), 1u);
}

}  // namespace
}  // namespace qvn
