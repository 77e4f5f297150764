// Merge and re-parenting seen by independent readers and by other processes:
// libvhdi (parents given explicitly) reads every chain before and after;
// merges killed at each step of the exchange are finished by the recovery a
// backup run does; readers in other processes open the chain while the
// exchange happens. The children are this program started again through the
// launcher, running one of the disabled MergeChild tests with what they are
// to do in QVN_MERGE_CHILD ("<Windows folder>|<point>|<block>").
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_rebuild.h"
#include "engine/shared_state.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::DatedFolder;
using test::Pattern;
using test::TestBlock;

constexpr int64_t kLength = 6 * 1024 * 1024 + 3 * 512;
constexpr uint32_t kBlocks = 5;
constexpr uint32_t kPatience = 60000;  // a bound on waits, never reached when all is well
constexpr int kBad = 99;
constexpr int kChainMissing = 3;
constexpr uint32_t kKilled = 128 + 9;

struct ChildOrders {
  std::u16string folder;
  std::string point;
  uint32_t block = 0;
};

ChildOrders Orders() {
  const char* text = std::getenv("QVN_MERGE_CHILD");
  if (text == nullptr) std::_Exit(kBad);
  const std::string s(text);
  const size_t a = s.find('|'), b = s.find('|', a + 1);
  if (a == std::string::npos || b == std::string::npos) std::_Exit(kBad);
  return {platform::FromUtf8(s.substr(0, a)), s.substr(a + 1, b - a - 1),
          static_cast<uint32_t>(std::stoul(s.substr(b + 1)))};
}

RebuildPoint PointNamed(const std::string& name) {
  if (name == "block") return RebuildPoint::kBlockWritten;
  if (name == "old-deleted") return RebuildPoint::kOldDeleted;
  if (name == "renamed-to-old") return RebuildPoint::kRenamedToOld;
  return RebuildPoint::kRenamedToImage;
}

ChildOrders g_kill;
void KillAtPoint(RebuildPoint point, uint32_t k) {
  if (point == PointNamed(g_kill.point) &&
      (point != RebuildPoint::kBlockWritten || k == g_kill.block)) {
    std::raise(SIGKILL);  // the process ends here, as a crash or a power cut would end it
  }
}

// 0 when the chain of C.qvn in the current directory reads as the expected
// volume, kChainMissing when it cannot be opened, 1 when it reads otherwise.
int ReadAndCompare(int last) {
  const std::string volume = test::ReadVolumeThroughChain(last);
  CloseVHDHandle();
  const char* expected = std::getenv("QVN_MERGE_EXPECTED");
  if (expected == nullptr) return kBad;
  return volume == test::ReadFileBytes(expected) ? 0 : 1;
}

// ------------------------------------------------------------- the children

// Post-processes C.qvn as a backup run does, killed at the point asked for
// ("none": runs to its end). Exits 0 when it returned 0, else 1.
TEST(MergeChild, DISABLED_Merge) {
  DllMain();
  g_kill = Orders();
  if (!platform::SetCurrentDirectory(g_kill.folder)) std::_Exit(kBad);
  if (g_kill.point != "none") SetRebuildHookForTest(KillAtPoint);
  std::_Exit(test::DealLikeBackupRun(u"C.qvn") == 0 ? 0 : 1);
}

// Opens the chain, sets "merge-opened", waits for "merge-release", then reads
// the volume through the files it holds open.
TEST(MergeChild, DISABLED_HoldChain) {
  DllMain();
  const ChildOrders orders = Orders();
  platform::Event opened = platform::OpenEvent(u"merge-opened");
  platform::Event release = platform::OpenEvent(u"merge-release");
  if (!opened.valid() || !release.valid() || !platform::SetCurrentDirectory(orders.folder)) {
    std::_Exit(kBad);
  }
  uint32_t mode = kChainModeRead;
  const int last = CreateVHDHandle(u"C.qvn", &mode);
  if (last < 0) std::_Exit(kChainMissing);
  platform::SetEvent(opened);
  if (platform::WaitForSingleObject(release, kPatience) != platform::WAIT_OBJECT_0)
    std::_Exit(kBad);
  std::_Exit(ReadAndCompare(last));
}

// Opens the chain and reads it at once.
TEST(MergeChild, DISABLED_ReadOnce) {
  DllMain();
  const ChildOrders orders = Orders();
  if (!platform::SetCurrentDirectory(orders.folder)) std::_Exit(kBad);
  uint32_t mode = kChainModeRead;
  const int last = CreateVHDHandle(u"C.qvn", &mode);
  if (last < 0) std::_Exit(kChainMissing);
  std::_Exit(ReadAndCompare(last));
}

