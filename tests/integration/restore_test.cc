// Volume restore checked independently: recovery points made by the real
// backup run (the worker program on a filtered, ntfs-3g-mounted volume whose
// length is no multiple of 2 MB) are restored through the engine's exports
// onto mounted loop volumes of the same size and of 1 GiB more, and in place
// onto the source volume. Tools that share no code with the engine judge the
// result: ntfsfix -n, fls -r and icat (The Sleuth Kit), an ntfs-3g mount and
// a byte compare of every file, python3-libvhdi for every allocated cluster,
// ntfsinfo -m for the grown file system. A target one sector short is
// refused untouched. A backup of the volume restored in place reads equal to
// it. Every loop device, mount and daemon goes, also when a test fails.
#include "engine/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/restore_check.h"

namespace {

namespace fs = std::filesystem;
using qvn::test::ReadFileBytes;
using qvn::test::ReadHead;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kCluster = 4096;
// No multiple of 2 MB, nor of a cluster: the last block ends inside a cluster.
constexpr int64_t kSourceSize = 97 * kMiB + 3 * 512;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A target volume: an NTFS file system of its own (old content) in a loop
// device, drive |letter| mounted with ntfs-3g at its folder. All of it goes
// with the object.
class LoopVolume {
 public:
  LoopVolume(const qvn::test::TempHost& host, char16_t letter, int64_t size, uint32_t disk)
      : letter_(letter) {
    const std::string name(1, static_cast<char>(letter));
    file_ = host.root() + "/" + name + ".loop";
    std::string error;
    EXPECT_TRUE(platform::MakeNtfsImage(file_, size, u"OLD", &error)) << error;
    const std::string old = host.root() + "/old.txt";
    qvn::test::WriteFileBytes(old, "what the volume held before");
    EXPECT_TRUE(platform::NtfsCopyIn(file_, old, "/old.txt", &error)) << error;
    std::string out;
    EXPECT_EQ(platform::RunTool({"losetup", "--find", "--show", file_}, &out), 0) << out;
    device_ = Trimmed(out);
    platform::DriveEntry d;
    d.letter = letter;
    d.raw = device_;
    d.disk_number = disk;
    d.folder = host.root() + "/drives/" + name;
    d.mount = "ntfs-3g";
    folder_ = d.folder;
    EXPECT_TRUE(platform::SetDrive(d));
    EXPECT_TRUE(platform::MountNtfsDrive(d, &error)) << error;
  }
  ~LoopVolume() {
    platform::UnmountFolder(folder_, nullptr);
    if (device_.rfind("/dev/loop", 0) == 0) platform::RunTool({"losetup", "-d", device_});
    platform::RemoveDrive(letter_);
    fs::remove(file_);
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::string& folder() const { return folder_; }
  [[nodiscard]] char16_t letter() const { return letter_; }

 private:
  char16_t letter_;
  std::string file_, device_, folder_;
};

class RestoreIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = qvn::test::FilteredRunsUnavailable(); !why.empty())
      GTEST_SKIP() << why;
    qvn::test::NtfsVolumeOptions options;
    options.size = kSourceSize;
    for (int i = 0; i < 30; ++i) {
      options.files.push_back(
          {"/f" + std::to_string(i) + ".bin", qvn::test::FileBytes(1000 + i * 41000, i)});
    }
    raw_ = qvn::test::SetUpFilteredRun(host_, u"QVNIT", options, &folder_);
    ASSERT_FALSE(folder_.empty());
    // The engine in this process binds the host's vhdmount.dll now it is
    // there: each check attaches its image through the filter daemon.
    qvn::DetachEngineForTest();
    qvn::DllMain();
    ASSERT_NE(qvn::Engine().MountVHD, nullptr);
  }

  void TearDown() override {
    if (fs::exists("/dev/fuse")) qvn::test::StopServingThroughFilter(folder_);
  }

  void Worker(const std::string& job) {
    std::string output;
    ASSERT_EQ(platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup", job}, &output), 0)
        << output;
  }

  void Change(int round) {
    for (int i = round; i < 30; i += 7) {
      std::fstream out(folder_ + "/f" + std::to_string(i) + ".bin",
                       std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(500);
      out << qvn::test::FileBytes(30000, 100 + round * 50 + i);
    }
    fs::remove(folder_ + "/f" + std::to_string(20 + round) + ".bin");
    std::ofstream(folder_ + "/new" + std::to_string(round) + ".bin", std::ios::binary)
        << qvn::test::FileBytes(3 << 20, round);
    platform::RunTool({"sync"});
  }

  // A run of |job| (one per second: names are made from the time), and the
  // files C: held at it, kept by their names.
  void Backup(const std::string& job) {
    platform::Sleep(1100);
    Worker(job);
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.is_regular_file()) files[e.path().filename().string()] = ReadFileBytes(e.path());
    }
    points_.push_back({Points().back(), std::move(files)});
  }

  std::string PointFolder() const {
    return host_.root() + "/drives/D/QVNImageBackup/RecoveryPoint/QVNIT";
  }
  std::vector<std::string> Points() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(PointFolder())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::u16string ImagePath(size_t point) const {
    return u"D:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + platform::FromUtf8(points_[point].name) +
           u"\\C.qvn";
  }
  // The volume of point |point| as libvhdi reads its chain.
  std::string ChainVolume(size_t point) {
    const std::vector<std::string> chain =
        qvn::test::ChainFiles(PointFolder() + "/" + points_[point].name + "/C.qvn");
    EXPECT_FALSE(chain.empty());
    return qvn::test::LibvhdiVolume(chain, host_.root() + "/chain.raw");
  }

  // Restores point |point| onto drive |letter| as the restore dialog does:
  // check, lock, restore with progress. The result; the volume unlocked again
  // when the restore failed.
  int32_t Restore(size_t point, char16_t letter) {
    const std::u16string image = ImagePath(point);
    EXPECT_EQ(RestoreVolume(nullptr, image.c_str(), nullptr), 0) << "the check";
    const char16_t drive[2] = {letter, 0};
    LockedVolume* v = LockVolume(drive);
    EXPECT_NE(v, nullptr);
    if (v == nullptr) return -99;
    progress_.clear();
    const int32_t result =
        RestoreVolume(v, image.c_str(), [](int32_t k) { progress_.push_back(k); });
    if (result != 0) {
      EXPECT_EQ(UnlockVolume(v), 0);
    }
    return result;
  }

  // The file system on |device| holds the files C: held at point |point|, no more.
  void ExpectFiles(const std::string& device, size_t point) {
    qvn::test::ExpectFiles(device, points_[point].files, host_.root());
  }

  // The independent checks of a volume (|device|, not mounted) restored from
  // point |point|; on a grown volume without the clusters ntfsresize rewrote.
  void ExpectRestored(const std::string& device, size_t point, bool grown = false) {
    SCOPED_TRACE(points_[point].name);
    qvn::test::ExpectRestored(device, PointFolder() + "/" + points_[point].name + "/C.qvn",
                              kSourceSize, points_[point].files, host_.root(), 10 * kMiB, grown);
  }

  struct Point {
    std::string name;
    std::map<std::string, std::string> files;
  };
  static inline std::vector<int32_t> progress_;
  qvn::test::EngineHost host_;
  std::string raw_, folder_;
  std::vector<Point> points_;
};

