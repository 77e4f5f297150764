// Images written by WriteImage from real NTFS volumes, read back by libvhdi
// (python3-libvhdi, an independent reader); shadow-copy storage files made
// through an ntfs-3g mount; incrementals from the volume filter's change map,
// and a write made while an image is written, which the next incremental
// must hold. Every test leaves no daemon and no mount behind.
#include "engine/image_writer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/shared_state.h"
#include "platform/change_map.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::DatedFolder;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kVolumeSize = 64 * kMiB;
constexpr int64_t kCluster = 4096;
constexpr uint32_t kShareRw = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
const std::u16string kCatalogRef = u"..\\..\\..\\Catalog\\QVNHOST.cat";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

int Qvnhost(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(QVN_BUILD_BIN_DIR) + "/qvnhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const int status = platform::RunTool(argv, &output);
  EXPECT_EQ(status, 0) << output;
  return status;
}

class ImageWriterReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetEvent(Engine().exit_event);
    test::NtfsVolumeOptions options;
    options.size = kVolumeSize;
    options.files = {{"/a.bin", RandomBytes(9 * kMiB + 77, 1)},
                  {"/b.bin", RandomBytes(300 * 1024, 2)}};
    raw_ = test::AddNtfsVolume(host_, u'E', options);
  }
  void TearDown() override {
    CloseVHDHandle();
    platform::DisarmFaults();
    platform::SetClockForTest(nullptr);
    if (daemon_) {
      std::string error;
      if (!platform::StopFilterDaemon(&error)) {
        ADD_FAILURE() << "daemon did not stop: " << error;
        if (const int pid = platform::FilterDaemonPid(); pid > 0) ::kill(pid, SIGKILL);
      }
      platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
    }
  }

  void StartFilter() {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    host_.InstallPrograms();
    ASSERT_EQ(platform::SetFilterEnabled(true), platform::ERROR_SUCCESS);
    daemon_ = true;
    std::string error;
    ASSERT_TRUE(platform::StartFilterDaemon(&error)) << error;
    ASSERT_TRUE(platform::FilterServes(u'E'));
  }

  int Write(int32_t method, int day) {
    VolumeBackupInfo info;
    info.VolumeHandle = platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ, kShareRw,
                                             platform::OPEN_EXISTING, 0);
    info.SnapshotHandle =
        platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ, kShareRw,
                             platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
    EXPECT_TRUE(info.VolumeHandle && info.SnapshotHandle);
    info.Method = method;
    info.SectorsPerCluster = 8;
    info.BytesPerSector = 512;
    info.VolumeLength = kVolumeSize;
    info.Granularity = daemon_ ? platform::kFilterGranularity : 0;
    for (size_t i = 0; i < 3; ++i) info.ImageName[i] = u"E:\\"[i];
    info.SnapshotDevicePath[0] = u'E';
    info.SnapshotDevicePath[1] = u':';
    folder_ = store_.RecoveryPoint(DatedFolder(day));
    EXPECT_TRUE(platform::SetCurrentDirectory(folder_));
    return WriteImage(info, kCatalogRef);
  }

  std::string Linux(std::u16string_view relative) const {
    return host_.LinuxPath(folder_ + u"\\" + std::u16string(relative));
  }

  // The blocks present in an image, from its BAT.
  std::set<uint32_t> Present(std::u16string_view relative) const {
    const std::string bytes = test::ReadFileBytes(Linux(relative));
    std::set<uint32_t> out;
    for (uint64_t k = 1; k < BlockCountForVolume(kVolumeSize); ++k) {
      const uint32_t entry =
          platform::LoadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()) + 0xE00 + 4 * k);
      if (entry != kBatAbsent) out.insert(static_cast<uint32_t>(k));
    }
    return out;
  }

  // The volume as libvhdi reads the chain (newest first, base last).
  std::string ReadWithLibvhdi(const std::vector<std::u16string>& chain) const {
    const std::string out = host_.root() + "/libvhdi.bin";
    std::string command = "/usr/bin/python3 '" + std::string(QVN_SOURCE_DIR) +
                          "/tests/integration/read_vhd_chain.py' '" + out + "'";
    for (const std::u16string& image : chain) command += " '" + Linux(image) + "'";
    EXPECT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
    return test::ReadFileBytes(out);
  }

  // The allocated clusters of the volume (ntfscat's $Bitmap).
  std::vector<bool> Allocated() const {
    const std::string scratch = host_.root() + "/bitmap.bin";
    EXPECT_EQ(std::system(
                  ("ntfscat -f '" + raw_ + "' '$Bitmap' > '" + scratch + "' 2>/dev/null").c_str()),
              0);
    const std::string bitmap = test::ReadFileBytes(scratch);
    std::vector<bool> out(kVolumeSize / kCluster);
    for (size_t c = 0; c < out.size(); ++c) {
      out[c] = c / 8 < bitmap.size() && ((bitmap[c / 8] >> (c % 8)) & 1);
    }
    return out;
  }

  // |image| holds the volume's bytes on every cluster of |clusters|.
  void ExpectVolume(const std::string& image, const std::vector<bool>& clusters) const {
    const std::string volume = test::ReadFileBytes(raw_);
    ASSERT_EQ(image.size(), volume.size());
    int64_t wrong = 0, first = -1;
    for (size_t c = 0; c < clusters.size(); ++c) {
      if (!clusters[c]) continue;
      if (volume.compare(c * kCluster, kCluster, image, c * kCluster, kCluster) != 0) {
        if (first < 0) first = static_cast<int64_t>(c);
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "first wrong cluster " << first;
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
  std::string raw_;
  std::u16string folder_;
  bool daemon_ = false;
};

TEST_F(ImageWriterReadersTest, FullAndDifferentialReadBackWithLibvhdi) {
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'E');
  ASSERT_FALSE(base.empty());
  const std::vector<bool> allocated = Allocated();
  ExpectVolume(ReadWithLibvhdi({base}), allocated);

  // Change a.bin's data in place on the volume, then a differential.
  const std::string volume = test::ReadFileBytes(raw_);
  const size_t a_at = volume.find(RandomBytes(9 * kMiB + 77, 1).substr(3 * kMiB, 4096));
  ASSERT_NE(a_at, std::string::npos);
  {
    std::fstream f(raw_, std::ios::in | std::ios::out | std::ios::binary);
    const std::string patch = RandomBytes(4096, 9);
    f.seekp(static_cast<std::streamoff>(a_at));
    f.write(patch.data(), 4096);
  }
  ASSERT_EQ(Write(METHOD_DIFFERENTIAL, 2), 0);
  EXPECT_EQ(Present(u"E.qvn"), (std::set<uint32_t>{static_cast<uint32_t>(a_at / kBlockSize + 1)}));
  ExpectVolume(ReadWithLibvhdi({u"E.qvn", base}), allocated);
}

// Unmounts |folder| when it goes out of scope.
class MountGuard {
 public:
  explicit MountGuard(std::string folder) : folder_(std::move(folder)) {}
  ~MountGuard() { platform::UnmountFolder(folder_, nullptr); }
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  std::string folder_;
};

// Shadow-copy storage files in "System Volume Information" (written through
// an ntfs-3g mount of the volume) are left out of a full image; a file there
// without the system attribute is not.
TEST_F(ImageWriterReadersTest, ShadowCopyStorageFilesAreLeftOut) {
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  std::optional<platform::DriveEntry> d = platform::FindDrive(u'E');
  ASSERT_TRUE(d);
  d->folder = host_.root() + "/drives/E";
  d->mount = "ntfs-3g";
  fs::create_directories(d->folder);
  ASSERT_TRUE(platform::SetDrive(*d));
  MountGuard guard(d->folder);
  std::string error;
  ASSERT_TRUE(platform::MountNtfsDrive(*d, &error)) << error;
  const std::string svi = d->folder + "/System Volume Information";
  fs::create_directories(svi);
  const std::string shadow = "{3808876b-c176-4e48-b7ae-04046e6cc752}";
  const std::string plain = "copy{12345678-1234-1234-1234-123456789abc}";
  test::WriteFileBytes(svi + "/" + shadow, RandomBytes(6 * kMiB, 5));
  test::WriteFileBytes(svi + "/" + plain, RandomBytes(6 * kMiB, 6));
  ASSERT_TRUE(
      platform::SetFileAttributes(u"E:\\System Volume Information\\" + platform::FromUtf8(shadow),
                                  platform::FILE_ATTRIBUTE_SYSTEM));
  // Down and up again, so the backing holds everything ntfs-3g wrote.
  ASSERT_TRUE(platform::UnmountFolder(d->folder, &error)) << error;
  ASSERT_TRUE(platform::MountNtfsDrive(*d, &error)) << error;

  std::vector<std::u16string> list;
  ASSERT_EQ(GetSkipFileList(u"E:", &list), 3);
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'E');
  const std::set<uint32_t> present = Present(base);
  // The blocks wholly inside each file, found by its bytes on the volume.
  const std::string volume = test::ReadFileBytes(raw_);
  auto inner_block = [&](uint32_t seed) {
    const size_t at = volume.find(RandomBytes(6 * kMiB, seed).substr(0, 8192));
    EXPECT_NE(at, std::string::npos);
    return static_cast<uint32_t>((at + kBlockSize - 1) / kBlockSize + 1);
  };
  EXPECT_EQ(present.count(inner_block(5)), 0u) << "shadow-copy storage block copied";
  EXPECT_EQ(present.count(inner_block(6)), 1u) << "a plain file's block left out";
}