// Holds C.qvn open for reading without delete sharing until "merge-release".
TEST(MergeChild, DISABLED_HoldImage) {
  const ChildOrders orders = Orders();
  platform::File file = platform::CreateFile(orders.folder + u"\\C.qvn", platform::GENERIC_READ,
                                             platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
  platform::Event opened = platform::OpenEvent(u"merge-opened");
  platform::Event release = platform::OpenEvent(u"merge-release");
  if (!file.valid()) std::_Exit(40);
  if (!opened.valid() || !release.valid()) std::_Exit(41);
  platform::SetEvent(opened);
  std::_Exit(platform::WaitForSingleObject(release, kPatience) == platform::WAIT_OBJECT_0 ? 0 : 42);
}

// ------------------------------------------------------------- the parent

class MergeChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyvhdi' >/dev/null 2>&1"), 0)
        << "python3-libvhdi for /usr/bin/python3 is required";
    const auto programs = platform::ToLinuxPath(platform::GetProgramFolder());
    ASSERT_TRUE(programs.has_value());
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/merge_helper");
    opened_ = platform::CreateEvent(true, false, u"merge-opened");
    release_ = platform::CreateEvent(true, false, u"merge-release");
    ASSERT_TRUE(opened_.valid() && release_.valid());
  }
  void TearDown() override {
    // No child outlives a failed test.
    platform::SetEvent(release_);
    for (platform::Process& p : children_) {
      if (platform::WaitForSingleObject(p, 5000) == platform::WAIT_TIMEOUT) {
        platform::TerminateProcess(p, 1);
        (void)platform::WaitForSingleObject(p, platform::INFINITE);
      }
    }
    SetRebuildHookForTest(nullptr);
    platform::DisarmFaults();
    CloseVHDHandle();
  }

  // Day 1 full, days 2..images incrementals; the newest marked for merging;
  // the expected volume left where the children find it.
  void BuildChain(int images) {
    std::vector<TestBlock> full;
    for (uint32_t k = 1; k < kBlocks; ++k)
      full.push_back({k, Pattern(200 + k, kBlockSize), 0, 4096});
    chain_.Backup(1, METHOD_FULL, full);
    for (int day = 2; day <= images; ++day) {
      chain_.Backup(day, METHOD_INCREMENTAL, test::RandomPieces(images * 31 + day, kBlocks, 3));
    }
    chain_.SetStatus(images, IMAGE_INCR_MERGE);
    newest_ = images;
    expected_file_ = host_.root() + "/expected.raw";
    test::WriteFileBytes(expected_file_, chain_.expected());
    ::setenv("QVN_MERGE_EXPECTED", expected_file_.c_str(), 1);
  }

  // The volume libvhdi reads from the images of |days| (newest first) and the base.
  std::string Libvhdi(const std::vector<int>& days) const {
    std::vector<std::string> files;
    for (int day : days) files.push_back(chain_.Linux(day));
    files.push_back(chain_.BasePath());
    return test::LibvhdiVolume(files, host_.root() + "/libvhdi.raw");
  }
  std::vector<int> AllDays() const {
    std::vector<int> days;
    for (int day = newest_; day >= 1; --day) days.push_back(day);
    return days;
  }

  platform::Process& Start(const char* child, const std::string& point = "none",
                           uint32_t block = 0) {
    const std::string orders =
        platform::ToUtf8(chain_.Folder(newest_)) + "|" + point + "|" + std::to_string(block);
    ::setenv("QVN_MERGE_CHILD", orders.c_str(), 1);
    platform::Process p;
    EXPECT_TRUE(platform::CreateProcess(
        u"merge_helper --gtest_also_run_disabled_tests --gtest_filter=MergeChild.DISABLED_" +
            platform::FromUtf8(child),
        platform::CREATE_NO_WINDOW, &p))
        << platform::GetLastError();
    children_.push_back(std::move(p));
    return children_.back();
  }
  // Waits until |child| has set "merge-opened"; a child that ends first
  // fails the test at once with its exit code.
  bool WaitOpened(platform::Process& child) {
    for (uint32_t waited = 0; waited < kPatience; waited += 100) {
      if (platform::WaitForSingleObject(opened_, 100) == platform::WAIT_OBJECT_0) return true;
      if (platform::WaitForSingleObject(child, 0) == platform::WAIT_OBJECT_0) {
        uint32_t code = kBad;
        (void)platform::GetExitCodeProcess(child, &code);
        ADD_FAILURE() << "the child ended with " << code << " before it had the file open";
        return false;
      }
    }
    return false;
  }
  static uint32_t ExitCode(platform::Process& p) {
    EXPECT_EQ(platform::WaitForSingleObject(p, kPatience), platform::WAIT_OBJECT_0);
    uint32_t code = kBad;
    EXPECT_TRUE(platform::GetExitCodeProcess(p, &code));
    return code;
  }
  std::u16string InFolder(std::u16string_view file) const {
    return chain_.Folder(newest_) + u"\\" + std::u16string(file);
  }

  // The image merged onto the child of the base, read the same by the
  // engine and by libvhdi, nothing left beside it.
  void ExpectMerged() {
    int last = -1;
    const std::string engine = chain_.ReadVolume(newest_, &last);
    EXPECT_EQ(last, 2);
    EXPECT_TRUE(engine == chain_.expected())
        << "first difference at " << test::FirstDifference(engine, chain_.expected());
    const std::string libvhdi = Libvhdi({newest_, 1});
    EXPECT_TRUE(libvhdi == chain_.expected())
        << "first difference at " << test::FirstDifference(libvhdi, chain_.expected());
    EXPECT_EQ(chain_.Status(newest_), IMAGE_INCREMENTAL);
    EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.new")));
    EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.old")));
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
  test::ChainFixture chain_{host_, store_, kLength};
  int newest_ = 0;
  std::string expected_file_;
  platform::Event opened_, release_;
  std::list<platform::Process> children_;  // stable references
};

