// Runs killed at a chosen instant, as a crash or a power cut ends them: the
// layer's fault hook ends the worker with SIGKILL at the n-th rename, delete,
// write or flush it makes (QVN_FAULTS "Call:pattern:kill:1:n-1"). One table
// per kind of run (full, incremental, cumulative with its merge, custom with
// its re-parenting, prune marking and deleting with Update's re-parenting),
// each killed run followed by the next run. Then every recovery point's
// chain is read by the engine's reader and by libvhdi, which must agree; a
// point that was there before reads as it did; the next run's point holds
// the live volume; the catalog names each image with its own id; and no
// working file, temporary file or snapshot of the killed run is left.
//
// The points chosen are those where the store changes state (each rename of
// a point's making and of an exchange, the catalog's replacement, a delete of
// a prune, a mark) and one block write inside each image written; the writes
// between two such points leave the same state as the first of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/vss.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kVolumeSize = 24 << 20;
constexpr int kKilled = 128 + SIGKILL;
constexpr int64_t kDay = 86400;

// Where a run is killed: the call kind as QVN_FAULTS spells it, a path
// pattern, and how many matching calls pass first.
struct KillPoint {
  const char* what;
  const char* call;
  const char* pattern;
  int skip = 0;
};

// Update's re-parenting, after the rebuild of the image, before its exchange.
const KillPoint kKillUpdate = {"update: the re-parented file's flush", "FlushFile", "*\\C.qvn.new",
                               0};

std::string Faults(const KillPoint& k) {
  return std::string(k.call) + ":" + k.pattern + ":kill:1:" + std::to_string(k.skip);
}

class KillPointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::FilteredRunsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    test::NtfsVolumeOptions options;
    options.size = kVolumeSize;
    for (int i = 0; i < 12; ++i) {
      options.files.push_back({"/f" + std::to_string(i) + ".bin", Bytes(5000 + i * 60000, i)});
    }
    raw_ = test::SetUpFilteredRun(host_, u"QVNKILL", options, &folder_);
    ASSERT_FALSE(folder_.empty());
  }

  void TearDown() override {
    if (fs::exists("/dev/fuse")) test::StopServingThroughFilter(folder_);
  }

  static std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() % 5 == 0 ? 0 : gen());
    return s;
  }

  // Changes a few files of the volume through its mount.
  void Change() {
    ++round_;
    for (int i = round_ % 3; i < 12; i += 3) {
      std::ofstream out(folder_ + "/f" + std::to_string(i) + ".bin",
                        std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(3000);
      out << Bytes(9000, 1000 + round_ * 20 + i);
    }
    std::ofstream(folder_ + "/new" + std::to_string(round_) + ".bin", std::ios::binary)
        << Bytes(400000, round_);
    fs::remove(folder_ + "/new" + std::to_string(round_ - 3) + ".bin");
    platform::RunTool({"sync"});
  }

  // Runs the worker |days| days before now (each run a minute later than the
  // one before, so that folder names never meet), killed at |kill| when one
  // is given. Returns its exit code.
  int Worker(const std::vector<std::string>& job, const KillPoint* kill = nullptr,
             int64_t days = 0) {
    minutes_ += 1;
    std::vector<std::string> argv = {
        "/usr/bin/env", "QVN_CLOCK_OFFSET=" + std::to_string(minutes_ * 60 - days * kDay),
        "QVN_FAULTS=" + (kill ? Faults(*kill) : std::string())};
    argv.push_back(std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup");
    argv.insert(argv.end(), job.begin(), job.end());
    std::string output;
    const int rc = platform::RunTool(argv, &output);
    if (rc != 0 && rc != kKilled) last_output_ = output;
    return rc;
  }

  // A run of |job| killed at |kill|, then |next| (each to succeed), then the
  // checks. |fresh_point|: the next run makes a point of the live volume.
  void KillThenNext(const std::vector<std::string>& job, const KillPoint& kill,
                    const std::vector<std::vector<std::string>>& next, bool fresh_point = true,
                    bool pruning = false, int64_t days = 0) {
    SCOPED_TRACE(kill.what);
    ASSERT_EQ(Worker(job, &kill, days), kKilled)
        << "the kill point was not reached: " << Faults(kill) << "\n"
        << last_output_;
    for (const auto& n : next) {
      const std::vector<std::string> before = Points();
      ASSERT_EQ(Worker(n, nullptr, days), 0) << last_output_;
      if (fresh_point && n[0] != "prune") ExpectNewestHoldsTheVolume(before);
    }
    CheckStore(pruning);
  }

  std::u16string Root() const { return u"D:\\QVNImageBackup\\RecoveryPoint\\QVNKILL"; }
  std::string Linux(std::u16string_view path) const { return host_.LinuxPath(path); }

  std::vector<std::string> Points() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Linux(Root()), ec)) {
      if (fs::exists(e.path() / "C.qvn")) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The point the last run made (the one not in |before|) holds the volume.
  void ExpectNewestHoldsTheVolume(const std::vector<std::string>& before) {
    for (const std::string& point : Points()) {
      if (std::find(before.begin(), before.end(), point) != before.end()) continue;
      SCOPED_TRACE("new point " + point);
      const std::string read = ReadPoint(point);
      ASSERT_FALSE(read.empty());
      for (const std::string& cluster : test::ClustersDifferingFromLive(u'C', raw_, read))
        ADD_FAILURE() << cluster << " differs";
      return;
    }
    ADD_FAILURE() << "the run made no point";
  }

  // The sectors that an image of the open chain table (entries 0..|last|)
  // holds by its sector bitmaps: the bytes under a clear bit of a full image
  // are the snapshot's but count for nothing, and libvhdi reads them as zeros.
  static std::vector<bool> PresentSectors(int last, size_t volume_size) {
    std::vector<bool> present(volume_size / kSector, false);
    for (uint64_t k = 1; (k - 1) * kBlockSize < volume_size; ++k) {
      for (int i = 0; i <= last; ++i) {
        VHDHandle& entry = ChainEntry(i);
        const uint32_t sector = BatEntry(entry, k);
        if (sector == kBatAbsent) continue;
        uint32_t n = 0;
        EXPECT_TRUE(platform::SetFilePointerEx(entry.file, int64_t{sector} * kSector, nullptr,
                                               platform::FILE_BEGIN));
        EXPECT_TRUE(platform::ReadFile(entry.file, entry.sector_bitmap, &n));
        for (uint32_t s = 0; s < kBlockSectors; ++s) {
          const size_t at = (k - 1) * kBlockSectors + s;
          if (at < present.size() && (entry.sector_bitmap[s / 8] & (0x80 >> (s % 8))) != 0)
            present[at] = true;
        }
      }
    }
    return present;
  }
  static void KeepPresent(const std::vector<bool>& present, std::string* volume) {
    for (size_t s = 0; s < present.size() && (s + 1) * kSector <= volume->size(); ++s) {
      if (!present[s]) volume->replace(s * kSector, kSector, kSector, '\0');
    }
  }

  // The point's volume as the engine's chain reader shows it, which libvhdi
  // must show alike; empty when the chain does not open.
  std::string ReadPoint(const std::string& point) {
    const std::u16string folder = Root() + u"\\" + platform::FromUtf8(point);
    platform::ScopedCurrentDirectory back;
    EXPECT_TRUE(platform::SetCurrentDirectory(folder));
    uint32_t mode = kChainModeRead;
    const int last = CreateVHDHandle(u"C.qvn", &mode);
    if (last < 0) {
      CloseVHDHandle();
      return {};
    }
    std::string volume = test::ReadVolumeThroughChain(last);
    const std::vector<bool> present = PresentSectors(last, volume.size());
    KeepPresent(present, &volume);
    CloseVHDHandle();
    const std::vector<std::string> chain = test::ChainFiles(Linux(folder + u"\\C.qvn"));
    EXPECT_EQ(chain.size(), static_cast<size_t>(last + 1));
    std::string other = test::LibvhdiVolume(chain, host_.root() + "/libvhdi.raw");
    KeepPresent(present, &other);
    EXPECT_TRUE(other == volume) << "libvhdi reads " << point << " otherwise, from byte "
                                 << test::FirstDifference(other, volume);
    return volume;
  }

  // Every point reads whole and as it read before (a prune may take points
  // away, never change one); the catalog names each image with its own id;
  // nothing of a dead process is left.
  void CheckStore(bool pruning) {
    const std::vector<std::string> points = Points();
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (std::find(points.begin(), points.end(), it->first) != points.end()) {
        ++it;
        continue;
      }
      if (!pruning) ADD_FAILURE() << "point " << it->first << " was lost";
      it = seen_.erase(it);
    }
    for (const std::string& point : points) {
      SCOPED_TRACE(point);
      // A chain whose files are the same files, unchanged, reads as before.
      const std::string files = ChainFingerprint(point);
      auto known = seen_.find(point);
      if (known != seen_.end() && !files.empty() && known->second.files == files) continue;
      const std::string volume = ReadPoint(point);
      ASSERT_FALSE(volume.empty()) << "the chain does not open";
      if (known != seen_.end()) {
        EXPECT_TRUE(known->second.volume == volume) << "the point reads otherwise than before";
      }
      seen_[point] = {volume, files};
    }
    if (!points.empty()) {
      platform::ScopedCurrentDirectory back;
      ASSERT_TRUE(platform::SetCurrentDirectory(Root() + u"\\" + platform::FromUtf8(points[0])));
      const CatalogFile catalog(u"..\\..\\..\\Catalog\\QVNKILL.cat");
      for (auto section : {kLastBackup, kLastIncrFullBackup, kLastFullBackup, kBaseBackup}) {
        const std::u16string name = catalog.ReadName(section, u'C');
        if (name.empty()) continue;
        SCOPED_TRACE(platform::ToUtf8(name));
        const std::string image = test::ReadFileBytes(Linux(platform::GetFullPathName(name)));
        ASSERT_GE(image.size(), 512u) << "the catalog names a missing image";
        const platform::Guid id = catalog.ReadGuid(section, u'C');
        // The footer's Unique Id, Data1..Data3 big-endian on the disk.
        const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for (int i = 0; i < 16; ++i)
          EXPECT_EQ(static_cast<uint8_t>(image[68 + order[i]]), id.bytes[i]);
      }
    }
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Linux(u"D:\\QVNImageBackup"), ec)) {
      const std::string name = e.path().filename().string();
      for (const char* end : {".qvn.new", ".qvn.old", ".tmp"}) {
        EXPECT_FALSE(name.ends_with(end)) << e.path() << " was left";
      }
    }
    EXPECT_TRUE(platform::ListShadowCopies().empty());
    EXPECT_TRUE(fs::is_empty(platform::FilterFolder() + "/snapshots", ec));
  }

  void PruneSettings(uint32_t daily, uint32_t prune) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    WriteSettingsDword(key, kDailyPruneDaysValue, daily);
    WriteSettingsDword(key, kPruneDaysValue, prune);
  }

  // Which files a point's chain is made of and their state: each file's
  // path, inode, length and time of its last change.
  std::string ChainFingerprint(const std::string& point) const {
    std::string out;
    for (const std::string& file :
         test::ChainFiles(Linux(Root() + u"\\" + platform::FromUtf8(point) + u"\\C.qvn"))) {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return {};
      out += file + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
    }
    return out;
  }

  struct Seen {
    std::string volume;
    std::string files;
  };

  test::EngineHost host_;
  std::string raw_, folder_;
  int round_ = 0;
  int64_t minutes_ = 0;
  std::string last_output_;
  std::map<std::string, Seen> seen_;
};

