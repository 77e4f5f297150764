// The volume filter daemon: served volumes, the change map under an ntfs-3g
// mount and raw writes, the cut that loses no write, and the map across a
// clean stop and a crash. Every test leaves no daemon and no mount behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/change_map.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"

namespace {

namespace fs = std::filesystem;
using platform::ERROR_INVALID_FUNCTION;
using platform::ERROR_NOT_READY;
using platform::ERROR_SUCCESS;
using platform::IOCTL_FINISH;
using platform::IOCTL_GETBITMAP;
using platform::IOCTL_GETGRANULARITY;
using platform::IOCTL_PROBE;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kVolumeSize = 64 * kMiB;
constexpr int64_t kG = platform::kFilterGranularity;

std::vector<int64_t> Pieces(const std::vector<uint8_t>& map) {
  std::vector<int64_t> pieces;
  for (size_t j = 0; j < map.size(); ++j) {
    for (int i = 0; i < 8; ++i) {
      if ((map[j] >> i) & 1) pieces.push_back(static_cast<int64_t>(j) * 8 + i);
    }
  }
  return pieces;
}

bool Marked(const std::vector<uint8_t>& map, int64_t piece) {
  return piece / 8 < static_cast<int64_t>(map.size()) && ((map[piece / 8] >> (piece % 8)) & 1);
}

// The pieces of the volume whose bytes differ between two reads of its backing.
std::vector<int64_t> ChangedPieces(const std::string& before, const std::string& after,
                                   int64_t offset) {
  std::vector<int64_t> pieces;
  for (int64_t p = 0; p * kG < kVolumeSize; ++p) {
    const size_t at = static_cast<size_t>(offset + p * kG);
    if (before.compare(at, kG, after, at, kG) != 0) pieces.push_back(p);
  }
  return pieces;
}

void SetUpperFilters(const std::vector<std::u16string>& entries) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                                     platform::KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetValueEx(key, platform::kUpperFiltersValue, platform::REG_MULTI_SZ,
                                    platform::StoreMultiString(entries)),
            ERROR_SUCCESS);
}