// A clock whose first pause (a data write failed; the image is being
// retried) writes to the volume through the filter: a change made while the
// image is written, after the map was handed out.
class WriteDuringImageClock : public platform::FakeClock {
 public:
  WriteDuringImageClock() : FakeClock(1700000000) {}
  void Sleep(uint32_t ms) override {
    if (++sleeps == 1) Qvnhost({"volume", "write", "E:", std::to_string(kWriteAt), "8192"});
    FakeClock::Sleep(ms);
  }
  static constexpr int64_t kWriteAt = 52 * kMiB + 4096;
  int sleeps = 0;
};

TEST_F(ImageWriterReadersTest, IncrementalsHoldEveryWriteOfTheFilter) {
  StartFilter();
  if (IsSkipped()) return;
  // The full image's IOCTL_FINISH starts the filter's history.
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'E');

  // Raw writes through the filter: 300 KiB across the 12 MiB boundary, 4 KiB at 30 MiB.
  Qvnhost({"volume", "write", "E:", std::to_string(12 * kMiB - 100 * 1024), "307200"});
  Qvnhost({"volume", "write", "E:", std::to_string(30 * kMiB), "4096"});
  ASSERT_EQ(Write(METHOD_INCREMENTAL, 2), 0);
  EXPECT_EQ(Present(u"E.qvn"), (std::set<uint32_t>{6, 7, 16}));

  // A write while the next incremental is written (its data write fails
  // once and is retried; the write happens in the pause).
  WriteDuringImageClock clock;
  platform::SetClockForTest(&clock);
  platform::ArmFault(platform::FaultCall::kWriteFile, u"*E.qvn.new", platform::ERROR_DISK_FULL, 1,
                     1);
  Qvnhost({"volume", "write", "E:", std::to_string(20 * kMiB), "4096"});
  ASSERT_EQ(Write(METHOD_INCREMENTAL, 3), 0);
  platform::DisarmFaults();
  EXPECT_EQ(clock.sleeps, 2);
  EXPECT_EQ(Present(u"E.qvn"), (std::set<uint32_t>{11}));

  // The next incremental holds the write made during the last image.
  ASSERT_EQ(Write(METHOD_INCREMENTAL, 4), 0);
  const uint32_t k = static_cast<uint32_t>(WriteDuringImageClock::kWriteAt / kBlockSize + 1);
  EXPECT_EQ(Present(u"E.qvn"), (std::set<uint32_t>{k}));

  // The chain (three incrementals, the base's empty child, the base) reads
  // back as the volume on its allocated clusters and on every piece written.
  std::vector<bool> clusters = Allocated();
  for (int64_t c = 12 * kMiB / kCluster - 25; c < 12 * kMiB / kCluster + 50; ++c)
    clusters[c] = true;
  clusters[30 * kMiB / kCluster] = clusters[20 * kMiB / kCluster] = true;
  clusters[WriteDuringImageClock::kWriteAt / kCluster] = true;
  clusters[WriteDuringImageClock::kWriteAt / kCluster + 1] = true;
  ExpectVolume(ReadWithLibvhdi({u"E.qvn", u"..\\" + DatedFolder(3) + u"\\E.qvn",
                                u"..\\" + DatedFolder(2) + u"\\E.qvn",
                                u"..\\" + DatedFolder(1) + u"\\E.qvn", base}),
               clusters);
  uint32_t mode = kChainModeRead;
  const int last = CreateVHDHandle(u"E.qvn", &mode);
  ASSERT_EQ(last, 4);
  ExpectVolume(test::ReadVolumeThroughChain(last), clusters);
}

}  // namespace
}  // namespace qvn