// A full run with no base: the block writes, the move of the full image into
// the Catalog folder as the new base, the child's rename, the catalog.
TEST_F(KillPointsTest, FullRuns) {
  const KillPoint kills[] = {
      {"full: a block write", "WriteFile", "*\\C.qvn.new", 6},
      {"full: the move to the base", "MoveFile", "*\\C.qvn.new", 0},
      {"full: the child's rename", "MoveFile", "*\\C.qvn.new", 1},
      {"full: the catalog", "MoveFile", "*.cat.~*.tmp", 0},
      {"full: right after its snapshot", "DeleteFile", "*System Volume Information*", 0},
  };
  for (const KillPoint& k : kills) {
    // No catalog: the next weekly run makes a full image.
    fs::remove(Linux(u"D:\\QVNImageBackup\\Catalog\\QVNKILL.cat"));
    Change();
    KillThenNext({"weekly"}, k, {{"weekly"}});
  }
}

// Incremental runs on a full one.
TEST_F(KillPointsTest, IncrementalRuns) {
  ASSERT_EQ(Worker({"weekly"}), 0) << last_output_;
  const KillPoint kills[] = {
      {"incremental: a block write", "WriteFile", "*\\C.qvn.new", 2},
      {"incremental: its rename", "MoveFile", "*\\C.qvn.new", 0},
      {"incremental: the catalog", "MoveFile", "*.cat.~*.tmp", 0},
  };
  for (const KillPoint& k : kills) {
    Change();
    KillThenNext({"realtime"}, k, {{"realtime"}});
  }
}