std::vector<uint8_t> UpperFiltersBytes() {
  platform::RegKey key;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                             platform::KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  uint32_t type = 0, size = 0;
  if (platform::RegQueryValueEx(key, platform::kUpperFiltersValue, &type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(
      platform::RegQueryValueEx(key, platform::kUpperFiltersValue, &type, bytes.data(), &size),
      ERROR_SUCCESS);
  return bytes;
}

int Qvnhost(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<std::string> argv = {std::string(QVN_BUILD_BIN_DIR) + "/qvnhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunTool(argv, output);
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    host_.InstallPrograms();
  }

  // Cleans up whatever a test left, even after a failed assertion: the
  // drive's ntfs-3g mount, the daemon (killed when it does not stop), and a
  // dead filter mount.
  void TearDown() override {
    if (!fs::exists("/dev/fuse")) return;
    if (!folder_.empty()) platform::UnmountFolder(folder_, nullptr);
    std::string error;
    if (!platform::StopFilterDaemon(&error)) {
      ADD_FAILURE() << "daemon did not stop: " << error;
      if (const int pid = platform::FilterDaemonPid(); pid > 0) ::kill(pid, SIGKILL);
      WaitDaemonGone();
    }
    platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
  }

  // Makes drive C: as an NTFS volume (inside a disk image at |offset| when
  // not 0) with a folder for its mount.
  void AddVolume(int64_t offset = 0) {
    qvn::test::NtfsVolumeOptions options;
    options.size = kVolumeSize;
    options.offset = offset;
    backing_ = qvn::test::AddNtfsVolume(host_, u'C', options);
    offset_ = offset;
    folder_ = host_.root() + "/drives/C";
    std::optional<platform::DriveEntry> d = platform::FindDrive(u'C');
    ASSERT_TRUE(d.has_value());
    d->folder = folder_;
    ASSERT_TRUE(platform::SetDrive(*d));
  }

  void Start() {
    std::string error;
    ASSERT_TRUE(platform::StartFilterDaemon(&error)) << error;
  }

  void WaitDaemonGone() {
    for (int i = 0; i < 400 && platform::FilterDaemonRunning(); ++i) platform::Sleep(25);
    ASSERT_FALSE(platform::FilterDaemonRunning());
  }

  // Sends |code| on drive C's raw volume handle, as the engine does.
  uint32_t Ioctl(uint32_t code, std::vector<uint8_t>* out = nullptr) {
    platform::File volume = platform::CreateFile(
        u"\\\\.\\C:", platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    if (!volume) return platform::GetLastError();
    std::vector<uint8_t> in(code == IOCTL_GETBITMAP ? 8 : 0, 0);
    std::vector<uint8_t> buffer(code == IOCTL_GETBITMAP ? platform::ChangeMapBytes(kVolumeSize)
                                : code == IOCTL_GETGRANULARITY ? 4
                                                               : 0);
    uint32_t returned = 0;
    if (!platform::DeviceIoControl(volume, code, in, buffer, &returned)) {
      return platform::GetLastError();
    }
    buffer.resize(returned);
    if (out != nullptr) *out = std::move(buffer);
    return ERROR_SUCCESS;
  }

  std::vector<uint8_t> GetBitmap() {
    std::vector<uint8_t> map;
    EXPECT_EQ(Ioctl(IOCTL_GETBITMAP, &map), ERROR_SUCCESS);
    EXPECT_EQ(map.size(), platform::ChangeMapBytes(kVolumeSize));
    return map;
  }

  // Writes the test pattern through the filter as a program would, with
  // `qvnhost volume write` on the raw volume.
  void RawWrite(int64_t offset, int64_t length) {
    std::string output;
    ASSERT_EQ(
        Qvnhost({"volume", "write", "C:", std::to_string(offset), std::to_string(length)}, &output),
        0)
        << output;
  }

  // Starts the filter for C: with a trusted map, as after a first full image.
  void StartTrusted() {
    ASSERT_EQ(platform::SetFilterEnabled(true), ERROR_SUCCESS);
    Start();
    ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
    ASSERT_EQ(Ioctl(IOCTL_PROBE), ERROR_SUCCESS);
  }

  void MountOnFilter() {
    std::optional<platform::DriveEntry> d = platform::FindDrive(u'C');
    ASSERT_TRUE(d.has_value());
    d->mount = "filter";
    ASSERT_TRUE(platform::SetDrive(*d));
    std::string error;
    ASSERT_TRUE(platform::MountFilteredDrive(*d, &error)) << error;
  }

  void Unmount() {
    std::string error;
    ASSERT_TRUE(platform::UnmountFolder(folder_, &error)) << error;
  }

  qvn::test::TempHost host_{false};
  std::string backing_;
  std::string folder_;
  int64_t offset_ = 0;
};

TEST(FilterListTest, EnableAndDisableEditUpperFilters) {
  qvn::test::TempHost host(false);
  EXPECT_FALSE(platform::FilterEnabled());
  SetUpperFilters({u"PartMgr"});
  ASSERT_EQ(Qvnhost({"filter", "enable"}), 0);
  EXPECT_EQ(platform::ParseMultiString(UpperFiltersBytes()),
            (std::vector<std::u16string>{u"PartMgr", u"QVN"}));
  ASSERT_EQ(Qvnhost({"filter", "enable"}), 0);
  EXPECT_EQ(platform::ParseMultiString(UpperFiltersBytes()).size(), 2u);
  ASSERT_EQ(Qvnhost({"filter", "disable"}), 0);
  EXPECT_EQ(platform::ParseMultiString(UpperFiltersBytes()),
            (std::vector<std::u16string>{u"PartMgr"}));

  // A list of the filter alone becomes one zero character.
  SetUpperFilters({u"QVN"});
  ASSERT_EQ(Qvnhost({"filter", "disable"}), 0);
  EXPECT_EQ(UpperFiltersBytes(), (std::vector<uint8_t>{0, 0}));
}

TEST_F(FilterTest, ServesAVolumeOnlyWhileUpperFiltersListsQvn) {
  AddVolume();
  host_.AddFolderDrive(u'D');
  EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_INVALID_FUNCTION) << "no daemon runs";
  Start();
  struct Case {
    const char* name;
    std::vector<std::u16string> list;
  } unserved[] = {
      {"no value", {}},
      {"another filter", {u"PartMgr"}},
      {"other case", {u"qvn"}},
      {"a longer name", {u"PartMgr", u"QVNX"}},
  };
  for (const Case& c : unserved) {
    SCOPED_TRACE(c.name);
    if (!c.list.empty()) SetUpperFilters(c.list);
    EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(platform::FilterServes(u'C'));
  }
  // The entry itself, as the setup tool tests and removes it.
  SetUpperFilters({u"PartMgr", u"QVN"});
  EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_NOT_READY) << "a new map has no history";
  EXPECT_TRUE(platform::FilterServes(u'C'));
  std::vector<uint8_t> granularity;
  ASSERT_EQ(Ioctl(IOCTL_GETGRANULARITY, &granularity), ERROR_SUCCESS);
  ASSERT_EQ(granularity.size(), 4u);
  EXPECT_EQ(platform::LoadLittleEndian32(granularity.data()), kG);
  EXPECT_EQ(Ioctl(IOCTL_GETBITMAP), ERROR_NOT_READY);
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_SUCCESS);
  // A drive without a raw backing is never served.
  std::vector<uint8_t> none;
  EXPECT_EQ(platform::FilterControl(u'D', IOCTL_PROBE, {}, &none), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(platform::FilterServes(u'D'));
}

TEST_F(FilterTest, WritesThroughTheMountMarkEveryChangedPiece) {
  AddVolume();
  StartTrusted();
  MountOnFilter();
  GetBitmap();  // what mounting wrote
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  const std::string before = qvn::test::ReadFileBytes(backing_);

  fs::create_directories(folder_ + "/Documents/Old");
  std::string big(300 * 1024, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  qvn::test::WriteFileBytes(folder_ + "/Documents/big.bin", big);
  qvn::test::WriteFileBytes(folder_ + "/Documents/Old/small.txt", "a small file");
  qvn::test::WriteFileBytes(folder_ + "/notes.txt", std::string(5000, 'n'));
  Unmount();

  const std::string after = qvn::test::ReadFileBytes(backing_);
  const std::vector<int64_t> changed = ChangedPieces(before, after, offset_);
  const std::vector<uint8_t> map = GetBitmap();
  ASSERT_GE(changed.size(), 75u) << "the files' data alone fills 75 pieces";
  for (int64_t p : changed) EXPECT_TRUE(Marked(map, p)) << "piece " << p << " changed unmarked";
  // Marking is by piece, not the whole volume.
  EXPECT_LT(Pieces(map).size(), changed.size() + 64);
}

TEST_F(FilterTest, WritesWhileAnImageIsMadeReachTheNextMap) {
  AddVolume();
  StartTrusted();
  MountOnFilter();
  GetBitmap();
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);

  // The image starts: its map is cut. A program writes through the mount
  // while it is made; then the image finishes.
  const std::vector<uint8_t> image_map = GetBitmap();
  std::string data(64 * kG, 0);
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  qvn::test::WriteFileBytes(folder_ + "/during.bin", data);
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  Unmount();

  // Where the file's data landed, found in the backing by its bytes.
  std::unordered_set<std::string_view> chunks;
  for (size_t at = 0; at < data.size(); at += kG)
    chunks.insert(std::string_view(data).substr(at, kG));
  const std::string after = qvn::test::ReadFileBytes(backing_);
  std::vector<int64_t> data_pieces;
  for (int64_t p = 0; p * kG < kVolumeSize; ++p) {
    if (chunks.count(std::string_view(after).substr(offset_ + p * kG, kG)) != 0) {
      data_pieces.push_back(p);
    }
  }
  ASSERT_EQ(data_pieces.size(), 64u);
  const std::vector<uint8_t> next_map = GetBitmap();
  for (int64_t p : data_pieces) {
    EXPECT_FALSE(Marked(image_map, p)) << "piece " << p << " was written after the cut";
    EXPECT_TRUE(Marked(next_map, p)) << "piece " << p << " lost from the next map";
  }
}

TEST_F(FilterTest, AFailedImageHandsItsMapOutAgain) {
  AddVolume(1 * kMiB);  // a partition inside a disk image: the map starts at the volume
  StartTrusted();
  GetBitmap();
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);

  RawWrite(1 * kMiB, 4096);
  EXPECT_EQ(Pieces(GetBitmap()), (std::vector<int64_t>{256}));
  // The image fails: no FINISH. The next one gets the earlier map too.
  RawWrite(2 * kMiB + 100, 5000);
  EXPECT_EQ(Pieces(GetBitmap()), (std::vector<int64_t>{256, 512, 513}));
  // This one succeeds; a write while it is made stays for the next.
  RawWrite(3 * kMiB, 1);
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  EXPECT_EQ(Pieces(GetBitmap()), (std::vector<int64_t>{768}));
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  EXPECT_TRUE(Pieces(GetBitmap()).empty());

  // The writes reached the backing at the partition's place.
  const std::string disk = qvn::test::ReadFileBytes(backing_);
  for (int64_t at : {1 * kMiB, 1 * kMiB + 4095, 2 * kMiB + 100, 3 * kMiB}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(static_cast<uint8_t>(disk[static_cast<size_t>(offset_ + at)]), at % 251 + 1);
  }
}

