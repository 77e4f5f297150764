#include "engine/image_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

using platform::FaultCall;
using test::DatedFolder;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kVolumeSize = 64 * kMiB;
constexpr int64_t kCluster = 4096;
constexpr uint32_t kShareRw = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
const std::u16string kCatalogRef = u"..\\..\\..\\Catalog\\QVNHOST.cat";

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

bool Bit(const std::vector<uint8_t>& map, int64_t i) {
  return i / 8 < static_cast<int64_t>(map.size()) && ((map[i / 8] >> (i % 8)) & 1);
}

// One run of a file's data as ntfs-3g's ntfsinfo prints it (lcn -1: a hole).
struct FileRun {
  int64_t lcn = 0;
  int64_t length = 0;
};

// The file's run list, read by ntfsinfo (not The Sleuth Kit, which the layer uses).
std::vector<FileRun> NtfsRuns(const std::string& image, const std::string& path) {
  std::string out;
  EXPECT_EQ(platform::RunTool({"ntfsinfo", "-v", "-F", path, image}, &out), 0) << out;
  std::vector<FileRun> runs;
  const std::regex line(R"(0x[0-9a-f]+\s+(0x[0-9a-f]+|<HOLE>)\s+0x([0-9a-f]+))");
  const size_t start = out.find("Runlist:");
  EXPECT_NE(start, std::string::npos) << out;
  if (start == std::string::npos) return runs;
  const std::string rest = out.substr(start, out.find("Total runs", start) - start);
  for (std::sregex_iterator it(rest.begin(), rest.end(), line), end; it != end; ++it) {
    const std::string lcn = (*it)[1];
    runs.push_back(
        {lcn == "<HOLE>" ? -1 : std::stoll(lcn, nullptr, 16), std::stoll((*it)[2], nullptr, 16)});
  }
  return runs;
}

// $Bitmap as ntfscat reads it.
std::vector<uint8_t> NtfsBitmap(const std::string& image, const std::string& scratch) {
  const std::string command =
      "ntfscat -f '" + image + "' '$Bitmap' > '" + scratch + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = test::ReadFileBytes(scratch);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The clusters an image of the volume must hold: the allocated ones, less
// every group of 8 (one map byte) that lies wholly inside an allocated run
// of a skip file.
std::vector<uint8_t> ExpectedClusterMap(const std::string& image, const std::string& scratch,
                                        const std::vector<std::string>& skip_files) {
  std::vector<uint8_t> map = NtfsBitmap(image, scratch);
  for (const std::string& file : skip_files) {
    for (const FileRun& run : NtfsRuns(image, file)) {
      if (run.lcn < 0) continue;
      for (int64_t byte = (run.lcn + 7) / 8; (byte + 1) * 8 <= run.lcn + run.length; ++byte) {
        map[static_cast<size_t>(byte)] = 0;
      }
    }
  }
  return map;
}

// What an image file holds, parsed from its bytes.
struct ImageBytes {
  std::string file;
  std::vector<uint32_t> bat;  // sector of each block, kBatAbsent when absent
  std::set<uint32_t> Present() const {
    std::set<uint32_t> out;
    for (uint32_t k = 1; k < bat.size(); ++k) {
      if (bat[k] != kBatAbsent) out.insert(k);
    }
    return out;
  }
  const uint8_t* Bitmap(uint32_t k) const {
    return reinterpret_cast<const uint8_t*>(file.data()) + uint64_t{bat[k]} * 512;
  }
};

ImageBytes ParseImage(const std::string& bytes, int64_t volume_length) {
  ImageBytes image;
  image.file = bytes;
  const uint64_t entries = BlockCountForVolume(volume_length);
  for (uint64_t k = 0; k < entries; ++k) {
    image.bat.push_back(
        platform::LoadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()) + 0xE00 + 4 * k));
  }
  return image;
}

// Blocks that hold a cluster of |map| (clusters below the volume's end).
std::set<uint32_t> BlocksOf(const std::vector<uint8_t>& map, int64_t volume_length) {
  std::set<uint32_t> out;
  for (int64_t c = 0; c < volume_length / kCluster; ++c) {
    if (Bit(map, c)) out.insert(static_cast<uint32_t>(c * kCluster / kBlockSize + 1));
  }
  return out;
}

class ImageWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetEvent(Engine().exit_event);
    // The drive's folder holds stand-ins by which the skip files are opened;
    // their extents come from the volume.
    folder_ = host_.root() + "/drives/E";
    std::filesystem::create_directories(folder_);
    for (const char* name : {"pagefile.sys", "hiberfil.sys"}) {
      test::WriteFileBytes(folder_ + "/" + name, "");
    }
    test::NtfsVolumeOptions options;
    options.size = kVolumeSize;
    options.folder = folder_;
    options.files = {{"/pagefile.sys", ""},
                  {"/a.bin", RandomBytes(20 * kMiB + 1000, 1)},
                  {"/b.bin", RandomBytes(700 * 1024, 2)},
                  {"/c.txt", "resident"}};
    raw_ = test::AddNtfsVolume(host_, u'E', options);
    // A page file with a hole: 6 MiB allocated, 2 MiB sparse, 1 MiB allocated.
    std::string out;
    ASSERT_EQ(platform::RunTool(
                  {"ntfsfallocate", "-f", "-o", "0", "-l", "6M", raw_, "/pagefile.sys"}, &out),
              0)
        << out;
    ASSERT_EQ(platform::RunTool(
                  {"ntfsfallocate", "-f", "-o", "8M", "-l", "1M", raw_, "/pagefile.sys"}, &out),
              0)
        << out;
    const std::string hiberfil = host_.root() + "/hiberfil.src";
    test::WriteFileBytes(hiberfil, std::string(3 * kMiB, '\0'));
    ASSERT_TRUE(platform::NtfsCopyIn(raw_, hiberfil, "/hiberfil.sys", &out)) << out;
  }
  void TearDown() override {
    BackupRun().LogonToken.reset();
    platform::RevertToSelf();
    CloseVHDHandle();
    platform::DisarmFaults();
    platform::SetClockForTest(nullptr);
    platform::ResetEvent(Engine().exit_event);
  }

  std::string Scratch() const { return host_.root() + "/scratch.bin"; }

  // The record as the snapshot step leaves it; the "snapshot" is a second
  // raw handle of the volume, its files found under "E:".
  VolumeBackupInfo Record(int32_t method, std::u16string_view snapshot = u"\\\\.\\E:") {
    VolumeBackupInfo info;
    info.VolumeHandle = platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ, kShareRw,
                                             platform::OPEN_EXISTING, 0);
    info.SnapshotHandle =
        platform::CreateFile(snapshot, platform::GENERIC_READ, kShareRw, platform::OPEN_EXISTING,
                             platform::FILE_FLAG_NO_BUFFERING);
    EXPECT_TRUE(info.VolumeHandle && info.SnapshotHandle) << platform::GetLastError();
    info.Method = method;
    info.SectorsPerCluster = 8;
    info.BytesPerSector = 512;
    info.VolumeLength = kVolumeSize;
    const std::u16string root = u"E:\\";
    std::copy(root.begin(), root.end(), info.ImageName.begin());
    const std::u16string device = u"E:";
    std::copy(device.begin(), device.end(), info.SnapshotDevicePath.begin());
    return info;
  }

  // A full image of drive G (|length| bytes, the volume itself as its
  // snapshot), written in day 1's folder: the base's bytes.
  ImageBytes FullImageOfG(int64_t length) {
    VolumeBackupInfo info = FullRecordOfG(length);
    EXPECT_EQ(Write(info, DatedFolder(1)), 0);
    const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'G');
    return ParseImage(test::ReadFileBytes(host_.LinuxPath(folder_path_ + u"\\" + base)), length);
  }
  static VolumeBackupInfo FullRecordOfG(int64_t length) {
    VolumeBackupInfo info;
    info.VolumeHandle = platform::CreateFile(u"\\\\.\\G:", platform::GENERIC_READ, kShareRw,
                                             platform::OPEN_EXISTING, 0);
    info.SnapshotHandle =
        platform::CreateFile(u"\\\\.\\G:", platform::GENERIC_READ, kShareRw,
                             platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
    info.Method = METHOD_FULL;
    info.SectorsPerCluster = 8;
    info.BytesPerSector = 512;
    info.VolumeLength = length;
    info.ImageName[0] = u'G';
    return info;
  }

  // Runs WriteImage in recovery point |folder|; checks that the handles are closed.
  int Write(VolumeBackupInfo& info, std::u16string_view folder) {
    folder_path_ = store_.RecoveryPoint(folder);
    EXPECT_TRUE(platform::SetCurrentDirectory(folder_path_));
    const int result = WriteImage(info, kCatalogRef);
    EXPECT_FALSE(info.VolumeHandle.valid());
    EXPECT_FALSE(info.SnapshotHandle.valid());
    EXPECT_FALSE(info.ImageHandle.valid());
    return result;
  }
  int Write(int32_t method, int day, uint32_t custom = 0) {
    VolumeBackupInfo info = Record(method);
    info.IsCustom = custom;
    return Write(info, DatedFolder(day));
  }

  std::u16string BaseName() const {
    return CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'E');
  }
  // An image file seen from the current recovery point folder.
  ImageBytes Image(std::u16string_view path) const {
    return ParseImage(
        test::ReadFileBytes(host_.LinuxPath(folder_path_ + u"\\" + std::u16string(path))),
        kVolumeSize);
  }

  // The volume read through the chain of |path| (from the current folder).
  std::string ReadBack(std::u16string_view path) {
    uint32_t mode = kChainModeRead;
    const int last = CreateVHDHandle(path, &mode);
    EXPECT_GE(last, 0);
    if (last < 0) return {};
    std::string volume = test::ReadVolumeThroughChain(last);
    CloseVHDHandle();
    return volume;
  }

  // Every cluster of |map| reads back as the volume holds it.
  void ExpectClustersEqual(const std::string& image_volume, const std::vector<uint8_t>& map) {
    const std::string volume = test::ReadFileBytes(raw_);
    ASSERT_EQ(image_volume.size(), volume.size());
    int64_t wrong = 0, first_wrong = -1;
    for (int64_t c = 0; c < kVolumeSize / kCluster; ++c) {
      if (!Bit(map, c)) continue;
      if (volume.compare(c * kCluster, kCluster, image_volume, c * kCluster, kCluster) != 0) {
        if (first_wrong < 0) first_wrong = c;
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "first wrong cluster " << first_wrong;
  }

  // Log messages without time stamp: "Error: WriteImage:...".
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const std::u16string& line : host_.LogLines()) {
      std::string message = platform::ToUtf8(line.size() > 23 ? line.substr(23) : line);
      message.erase(0, message.find_first_not_of(' '));
      out.push_back(message);
    }
    return out;
  }
  bool LoggedLine(const std::string& line) const {
    const std::vector<std::string> lines = Logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int CountLogged(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : Logged()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Overwrites the first cluster of each listed 2 MiB block of the volume
  // that a.bin occupies (the file's data only, never file-system metadata).
  std::set<uint32_t> ChangeBlocksOfA(size_t count) {
    std::set<uint32_t> changed;
    std::fstream f(raw_, std::ios::in | std::ios::out | std::ios::binary);
    for (const FileRun& run : NtfsRuns(raw_, "/a.bin")) {
      for (int64_t c = run.lcn; c < run.lcn + run.length && changed.size() < count; ++c) {
        const uint32_t k = static_cast<uint32_t>(c * kCluster / kBlockSize + 1);
        if (changed.count(k) != 0) continue;
        f.seekp(c * kCluster);
        const std::string bytes = RandomBytes(kCluster, 100 + k);
        f.write(bytes.data(), kCluster);
        changed.insert(k);
      }
    }
    return changed;
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
  std::string folder_;
  std::string raw_;
  std::u16string folder_path_;
};

TEST(FillSectorBitmapTest, EveryMapUnit) {
  for (uint32_t bytes_per_bit = 512; bytes_per_bit <= 65536; bytes_per_bit *= 2) {
    const uint32_t s = bytes_per_bit / 512;     // sectors per map bit
    const uint32_t n = 262144 / bytes_per_bit;  // map bytes per block
    for (uint32_t bit : {0u, 1u, 7u, 8 * n - 1}) {
      SCOPED_TRACE(testing::Message() << bytes_per_bit << " bytes per bit, bit " << bit);
      std::vector<uint8_t> slice(n, 0);
      slice[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
      std::array<uint8_t, 512> out;
      out.fill(0xAA);
      ASSERT_EQ(FillSectorBitmap(bytes_per_bit, slice, out), 1);
      for (uint32_t sector = 0; sector < 4096; ++sector) {
        const bool set = (out[sector / 8] >> (7 - sector % 8)) & 1;
        ASSERT_EQ(set, sector / s == bit) << "sector " << sector;
      }
    }
    SCOPED_TRACE(bytes_per_bit);
    std::vector<uint8_t> zero(n, 0);
    std::array<uint8_t, 512> out{};
    EXPECT_EQ(FillSectorBitmap(bytes_per_bit, zero, out), 0);
    // A slice shorter than the block's is refused, not read past.
    const std::vector<uint8_t> short_slice(n - 1, 0xFF);
    EXPECT_EQ(FillSectorBitmap(bytes_per_bit, short_slice, out), 0);
  }
  // The documented bytes.
  std::array<uint8_t, 512> out{};
  std::vector<uint8_t> slice4096(64, 0);
  slice4096[0] = 0x01;
  ASSERT_EQ(FillSectorBitmap(4096, slice4096, out), 1);
  const uint8_t first[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out.data(), first, 8), 0);
  slice4096[0] = 0x80;
  ASSERT_EQ(FillSectorBitmap(4096, slice4096, out), 1);
  const uint8_t last[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(std::memcmp(out.data(), last, 8), 0);
  std::vector<uint8_t> slice512(512, 0);
  slice512[0] = 0x01;
  slice512[1] = 0x0F;
  ASSERT_EQ(FillSectorBitmap(512, slice512, out), 1);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0xF0);
  // Units without a rule give no bitmap, even for a full slice.
  const std::vector<uint8_t> full(1024, 0xFF);
  for (uint32_t unit : {0u, 256u, 3000u, 6144u, 131072u}) {
    SCOPED_TRACE(unit);
    out.fill(0xAA);
    EXPECT_EQ(FillSectorBitmap(unit, full, out), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
  }
}

// The block set of a full image is the allocated clusters less the skip
// files, judged from ntfs-3g's own readers; the image reads back as the
// volume on every cluster it must hold.
TEST_F(ImageWriterTest, FullImageHoldsTheAllocatedClustersLessTheSkipFiles) {
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  const std::vector<uint8_t> expected =
      ExpectedClusterMap(raw_, Scratch(), {"/pagefile.sys", "/hiberfil.sys"});
  const std::u16string base = BaseName();
  ASSERT_FALSE(base.empty());
  const ImageBytes image = Image(base);
  const std::set<uint32_t> want = BlocksOf(expected, kVolumeSize);
  EXPECT_EQ(image.Present(), want);

  // The page file's hole clears nothing: the volume's first block (boot
  // sector, MFT) is there; its wholly allocated blocks are not.
  EXPECT_EQ(want.count(1), 1u);
  const std::vector<FileRun> page = NtfsRuns(raw_, "/pagefile.sys");
  ASSERT_EQ(page.size(), 3u);
  ASSERT_EQ(page[1].lcn, -1);
  const uint32_t inner =
      static_cast<uint32_t>((page[0].lcn * kCluster + kBlockSize) / kBlockSize + 1);
  EXPECT_EQ(image.Present().count(inner), 0u) << "page file block " << inner;
  // The last block holds the backup boot sector (the bitmap's padding bit).
  EXPECT_EQ(image.Present().count(32), 1u);

  // Each present block's sector bitmap marks exactly its clusters of the map.
  for (uint32_t k : image.Present()) {
    SCOPED_TRACE(k);
    const uint8_t* bitmap = image.Bitmap(k);
    for (uint32_t sector = 0; sector < 4096; ++sector) {
      const int64_t cluster = ((int64_t{k} - 1) * kBlockSize + sector * 512) / kCluster;
      ASSERT_EQ(((bitmap[sector / 8] >> (7 - sector % 8)) & 1) != 0, Bit(expected, cluster))
          << "sector " << sector;
    }
  }

  ASSERT_TRUE(platform::SetCurrentDirectory(store_.RecoveryPoint(DatedFolder(1))));
  ExpectClustersEqual(ReadBack(base), expected);
  EXPECT_TRUE(LoggedLine("Info: WriteImage:IOCTL_FINISH failed."));
  EXPECT_TRUE(LoggedLine("Info: GetSkipFileList:FindFirstFile failed."));
  EXPECT_EQ(CountLogged("Error:"), 0);
}

// A differential leaves out every block equal to the base, and renews the
// base only when it wrote more blocks than it left out.
TEST_F(ImageWriterTest, DifferentialLeavesEqualBlocksOut) {
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  const ImageBytes full = Image(BaseName());
  const std::set<uint32_t> used = full.Present();
  const int64_t base_length = CatalogFile(store_.CatalogPath()).ReadBaseLength(u'E');
  ASSERT_EQ(base_length, kVolumeSize);

  // Nothing changed (a custom run: no IOCTL_FINISH either).
  const int finish_lines = CountLogged("Info: WriteImage:IOCTL_FINISH failed.");
  VolumeBackupInfo custom = Record(METHOD_DIFFERENTIAL);
  custom.IsCustom = 1;
  ASSERT_EQ(Write(custom, u"Custom - same"), 0);
  EXPECT_TRUE(Image(u"E.qvn").Present().empty());
  EXPECT_EQ(CountLogged("Info: WriteImage:IOCTL_FINISH failed."), finish_lines);

  // One block changed: only it is written; the chain reads back as the volume.
  const std::set<uint32_t> one = ChangeBlocksOfA(1);
  ASSERT_EQ(Write(METHOD_DIFFERENTIAL, 2), 0);
  EXPECT_EQ(Image(u"E.qvn").Present(), one);
  const std::vector<uint8_t> expected =
      ExpectedClusterMap(raw_, Scratch(), {"/pagefile.sys", "/hiberfil.sys"});
  ExpectClustersEqual(ReadBack(u"E.qvn"), expected);
  EXPECT_EQ(CatalogFile(store_.CatalogPath()).ReadBaseLength(u'E'), kVolumeSize);
  EXPECT_FALSE(LoggedLine("Info: WriteImage: diff vhd equal full vhd almost, need a new base."));

  // More than half the used blocks changed: the base is marked for renewal.
  const std::set<uint32_t> many = ChangeBlocksOfA(used.size());
  ASSERT_GT(many.size() * 2, used.size()) << "a.bin spans too few blocks for this case";
  ASSERT_EQ(Write(METHOD_DIFFERENTIAL, 3), 0);
  EXPECT_EQ(Image(u"E.qvn").Present(), many);
  EXPECT_EQ(CatalogFile(store_.CatalogPath()).ReadBaseLength(u'E'), -kVolumeSize);
  EXPECT_TRUE(LoggedLine("Info: WriteImage: diff vhd equal full vhd almost, need a new base."));

  // A new file: clusters the base never held (its blocks absent there, or
  // present with another sector bitmap) and changed metadata. Written are
  // exactly the used blocks that the base lacks or holds otherwise.
  std::string out;
  const std::string source = host_.root() + "/d.src";
  test::WriteFileBytes(source, RandomBytes(5 * kMiB, 4));
  ASSERT_TRUE(platform::NtfsCopyIn(raw_, source, "/d.bin", &out)) << out;
  const std::vector<uint8_t> now =
      ExpectedClusterMap(raw_, Scratch(), {"/pagefile.sys", "/hiberfil.sys"});
  const std::string volume = test::ReadFileBytes(raw_);
  std::set<uint32_t> differ;
  for (uint32_t k : BlocksOf(now, kVolumeSize)) {
    if (full.bat[k] == kBatAbsent) {
      differ.insert(k);
      continue;
    }
    const uint8_t* bitmap = full.Bitmap(k);
    bool same = true;
    for (uint32_t sector = 0; sector < 4096 && same; ++sector) {
      const int64_t cluster = ((int64_t{k} - 1) * kBlockSize + sector * 512) / kCluster;
      same = (((bitmap[sector / 8] >> (7 - sector % 8)) & 1) != 0) == Bit(now, cluster);
    }
    same = same && full.file.compare(uint64_t{full.bat[k]} * 512 + 512, kBlockSize, volume,
                                     (uint64_t{k} - 1) * kBlockSize, kBlockSize) == 0;
    if (!same) differ.insert(k);
  }
  ASSERT_TRUE(std::any_of(differ.begin(), differ.end(), [&](uint32_t k) {
    return full.bat[k] == kBatAbsent;
  })) << "d.bin should take blocks the base lacks";
  ASSERT_EQ(Write(METHOD_DIFFERENTIAL, 4), 0);
  EXPECT_EQ(Image(u"E.qvn").Present(), differ);
  ExpectClustersEqual(ReadBack(u"E.qvn"), now);
  EXPECT_EQ(CountLogged("Error:"), 0);
}

// A clock whose second pause (the image is closed then) leaves 1 MiB of
// bytes at the end of the working file, as a write that failed part-way
// leaves them: the retried block must still land at its own place.
class PartWrittenClock : public platform::FakeClock {
 public:
  explicit PartWrittenClock(std::string path) : FakeClock(1700000000), path_(std::move(path)) {}
  void Sleep(uint32_t ms) override {
    if (++sleeps_ == 2) {
      std::ofstream f(path_, std::ios::binary | std::ios::app);
      const std::string junk(kMiB, '\xEE');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    FakeClock::Sleep(ms);
  }
  int sleeps_ = 0;

 private:
  std::string path_;
};

TEST_F(ImageWriterTest, ARetriedWriteLandsAtItsBlocksPlace) {
  const std::u16string folder = store_.RecoveryPoint(DatedFolder(1));
  PartWrittenClock clock(host_.LinuxPath(folder + u"\\E.qvn.new"));
  platform::SetClockForTest(&clock);
  // The pieces written to the image: bitmap 1, data 1 (up to a 4 KiB end),
  // the rest of block 1, bitmap 2, data 2 (fails once).
  platform::ArmFault(FaultCall::kWriteFile, u"*E.qvn.new", platform::ERROR_DISK_FULL, 1, 4);
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  EXPECT_EQ(clock.sleeps_, 2);
  EXPECT_EQ(CountLogged("Warning: WriteImage:Retry WriteFile: 112."), 1);

  const ImageBytes image = Image(BaseName());
  const uint64_t bat_size = BatSizeForBlocks(BlockCountForVolume(kVolumeSize));
  EXPECT_EQ(image.file.size(), FirstDataBlockOffset(static_cast<uint32_t>(bat_size)) +
                                   image.Present().size() * uint64_t{kBlockSlotSize} + 512)
      << "nothing of the failed attempt stays in the file";
  const std::vector<uint8_t> expected =
      ExpectedClusterMap(raw_, Scratch(), {"/pagefile.sys", "/hiberfil.sys"});
  ASSERT_TRUE(platform::SetCurrentDirectory(folder));
  ExpectClustersEqual(ReadBack(BaseName()), expected);
}

// A snapshot that ends before the volume does gives a short read at its
// end: the image fails instead of holding zeros for volume data.
TEST_F(ImageWriterTest, AShortReadOfTheSnapshotFailsTheImage) {
  std::optional<platform::DriveEntry> e = platform::FindDrive(u'E');
  ASSERT_TRUE(e);
  platform::DriveEntry f = *e;
  f.letter = u'F';
  f.folder.clear();
  f.length = kVolumeSize - kMiB;
  ASSERT_TRUE(platform::SetDrive(f));
  VolumeBackupInfo info = Record(METHOD_FULL, u"\\\\.\\F:");
  EXPECT_EQ(Write(info, DatedFolder(1)), -2);
  EXPECT_TRUE(LoggedLine("Error: WriteImage:ReadFile buf short: 1048576 of 2097152 bytes at " +
                         std::to_string(kVolumeSize - 2 * kMiB) + "."));
  EXPECT_TRUE(BaseName().empty());
}

TEST_F(ImageWriterTest, ExitEventEndsTheImageBeforeItsFirstBlock) {
  ASSERT_TRUE(platform::SetEvent(Engine().exit_event));
  EXPECT_EQ(Write(METHOD_FULL, 1), -1);
  EXPECT_TRUE(LoggedLine("Info: WriteImage: service exit."));
  const std::string working = host_.LinuxPath(folder_path_ + u"\\E.qvn.new");
  ASSERT_TRUE(std::filesystem::exists(working));
  EXPECT_EQ(std::filesystem::file_size(working), 0u);
}

// One platform call failed at a time: the result, the one line, and the
// catalog untouched. Writes to the image count bitmap, data, bitmap, ...
TEST_F(ImageWriterTest, FailuresOfEachStep) {
  struct Fault {
    FaultCall call;
    std::u16string pattern;
    int skip;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    int32_t method;
    uint32_t granularity;
    int result;
    std::string line;
    uint32_t sectors_per_cluster = 8;
  } cases[] = {
      {"bitmap probe",
       {{FaultCall::kDeviceIoControl, u"\\\\.\\E:", 0, 1}},
       METHOD_FULL,
       0,
       -1,
       "Error: WriteImage:FSCTL_GET_VOLUME_BITMAP2 failed."},
      {"bitmap",
       {{FaultCall::kDeviceIoControl, u"\\\\.\\E:", 1, 1}},
       METHOD_FULL,
       0,
       -1,
       "Error: WriteImage:FSCTL_GET_VOLUME_BITMAP4 failed."},
      {"no filter", {}, METHOD_INCREMENTAL, 4096, -1, "Error: WriteImage:IOCTL_GETBITMAP failed."},
      {"no granularity",
       {},
       METHOD_CUMULATIVE,
       0,
       -1,
       "Error: WriteImage: unsupported map unit: 0 bytes per bit."},
      {"128 KiB clusters",
       {},
       METHOD_FULL,
       0,
       -1,
       "Error: WriteImage: unsupported map unit: 131072 bytes per bit.",
       256},
      {"create",
       {{FaultCall::kCreateFile, u"*E.qvn.new", 0, 1}},
       METHOD_FULL,
       0,
       -1,
       "Error: WriteImage:CreateFile failed."},
      {"position",
       {{FaultCall::kSetFilePointer, u"*E.qvn.new", 0, 1}},
       METHOD_FULL,
       0,
       -1,
       "Error: WriteImage:SetFilePointer failed."},
      {"seek snapshot",
       {{FaultCall::kSetFilePointer, u"\\\\.\\E:", 0, 1}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:SetFilePointerEx2 failed."},
      {"read snapshot",
       {{FaultCall::kReadFile, u"\\\\.\\E:", 0, 1}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:ReadFile buf failed: 30."},
      {"image position",
       {{FaultCall::kSetFilePointer, u"*E.qvn.new", 1, 1}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:SetFilePointerEx3 failed."},
      {"bitmap write",
       {{FaultCall::kWriteFile, u"*E.qvn.new", 0, 1}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:WriteFile bitmap failed."},
      {"retry write",
       {{FaultCall::kWriteFile, u"*E.qvn.new", 1, 2}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:WriteFile buf3 failed, 30."},
      {"retry open",
       {{FaultCall::kWriteFile, u"*E.qvn.new", 1, 1},
        {FaultCall::kCreateFile, u"*E.qvn.new", 1, 1}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:CreateFile2 failed: 30."},
      {"retry position",
       {{FaultCall::kWriteFile, u"*E.qvn.new", 1, 1},
        {FaultCall::kSetFilePointer, u"*E.qvn.new", 2, 1}},
       METHOD_FULL,
       0,
       -2,
       "Error: WriteImage:SetFilePointerEx4 failed."},
  };
  platform::FakeClock clock(1700000000);
  platform::SetClockForTest(&clock);
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeBackupInfo info = Record(c.method);
    info.Granularity = c.granularity;
    info.SectorsPerCluster = c.sectors_per_cluster;
    for (const Fault& f : c.faults) {
      platform::ArmFault(f.call, f.pattern, platform::ERROR_READ_FAULT, f.times, f.skip);
    }
    EXPECT_EQ(Write(info, DatedFolder(day++)), c.result);
    platform::DisarmFaults();
    EXPECT_TRUE(LoggedLine(c.line)) << c.line;
    EXPECT_FALSE(std::filesystem::exists(host_.LinuxPath(folder_path_ + u"\\E.qvn")));
    EXPECT_TRUE(BaseName().empty());
  }
}

// The skip-file filter never fails the image: a file whose extents cannot be
// had is copied.
TEST_F(ImageWriterTest, SkipFileWithoutExtentsIsCopied) {
  platform::ArmFault(FaultCall::kDeviceIoControl, u"E:\\pagefile.sys", platform::ERROR_READ_FAULT,
                     -1);
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  const std::vector<uint8_t> expected = ExpectedClusterMap(raw_, Scratch(), {"/hiberfil.sys"});
  EXPECT_EQ(Image(BaseName()).Present(), BlocksOf(expected, kVolumeSize));
}

// The skip files are looked up under the process's own account; the backup
// account is taken on again after them, and dropped when that fails.
TEST_F(ImageWriterTest, LogonTokenAroundTheSkipFiles) {
  std::shared_ptr<platform::Token>& token = BackupRun().LogonToken;
  token = std::make_shared<platform::Token>("root", 0, 0, std::vector<uint32_t>{0});
  ASSERT_EQ(Write(METHOD_FULL, 1), 0);
  EXPECT_TRUE(token);
  EXPECT_TRUE(platform::IsImpersonating());
  platform::RevertToSelf();
  token = std::make_shared<platform::Token>();  // impersonating it fails
  ASSERT_EQ(Write(METHOD_FULL, 2), 0);
  EXPECT_FALSE(token);
  EXPECT_FALSE(platform::IsImpersonating());
}

// A volume of length 0 has no block to copy: the image is block 0 alone.
TEST_F(ImageWriterTest, EmptyVolumeLengthWritesNoBlock) {
  VolumeBackupInfo info = Record(METHOD_FULL);
  info.VolumeLength = 0;
  ASSERT_EQ(Write(info, DatedFolder(1)), 0);
  const std::string base = test::ReadFileBytes(host_.LinuxPath(folder_path_ + u"\\" + BaseName()));
  EXPECT_EQ(base.size(), FirstDataBlockOffset(512) + 512);
}

// A 9 MiB volume: its last block holds 1 MiB of the volume and 1 MiB of
// zeros, never the bytes of the block read before it.
TEST_F(ImageWriterTest, TheLastBlockIsZeroBehindTheVolume) {
  test::NtfsVolumeOptions options;
  options.size = 9 * kMiB;
  options.files = {{"/fill.bin", RandomBytes(6 * kMiB, 7)}};
  const std::string raw = test::AddNtfsVolume(host_, u'G', options);
  const ImageBytes image = FullImageOfG(options.size);
  ASSERT_EQ(image.bat.size(), 6u);
  ASSERT_NE(image.bat[4], kBatAbsent);
  ASSERT_NE(image.bat[5], kBatAbsent);
  const std::string volume = test::ReadFileBytes(raw);
  const uint64_t data5 = uint64_t{image.bat[5]} * 512 + 512;
  EXPECT_EQ(image.file.compare(data5, kMiB, volume, 8 * kMiB, kMiB), 0);
  EXPECT_EQ(image.file.compare(data5 + kMiB, kMiB, std::string(kMiB, '\0')), 0);
}

// A volume of 8 MiB and three sectors: 2048 clusters, a whole number of
// $Bitmap's 8-byte units, so no padding bit stands for the partition's last
// cluster. The backup boot sector in its last sector is in the image anyway.
TEST_F(ImageWriterTest, TheBackupBootSectorIsKeptWhenNoPaddingBitStandsForIt) {
  test::NtfsVolumeOptions options;
  options.size = 8 * kMiB + 3 * 512;
  const std::string raw = test::AddNtfsVolume(host_, u'G', options);
  const ImageBytes image = FullImageOfG(options.size);
  ASSERT_EQ(image.bat.size(), 6u);
  ASSERT_NE(image.bat[5], kBatAbsent) << "the block of the backup boot sector";
  const std::string volume = test::ReadFileBytes(raw);
  const std::string boot = volume.substr(0, 512);
  ASSERT_EQ(volume.substr(volume.size() - 512), boot) << "mkntfs wrote the backup there";
  const uint64_t data5 = uint64_t{image.bat[5]} * 512 + 512;
  EXPECT_EQ(image.file.compare(data5 + 3 * 512 - 512, 512, boot), 0);
  const uint8_t* bitmap = image.Bitmap(5);
  EXPECT_EQ(bitmap[0], 0xFF) << "the last cluster's eight sectors";
}

TEST_F(ImageWriterTest, DifferentialNeedsItsBase) {
  ASSERT_TRUE(CatalogFile(store_.CatalogPath())
                  .WriteName(kBaseBackup, u'E', u"..\\..\\..\\Catalog\\QVNHOST.gone.qvn"));
  EXPECT_EQ(Write(METHOD_DIFFERENTIAL, 1), -1);
  EXPECT_TRUE(LoggedLine("Error: WriteImage: ..\\..\\..\\Catalog\\QVNHOST.gone.qvn is deleted?"));
}

TEST_F(ImageWriterTest, SkipFileList) {
  // Shadow-copy storage files: only those with the system attribute count.
  const std::string svi = folder_ + "/System Volume Information";
  std::filesystem::create_directories(svi);
  const std::string store_file = "{3808876b-c176-4e48-b7ae-04046e6cc752}";
  const std::string shadow = "0123{12345678-1234-1234-1234-123456789abc}";
  test::WriteFileBytes(svi + "/" + store_file, "");
  test::WriteFileBytes(svi + "/" + shadow, "");
  test::WriteFileBytes(svi + "/plain{12345678-1234-1234-1234-123456789abc}", "");
  test::WriteFileBytes(svi + "/short{1234-1234-1234-1234-123456789abc}", "");
  for (const std::string& name :
       {store_file, shadow, std::string("short{1234-1234-1234-1234-123456789abc}")}) {
    ASSERT_TRUE(
        platform::SetFileAttributes(u"E:\\System Volume Information\\" + platform::FromUtf8(name),
                                    platform::FILE_ATTRIBUTE_SYSTEM));
  }
  std::vector<std::u16string> list;
  ASSERT_EQ(GetSkipFileList(u"E:", &list), 4);
  EXPECT_EQ(list[0], u"E:\\pagefile.sys");
  EXPECT_EQ(list[1], u"E:\\hiberfil.sys");
  std::set<std::u16string> rest(list.begin() + 2, list.end());
  EXPECT_EQ(rest, (std::set<std::u16string>{
                      u"E:\\System Volume Information\\" + platform::FromUtf8(store_file),
                      u"E:\\System Volume Information\\" + platform::FromUtf8(shadow)}));
  // A volume without the folder: the two fixed entries.
  EXPECT_EQ(GetSkipFileList(u"C:", &list), 2);
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace qvn