// A cumulative run after an incremental one is merged at once: the killed
// run's merge is left to the next run and Update.
TEST_F(KillPointsTest, CumulativeRunsAndTheirMerge) {
  ASSERT_EQ(Worker({"weekly"}), 0) << last_output_;
  const KillPoint kills[] = {
      {"cumulative: its rename", "MoveFile", "*\\C.qvn.new", 0},
      {"merge: the rebuilt file's flush", "FlushFile", "*\\C.qvn.new", 1},
      {"merge: the image to .old", "MoveFile", "*\\C.qvn", 0},
      {"merge: the rebuilt file to the image", "MoveFile", "*\\C.qvn.new", 1},
      {"merge: the old file's delete", "DeleteFile", "*\\C.qvn.old", 1},
  };
  for (const KillPoint& k : kills) {
    Change();
    ASSERT_EQ(Worker({"realtime"}), 0) << last_output_;
    Change();
    KillThenNext({"daily"}, k, {{"daily"}});
  }
}

// Custom runs re-parent their differential at once. The next run (a
// scheduled one) finishes an exchange left in the custom folder; a custom run
// of the same name then takes over a folder left without a finished image and
// is refused one that holds it.
TEST_F(KillPointsTest, CustomRunsAndTheirReparenting) {
  ASSERT_EQ(Worker({"weekly"}), 0) << last_output_;
  const KillPoint kills[] = {
      {"custom: a block write", "WriteFile", "*\\C.qvn.new", 2},
      {"custom: its rename", "MoveFile", "*\\C.qvn.new", 0},
      {"re-parenting: the image to .old", "MoveFile", "*\\C.qvn", 0},
      {"re-parenting: the rebuilt file to the image", "MoveFile", "*\\C.qvn.new", 1},
      {"re-parenting: the old file's delete", "DeleteFile", "*\\C.qvn.old", 1},
  };
  int n = 0;
  for (const KillPoint& k : kills) {
    SCOPED_TRACE(k.what);
    const std::string name = "Custom - k" + std::to_string(++n);
    Change();
    KillThenNext({"custom", name}, k, {{"realtime"}});
    const bool finished = fs::exists(Linux(Root() + u"\\" + platform::FromUtf8(name) + u"\\C.qvn"));
    EXPECT_EQ(Worker({"custom", name}), finished ? 1 : 0) << last_output_;
    EXPECT_TRUE(fs::exists(Linux(Root() + u"\\" + platform::FromUtf8(name) + u"\\C.qvn")));
    CheckStore(false);
  }
}

// Prune jobs, each week after a week of points (a weekly run, two realtime
// runs, a daily one), with ages that expire the weeks before: killed while
// they mark, while they delete images and a base, and in Update's
// re-parenting. A killed job's work is done by the next one.
TEST_F(KillPointsTest, PruneJobs) {
  int64_t day4 = 7;
  auto week = [&] {
    // The runs on days 1..4 of the next week (without the retention that
    // follows a scheduled run), the prunes on day 4.
    PruneSettings(0, 0);
    day4 -= 7;
    const char* runs[] = {"weekly", "realtime", "realtime", "daily"};
    for (int i = 0; i < 4; ++i) {
      Change();
      ASSERT_EQ(Worker({runs[i]}, nullptr, day4 + 3 - i), 0) << last_output_;
    }
    CheckStore(false);
    PruneSettings(3, 10);
  };
  auto prune = [&](const KillPoint& kill) {
    KillThenNext({"prune"}, kill, {{"prune"}}, false, true, day4);
    // This week's points are within both ages: none of them goes.
    EXPECT_GE(Points().size(), 4u);
  };
  week();
  // The first week's incrementals expire: the first job marks them and
  // releases the cumulative image, the second deletes them.
  week();
  prune({"prune: a mark, the second", "SetFileAttributes", "*\\C.qvn", 1});
  week();
  // Killed in Update's re-parenting, then the next job killed while it
  // deletes what the first marked, then a job that runs to its end.
  ASSERT_EQ(Worker({"prune"}, &kKillUpdate, day4), kKilled) << "not reached";
  prune({"prune: the marked image to .old", "MoveFile", "*\\C.qvn", 0});
  week();
  ASSERT_EQ(Worker({"prune"}, nullptr, day4), 0) << last_output_;
  prune({"prune: the marked image's old file deleted", "DeleteFile", "*\\C.qvn.old", 1});
  // The first week's base goes once nothing needs it.
  prune({"prune: a base to .old", "MoveFile", "*\\Catalog\\QVNKILL.*.qvn", 0});
}

}  // namespace
}  // namespace qvn
