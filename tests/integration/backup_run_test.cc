// The backup run through the worker program on a filtered, ntfs-3g-mounted
// NTFS volume, checked independently: for every recovery point, the chain
// read by libvhdi (python3-libvhdi, parents given explicitly) equals, on every
// allocated cluster, the live volume right after the run (nothing changes
// during a run). Every test leaves no mount and no daemon behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"
#include "worker/worker.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kVolumeSize = 96 << 20;

class BackupRunIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qvn::test::FilteredRunsUnavailable(); !why.empty())
      GTEST_SKIP() << why;
    qvn::test::NtfsVolumeOptions options;
    options.size = kVolumeSize;
    for (int i = 0; i < 40; ++i) {
      options.files.push_back(
          {"/f" + std::to_string(i) + ".bin", qvn::test::FileBytes(1000 + i * 37000, i)});
    }
    raw_ = qvn::test::SetUpFilteredRun(host_, u"QVNIT", options, &folder_);
    ASSERT_FALSE(folder_.empty());
  }

  void TearDown() override {
    if (fs::exists("/dev/fuse")) qvn::test::StopServingThroughFilter(folder_);
  }

  int Worker(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    const int rc = platform::RunTool(argv, &output);
    EXPECT_EQ(rc, 0) << output;
    return rc;
  }

  void Change(int round) {
    for (int i = round; i < 40; i += 9) {
      std::ofstream out(folder_ + "/f" + std::to_string(i) + ".bin",
                        std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(1000);
      out << qvn::test::FileBytes(20000, 100 + round * 50 + i);
    }
    std::ofstream(folder_ + "/new" + std::to_string(round) + ".bin", std::ios::binary)
        << qvn::test::FileBytes(3 << 20, round);
    platform::RunTool({"sync"});
  }

  std::string Store() { return host_.root() + "/drives/D/QVNImageBackup"; }

  // The recovery point |folder| read through libvhdi equals the live volume
  // on its allocated clusters.
  void ExpectPointHoldsVolume(const std::string& folder) {
    SCOPED_TRACE(folder);
    const std::string read = ReadPoint(folder);
    ASSERT_FALSE(read.empty());
    for (const std::string& cluster : qvn::test::ClustersDifferingFromLive(u'C', raw_, read)) {
      ADD_FAILURE() << cluster << " differs";
    }
  }

  // The recovery point |folder| read through libvhdi (empty when it cannot be read).
  std::string ReadPoint(const std::string& folder) {
    const std::vector<std::string> chain =
        qvn::test::ChainFiles(Store() + "/RecoveryPoint/QVNIT/" + folder + "/C.qvn");
    if (chain.empty()) return {};
    return qvn::test::LibvhdiVolume(chain, host_.root() + "/point.raw");
  }

  // The ImageStatus byte of the point's image.
  int Status(const std::string& folder) {
    const std::string bytes =
        qvn::test::ReadFileBytes(Store() + "/RecoveryPoint/QVNIT/" + folder + "/C.qvn");
    return bytes.size() > 0xC00 ? uint8_t(bytes[0xC00]) : -1;
  }

  std::vector<std::string> Points() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Store() + "/RecoveryPoint/QVNIT")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  qvn::test::TempHost host_;
  std::string raw_, folder_;
};

TEST_F(BackupRunIntegrationTest, EveryRecoveryPointHoldsTheVolumeAsItsRunSawIt) {
  ASSERT_EQ(Worker({"weekly"}), 0);  // the first: a full image and the base
  ASSERT_EQ(Points().size(), 1u);
  ExpectPointHoldsVolume(Points().back());

  struct Step {
    std::vector<std::string> job;
    const char* what;
  } steps[] = {{{"realtime"}, "incremental"},
               {{"realtime"}, "second incremental"},
               {{"daily"}, "cumulative"},
               {{"weekly"}, "differential"},
               {{"custom", "Custom - it"}, "custom"}};
  int round = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Change(round++);
    // Names are made from the time in seconds: one run per second.
    platform::Sleep(1100);
    ASSERT_EQ(Worker(s.job), 0);
    ASSERT_EQ(Points().size(), size_t(round));
    // "Backup ..." sorts before "Custom - ...", which comes last.
    ExpectPointHoldsVolume(Points().back());
  }

  // The prune job: nothing is old enough to go, and the newest differential
  // (the catalog's LastFullBackup) still waits for re-parenting; every point
  // reads as before.
  const std::vector<std::string> points = Points();
  ASSERT_EQ(points.size(), 6u);
  const std::string differential = points[4];
  EXPECT_EQ(Status(differential), qvn::IMAGE_DIFF_RESYNC);
  std::vector<std::string> before;
  for (const std::string& p : points) before.push_back(ReadPoint(p));
  ASSERT_EQ(Worker({"prune"}), 0);
  ASSERT_EQ(Points(), points);
  EXPECT_EQ(Status(differential), qvn::IMAGE_DIFF_RESYNC);
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(points[i]);
    ASSERT_FALSE(before[i].empty());
    EXPECT_TRUE(ReadPoint(points[i]) == before[i])
        << "the point reads differently after the prune job";
  }
}

// The volume's backing is cut while the filter serves it (it lost its last
// quarter, which held file data): the run must not image zeros in its place.
TEST_F(BackupRunIntegrationTest, ASourceCutWhileServedFailsItsImage) {
  std::ofstream(folder_ + "/big.bin", std::ios::binary) << qvn::test::FileBytes(50 << 20, 77);
  platform::RunTool({"sync"});
  const int64_t cut = kVolumeSize / 4 * 3;
  {
    // Some allocated cluster lies behind the cut, or the test shows nothing.
    platform::File volume;
    platform::NtfsVolumeData data;
    std::vector<uint8_t> bitmap;
    ASSERT_NO_FATAL_FAILURE(qvn::test::ReadClusterBitmap(u'C', &volume, &data, &bitmap));
    int64_t behind = 0;
    for (int64_t c = cut / data.bytes_per_cluster; c + 1 < data.total_clusters; ++c) {
      behind += (bitmap[16 + c / 8] >> (c % 8)) & 1;
    }
    ASSERT_GT(behind, 1000) << "the volume's tail holds no data";
  }
  fs::resize_file(raw_, static_cast<uintmax_t>(cut));

  std::string output;
  EXPECT_EQ(platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup", "weekly"}, &output),
            qvn::worker::kExitImageNotWritten)
      << output;
  EXPECT_EQ(fs::file_size(raw_), static_cast<uintmax_t>(cut)) << "nothing wrote behind the cut";
  const std::u16string log =
      qvn::test::DecodeUtf16(qvn::test::ReadFileBytes(host_.root() + "/programs/Log/QVN.log"));
  EXPECT_NE(log.find(u"Error: WriteImage:ReadFile buf failed: "), std::u16string::npos)
      << platform::ToUtf8(log);
  for (const std::string& point : Points()) {
    EXPECT_FALSE(fs::exists(Store() + "/RecoveryPoint/QVNIT/" + point + "/C.qvn")) << point;
    EXPECT_FALSE(fs::exists(Store() + "/RecoveryPoint/QVNIT/" + point + "/C.qvn.new")) << point;
  }
}

}  // namespace