TEST_F(MergeChainTest, LibvhdiReadsTheSameVolumeBeforeAndAfter) {
  BuildChain(14);  // n = 13: the longest chain a merge takes
  const std::string before = Libvhdi(AllDays());
  ASSERT_TRUE(before == chain_.expected())
      << "first difference at " << test::FirstDifference(before, chain_.expected());
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(newest_)));
  ASSERT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
  ExpectMerged();
}

TEST_F(MergeChainTest, ResyncedChainsReadTheSameByLibvhdi) {
  chain_.Backup(1, METHOD_FULL,
                {{1, Pattern(1, kBlockSize), 0, 4096}, {2, Pattern(2, kBlockSize), 0, 4096}});
  chain_.Backup(2, METHOD_DIFFERENTIAL,
                {{1, Pattern(21, kBlockSize), 0, 4096}, {3, Pattern(23, 4096), 0, 8}});
  // Day 3: half of block 1 repeats day 2, block 2 repeats the base.
  chain_.Backup(
      3, METHOD_DIFFERENTIAL,
      {{1, Pattern(21, kBlockSize).substr(0, kBlockSize / 2) + Pattern(31, kBlockSize / 2), 0,
        4096},
       {2, Pattern(2, kBlockSize), 0, 4096},
       {4, Pattern(34, 8 * 4096), 64, 64}});
  ASSERT_TRUE(Libvhdi({3}) == chain_.expected());
  newest_ = 3;
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(3)));
  ASSERT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
  EXPECT_EQ(chain_.Status(3), IMAGE_RESYNCED);
  // Day 3 now lies on day 2, which still lies on the base.
  const std::string resynced = Libvhdi({3, 2});
  EXPECT_TRUE(resynced == chain_.expected())
      << "first difference at " << test::FirstDifference(resynced, chain_.expected());
  // Then day 2 onto the empty child of the base: day 3 reads the same.
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(2)));
  ASSERT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
  const std::string both = Libvhdi({3, 2, 1});
  EXPECT_TRUE(both == chain_.expected())
      << "first difference at " << test::FirstDifference(both, chain_.expected());
  EXPECT_TRUE(chain_.ReadVolume(3) == chain_.expected());
}