TEST_F(FilterTest, ARefusedGetBitmapCutsNothing) {
  AddVolume();
  StartTrusted();
  GetBitmap();
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  RawWrite(4 * kMiB, 1);
  const size_t map_bytes = platform::ChangeMapBytes(kVolumeSize);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t out_size;
    uint32_t error;
  } refused[] = {
      {"input too short", std::vector<uint8_t>(4, 0), map_bytes, platform::ERROR_INVALID_PARAMETER},
      {"a start past 0", {1, 0, 0, 0, 0, 0, 0, 0}, map_bytes, platform::ERROR_INVALID_PARAMETER},
      {"output short of the map", std::vector<uint8_t>(8, 0), map_bytes - 1,
       platform::ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.out_size);
    EXPECT_EQ(platform::FilterControl(u'C', IOCTL_GETBITMAP, c.in, &out), c.error);
  }
  std::vector<uint8_t> out(4 * map_bytes);  // a larger buffer gets the map's bytes
  ASSERT_EQ(platform::FilterControl(u'C', IOCTL_GETBITMAP, std::vector<uint8_t>(8, 0), &out),
            ERROR_SUCCESS);
  EXPECT_EQ(out.size(), map_bytes);
  EXPECT_EQ(Pieces(out), (std::vector<int64_t>{1024}));
}