TEST_F(RestoreIntegrationTest, PointsOfTheBackupRunRestoredOntoOtherVolumesAndInPlace) {
  Backup("weekly");  // a base alone (and its empty child)
  Change(1);
  Backup("realtime");
  Change(2);
  Backup("realtime");  // the base and two incrementals
  Change(3);
  Backup("daily");  // a cumulative image
  ASSERT_EQ(points_.size(), 4u);

  const uint64_t blocks = (kSourceSize + 0x3FFFFF) / (2 * kMiB);
  {
    SCOPED_TRACE("the same size, no multiple of 2 MB");
    LoopVolume e(host_, u'E', kSourceSize, 5);
    ASSERT_EQ(Restore(0, u'E'), 0);
    EXPECT_EQ(progress_.front(), -int32_t(blocks));
    EXPECT_EQ(progress_.size(), blocks);
    EXPECT_EQ(progress_.back(), int32_t(blocks - 1));
    // The restored file system mounts at the next access; read through it.
    ASSERT_TRUE(platform::IsMountPoint(e.folder()));
    EXPECT_TRUE(ReadFileBytes(e.folder() + "/f3.bin") == points_[0].files.at("f3.bin"));
    platform::UnmountFolder(e.folder(), nullptr);
    ExpectRestored(e.device(), 0);
  }
  {
    SCOPED_TRACE("1 GiB larger: the file system grows to the volume");
    constexpr int64_t kLarger = kSourceSize + 1024 * kMiB;
    LoopVolume f(host_, u'F', kLarger, 6);
    ASSERT_EQ(Restore(2, u'F'), 0);
    ASSERT_TRUE(platform::IsMountPoint(f.folder()));
    platform::UnmountFolder(f.folder(), nullptr);
    ExpectRestored(f.device(), 2, /*grown=*/true);
    std::string info;
    ASSERT_EQ(platform::RunTool({"ntfsinfo", "-m", "-f", f.device()}, &info), 0) << info;
    const size_t at = info.find("Volume Size in Clusters: ");
    ASSERT_NE(at, std::string::npos) << info;
    const int64_t clusters = std::stoll(info.substr(at + 25));
    EXPECT_GE(clusters * kCluster, kLarger - kCluster - 512) << "within a cluster of the device";
    EXPECT_LE(clusters * kCluster, kLarger);
  }
  {
    SCOPED_TRACE("one sector short: refused, untouched");
    LoopVolume g(host_, u'G', kSourceSize - 512, 7);
    platform::UnmountFolder(g.folder(), nullptr);
    const std::string before = ReadHead(g.device(), kSourceSize);
    EXPECT_EQ(Restore(3, u'G'), -1);
    EXPECT_TRUE(ReadHead(g.device(), kSourceSize) == before);
  }

  // In place: C: goes back to the second point (its mount on the filter is
  // taken down and comes back on it), then a realtime run backs it up.
  ASSERT_EQ(Restore(1, u'C'), 0);
  ASSERT_TRUE(platform::IsMountPoint(folder_));
  for (const auto& [name, bytes] : points_[1].files) {
    EXPECT_TRUE(ReadFileBytes(folder_ + "/" + name) == bytes) << name;
  }
  // The catalog no longer names C:'s chain: the run decides on a new one.
  Backup("realtime");
  ASSERT_EQ(points_.size(), 5u);
  EXPECT_TRUE(points_[4].files == points_[1].files);
  {
    // The new point, read by libvhdi, holds the restored volume's files.
    SCOPED_TRACE("the backup after the restore in place");
    ASSERT_FALSE(ChainVolume(4).empty());
    ExpectFiles(host_.root() + "/chain.raw", 4);
  }

  // The store moves to another drive: every absolute parent path the chains
  // keep names a drive that is gone. The check attaches an image anyway (the
  // attach library falls back to the relative locators) and writes nothing
  // into the store.
  platform::DriveEntry store = *platform::FindDrive(u'D');
  store.letter = u'S';
  ASSERT_TRUE(platform::SetDrive(store));
  ASSERT_TRUE(platform::RemoveDrive(u'D'));
  std::u16string moved = ImagePath(2);
  moved[0] = u'S';
  const std::vector<std::string> chain =
      qvn::test::ChainFiles(PointFolder() + "/" + points_[2].name + "/C.qvn");
  ASSERT_EQ(chain.size(), 4u);
  std::vector<std::string> before;
  for (const std::string& file : chain) before.push_back(ReadFileBytes(file));
  EXPECT_EQ(RestoreVolume(nullptr, moved.c_str(), nullptr), 0);
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_TRUE(ReadFileBytes(chain[i]) == before[i]) << i;
}

}  // namespace