// A merge killed at each step, then the recovery of the next backup run.
TEST_F(MergeChainTest, KilledMergeIsFinishedByTheNextRun) {
  struct Case {
    const char* point;
    uint32_t block;
    bool image_there, old_there, working_complete;
  };
  const Case cases[] = {
      {"block", 1, true, false, false},            // during the rebuild
      {"old-deleted", 0, true, false, true},       // rebuilt, exchange begun
      {"renamed-to-old", 0, false, true, true},    // between the two renames
      {"renamed-to-image", 0, true, true, false},  // before the old file is deleted
  };
  BuildChain(5);
  const std::u16string folder = chain_.Folder(newest_);
  const std::string pristine = store_.Get(chain_.Image(newest_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    store_.Put(chain_.Image(newest_), pristine);
    platform::Process& child = Start("Merge", c.point, c.block);
    EXPECT_EQ(ExitCode(child), kKilled);
    EXPECT_EQ(store_.Exists(chain_.Image(newest_)), c.image_there);
    EXPECT_EQ(store_.Exists(InFolder(u"C.qvn.old")), c.old_there);
    EXPECT_EQ(IsWorkingFileComplete(InFolder(u"C.qvn.new")), c.working_complete);
    if (!c.image_there) {
      EXPECT_TRUE(chain_.ReadVolume(newest_).empty()) << "missing, not broken";
    }

    ASSERT_TRUE(platform::SetCurrentDirectory(folder));
    (void)test::DealLikeBackupRun(u"C.qvn");
    ExpectMerged();
  }
}

// The child's second rename and its rename back fail (QVN_FAULTS): the same
// state as a kill between the renames, finished the same way.
TEST_F(MergeChainTest, FailedRenamesInAChildAreFinished) {
  BuildChain(4);
  ::setenv("QVN_FAULTS", "MoveFile:*C.qvn.new:5:1;MoveFile:*C.qvn.old:5:1", 1);
  platform::Process& child = Start("Merge");
  const uint32_t code = ExitCode(child);
  ::unsetenv("QVN_FAULTS");
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(store_.Exists(chain_.Image(newest_)));
  EXPECT_TRUE(store_.Exists(InFolder(u"C.qvn.old")));
  EXPECT_TRUE(IsWorkingFileComplete(InFolder(u"C.qvn.new")));
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(newest_)));
  EXPECT_EQ(FinishInterruptedExchange(u"C.qvn"), 1);
  ExpectMerged();
}

std::vector<std::pair<RebuildPoint, uint32_t>> g_reads;  // point, child's exit code

void ReadAtPoint(RebuildPoint point, uint32_t /*k*/) {
  // During the rebuild: once, after its first block.
  if (point == RebuildPoint::kBlockWritten && !g_reads.empty()) return;
  // The chain table is this process's own: the reader is another process.
  const std::string orders = platform::ToUtf8(platform::GetCurrentDirectory()) + "|none|0";
  ::setenv("QVN_MERGE_CHILD", orders.c_str(), 1);
  platform::Process p;
  uint32_t code = kBad;
  if (platform::CreateProcess(u"merge_helper --gtest_also_run_disabled_tests "
                              u"--gtest_filter=MergeChild.DISABLED_ReadOnce",
                              platform::CREATE_NO_WINDOW, &p) &&
      platform::WaitForSingleObject(p, kPatience) == platform::WAIT_OBJECT_0) {
    (void)platform::GetExitCodeProcess(p, &code);
  }
  g_reads.emplace_back(point, code);
}

TEST_F(MergeChainTest, ReadersSeeTheOldOrTheNewChainNeverABrokenOne) {
  BuildChain(5);
  // A reader that opened the chain before the exchange keeps reading the old
  // files: the chain reader shares read, write and delete, so the exchange
  // renames and deletes them under it.
  platform::Process& holder = Start("HoldChain");
  ASSERT_TRUE(WaitOpened(holder));
  // Readers that open the chain at each step of the exchange.
  SetRebuildHookForTest(ReadAtPoint);
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(newest_)));
  EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
  SetRebuildHookForTest(nullptr);
  platform::SetEvent(release_);
  EXPECT_EQ(ExitCode(holder), 0u) << "the held old chain reads the same volume";
  const std::vector<std::pair<RebuildPoint, uint32_t>> expected = {
      {RebuildPoint::kBlockWritten, 0},              // the old chain
      {RebuildPoint::kOldDeleted, 0},                // the old chain
      {RebuildPoint::kRenamedToOld, kChainMissing},  // no image: the reader says so
      {RebuildPoint::kRenamedToImage, 0},            // the new chain
  };
  EXPECT_EQ(g_reads, expected);
  ExpectMerged();
}

TEST_F(MergeChainTest, ReaderWithoutDeleteSharingHoldsTheExchangeOff) {
  BuildChain(4);
  const std::string file = store_.Get(chain_.Image(newest_));
  ASSERT_TRUE(WaitOpened(Start("HoldImage")));
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(newest_)));
  EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), -1);
  EXPECT_EQ(store_.Get(chain_.Image(newest_)), file) << "the image cannot be renamed";
  EXPECT_TRUE(IsWorkingFileComplete(InFolder(u"C.qvn.new")));
  EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.old")));
  platform::SetEvent(release_);
  EXPECT_EQ(ExitCode(children_.back()), 0u);
  // Once the reader is gone, the next run only exchanges.
  EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
  ExpectMerged();
}

}  // namespace
}  // namespace qvn