TEST_F(FilterTest, TheMapSurvivesACleanRestart) {
  AddVolume();
  StartTrusted();
  GetBitmap();
  RawWrite(5 * kMiB, 3 * kG);  // handed out, image not finished
  GetBitmap();
  RawWrite(6 * kMiB, 1);  // not handed out yet
  std::string error;
  ASSERT_TRUE(platform::StopFilterDaemon(&error)) << error;
  const std::string maps = platform::FilterFolder() + "/maps";
  EXPECT_TRUE(fs::exists(maps + "/C.map"));
  EXPECT_FALSE(fs::exists(maps + "/C.dirty"));
  EXPECT_FALSE(platform::FilterServes(u'C'));

  Start();
  EXPECT_TRUE(fs::exists(maps + "/C.dirty")) << "served again";
  EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_SUCCESS);
  EXPECT_EQ(Pieces(GetBitmap()), (std::vector<int64_t>{1280, 1281, 1282, 1536}));
  // One daemon per host.
  std::string output;
  EXPECT_NE(platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/standins/qvnfilterd"}, &output),
            0);
  EXPECT_NE(output.find("another qvnfilterd"), std::string::npos) << output;
}

TEST_F(FilterTest, ACrashMakesProbeFailUntilAnImageFinishes) {
  AddVolume();
  StartTrusted();
  RawWrite(1 * kMiB, 1);
  const int pid = platform::FilterDaemonPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  WaitDaemonGone();
  EXPECT_TRUE(fs::exists(platform::FilterFolder() + "/maps/C.dirty"));

  // The restarted daemon serves the volume but cannot vouch for its map: the
  // run falls back to a differential image.
  Start();
  EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_NOT_READY);
  EXPECT_EQ(Ioctl(IOCTL_GETBITMAP), ERROR_NOT_READY);
  RawWrite(2 * kMiB, 1);
  // The differential image finishes: from then on the map is trusted, and
  // holds every write since the restart.
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  EXPECT_EQ(Ioctl(IOCTL_PROBE), ERROR_SUCCESS);
  EXPECT_EQ(Pieces(GetBitmap()), (std::vector<int64_t>{512}));
}

// The restore's road on a filtered drive: the lock takes the mount on the
// filter down (not while a file or a current directory is open in it), the
// drive's files stay shut while it is down, raw writes through the locked
// handle are marked, and the file system comes back on the filter.
TEST_F(FilterTest, ALockTakesTheFilterMountDownAndItComesBackOnTheFilter) {
  AddVolume();
  StartTrusted();
  MountOnFilter();
  qvn::test::WriteFileBytes(folder_ + "/kept.txt", "kept");
  fs::create_directories(folder_ + "/work");
  GetBitmap();
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);

  platform::File v = platform::CreateFile(
      u"\\\\.\\C:", platform::GENERIC_READ | platform::GENERIC_WRITE,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  ASSERT_TRUE(v);
  uint32_t returned = 0;
  {
    platform::File busy =
        platform::CreateFile(u"C:\\kept.txt", platform::GENERIC_READ, platform::FILE_SHARE_READ,
                             platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(platform::DeviceIoControl(v, platform::FSCTL_LOCK_VOLUME, {}, {}, &returned));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  }
  {
    platform::ScopedCurrentDirectory keep;
    ASSERT_TRUE(platform::SetCurrentDirectory(u"C:\\work"));
    EXPECT_FALSE(platform::DeviceIoControl(v, platform::FSCTL_LOCK_VOLUME, {}, {}, &returned));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  }
  ASSERT_TRUE(platform::IsMountPoint(folder_));
  ASSERT_TRUE(platform::DeviceIoControl(v, platform::FSCTL_LOCK_VOLUME, {}, {}, &returned))
      << platform::GetLastError();
  EXPECT_FALSE(platform::IsMountPoint(folder_));
  EXPECT_EQ(platform::GetFileAttributes(u"C:\\kept.txt"), platform::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);

  // A restore's writes: whole blocks through the locked handle.
  const std::string before = qvn::test::ReadFileBytes(backing_);
  std::string block(2 * kMiB, 0);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 253 + 1);
  uint32_t written = 0;
  for (int64_t at : {20 * kMiB, 40 * kMiB}) {
    ASSERT_TRUE(platform::SetFilePointerEx(v, at, nullptr, platform::FILE_BEGIN));
    ASSERT_TRUE(platform::WriteFile(
        v, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), block.size()),
        &written));
  }
  ASSERT_TRUE(platform::FlushFileBuffers(v));
  ASSERT_TRUE(platform::DeviceIoControl(v, platform::FSCTL_DISMOUNT_VOLUME, {}, {}, &returned));
  ASSERT_TRUE(platform::DeviceIoControl(v, platform::FSCTL_UNLOCK_VOLUME, {}, {}, &returned));
  v.Close();

  // Mounted afresh, on the filter's file.
  ASSERT_TRUE(platform::IsMountPoint(folder_));
  std::string mounts;
  platform::RunTool({"findmnt", "-n", "-o", "SOURCE", "--target", folder_}, &mounts);
  EXPECT_NE(mounts.find(platform::FilterFilePath(u'C')), std::string::npos) << mounts;
  EXPECT_EQ(qvn::test::ReadFileBytes(folder_ + "/kept.txt"), "kept");
  Unmount();
  const std::vector<uint8_t> map = GetBitmap();
  const std::vector<int64_t> changed =
      ChangedPieces(before, qvn::test::ReadFileBytes(backing_), offset_);
  for (int64_t p = 20 * kMiB / kG; p < 22 * kMiB / kG; ++p) ASSERT_TRUE(Marked(map, p)) << p;
  for (int64_t p = 40 * kMiB / kG; p < 42 * kMiB / kG; ++p) ASSERT_TRUE(Marked(map, p)) << p;
  for (int64_t p : changed) EXPECT_TRUE(Marked(map, p)) << "piece " << p << " changed unmarked";
}

// A partition that grew under a served volume: the daemon serves its new
// length without a restart, and the file system grows through the filter,
// so the change map holds what ntfsresize wrote.
TEST_F(FilterTest, AGrownPartitionIsServedWholeAndExtendedThroughTheFilter) {
  constexpr int64_t kGrown = kVolumeSize + 32 * kMiB;
  AddVolume();
  StartTrusted();
  MountOnFilter();
  GetBitmap();
  ASSERT_EQ(Ioctl(IOCTL_FINISH), ERROR_SUCCESS);
  ASSERT_EQ(fs::file_size(platform::FilterFilePath(u'C')), uint64_t(kVolumeSize));

  fs::resize_file(backing_, kGrown);
  std::optional<platform::DriveEntry> d = platform::FindDrive(u'C');
  ASSERT_TRUE(d.has_value());
  d->length = kGrown;
  ASSERT_TRUE(platform::SetDrive(*d));
  const std::string before = qvn::test::ReadFileBytes(backing_);

  platform::File v = platform::CreateFile(
      u"\\\\.\\C:", platform::GENERIC_READ | platform::GENERIC_WRITE,
      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(fs::file_size(platform::FilterFilePath(u'C')), uint64_t(kGrown));
  std::vector<uint8_t> in(8);
  platform::StoreLittleEndian64(in.data(), kGrown / 512);
  uint32_t returned = 0;
  ASSERT_TRUE(platform::DeviceIoControl(v, platform::FSCTL_EXTEND_VOLUME, in, {}, &returned))
      << platform::GetLastError();
  EXPECT_FALSE(platform::IsMountPoint(folder_));
  v.Close();
  EXPECT_TRUE(platform::IsMountPoint(folder_)) << "back on the filter with the handle's close";
  Unmount();

  std::string info;
  ASSERT_EQ(platform::RunTool({"ntfsinfo", "-m", "-f", backing_}, &info), 0) << info;
  EXPECT_NE(info.find("Volume Size in Clusters: " + std::to_string((kGrown / 512 - 1) / 8)),
            std::string::npos)
      << info;
  std::vector<uint8_t> map(platform::ChangeMapBytes(kGrown));
  ASSERT_EQ(platform::FilterControl(u'C', IOCTL_GETBITMAP, std::vector<uint8_t>(8, 0), &map),
            ERROR_SUCCESS);
  ASSERT_EQ(map.size(), platform::ChangeMapBytes(kGrown));
  const std::string after = qvn::test::ReadFileBytes(backing_);
  int64_t changed = 0;
  for (int64_t p = 0; p * kG < kGrown; ++p) {
    const size_t at = static_cast<size_t>(p * kG);
    if (before.compare(at, kG, after, at, kG) == 0) continue;
    ++changed;
    EXPECT_TRUE(Marked(map, p)) << "piece " << p << " changed unmarked";
  }
  EXPECT_GT(changed, 0);
  EXPECT_TRUE(Marked(map, 0)) << "the boot sector records the new size";
  // The grown part was never seen by the filter: all of it counts as changed.
  for (int64_t p = kVolumeSize / kG; p < kGrown / kG; ++p) ASSERT_TRUE(Marked(map, p)) << p;
}

}  // namespace
