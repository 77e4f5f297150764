// Starting from the recovery CD, checked end to end: a recovery point made by
// the real backup run (C: on the volume filter, D: on ntfs-3g, the store on
// the NTFS volume E:), the CD built by MakeISO with the real recovery client,
// a hand-off record written by the desktop client's writer for a local and
// for a share store, then the host switched to Windows PE and the CD's start
// script run (qvnhost pe boot) with QVNDRClient offscreen: its countdown runs
// out, every chosen volume equals the recovery point (the restore tests'
// independent checks), every hand-off file is gone and the reboot is
// recorded. And the restore run on the real engine with a volume chosen for
// two rows and the store's own volume as a destination.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cipher/des_cipher.h"
#include "client/core/client_seams.h"
#include "client/core/recovery_handoff.h"
#include "client/core/restore_run.h"
#include "engine/exports.h"
#include "engine/recovery_cd.h"
#include "platform/aik.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "platform/windows_pe.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/restore_check.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;
using test::ReadFileBytes;

constexpr int64_t kMiB = 1 << 20;
// No multiple of 2 MB: the last block ends inside the volume.
const std::map<char16_t, int64_t> kSizes = {{u'C', 41 * kMiB + 1536}, {u'D', 24 * kMiB}};
constexpr int64_t kStoreSize = 160 * kMiB;
const std::u16string kTools = u"C:\\Program Files\\Windows AIK\\Tools";

class RecoveryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::FilteredRunsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    host_.InstallPrograms();
    platform::SetMachineFact("ComputerName", u"QVNIT");
    uint32_t disk = 0;
    for (const auto& [letter, size] : kSizes) {
      test::NtfsVolumeOptions options;
      options.size = size;
      options.label = letter == u'C' ? u"System" : u"Data";
      options.disk_number = disk++;
      options.folder = host_.root() + "/drives/" + ToUtf8(std::u16string(1, letter));
      for (int i = 0; i < 6; ++i) {
        options.files.push_back({"/f" + std::to_string(i) + ".bin",
                                 test::FileBytes(20000 + i * 300000, letter * 10 + i)});
      }
      if (letter == u'C') {
        fs::create_directories(options.folder);
        raw_[letter] = test::AddNtfsVolume(host_, letter, options);
        folders_[letter] = test::ServeThroughFilter(letter);
      } else {
        folders_[letter] = test::MountNtfsVolume(host_, letter, options);
        raw_[letter] = platform::FindDrive(letter)->raw;
      }
      ASSERT_FALSE(folders_[letter].empty());
    }
    test::NtfsVolumeOptions store;
    store.size = kStoreSize;
    store.label = u"Backup";
    store.disk_number = 7;
    store.folder = host_.root() + "/drives/E";
    folders_[u'E'] = test::MountNtfsVolume(host_, u'E', store);
    ASSERT_FALSE(folders_[u'E'].empty());
    test::ConfigureRun(u"E:", u"CD");
  }

  void TearDown() override {
    if (!fs::exists("/dev/fuse")) return;
    std::string error;
    if (platform::InWindowsPe()) (void)platform::LeaveWindowsPe(&error);
    for (const auto& [letter, folder] : folders_) platform::UnmountFolder(folder, nullptr);
    test::StopServingThroughFilter("");
  }

  // Runs qvnhost with |args| (the recovery client offscreen, its one-second
  // timer 50 times faster); its output.
  std::string Qvnhost(const std::vector<std::string>& args, int expected = 0) {
    std::vector<std::string> argv = {"env", "QT_QPA_PLATFORM=offscreen", "QVN_SLEEP_DIVISOR=50",
                                     std::string(QVN_BUILD_BIN_DIR) + "/qvnhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    EXPECT_EQ(platform::RunTool(argv, &output), expected) << output;
    platform::ResetHostForTest();
    return output;
  }

  std::map<std::string, std::string> Files(char16_t letter) const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folders_.at(letter))) {
      if (e.is_regular_file()) files[e.path().filename().string()] = ReadFileBytes(e.path());
    }
    return files;
  }

  // Writes, deletes and adds files on C: and D:, so that only a restore
  // brings back what the point holds.
  void Change(int round) {
    for (const auto& [letter, folder] : folders_) {
      if (letter == u'E') continue;
      test::WriteFileBytes(folder + "/f1.bin", test::FileBytes(70000, 900 + round));
      fs::remove(folder + "/f" + std::to_string(2 + round) + ".bin");
      test::WriteFileBytes(folder + "/old.txt", "what the volume held after the point");
    }
    platform::RunTool({"sync"});
  }

  std::string PointFolder() const {
    return folders_.at(u'E') + "/QVNImageBackup/RecoveryPoint/QVNIT";
  }

  // The record the desktop client's System Recovery leaves for point |point|,
  // written by its writer: C.qvn and D.qvn ticked, a third row not.
  RecoveryHandoff Record(const std::string& point) {
    RecoveryHandoff r;
    r.row_count = 3;
    SetHandoffText(r.recovery_point_path,
                   u"E:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point));
    SetHandoffText(r.image_names[0], u"C.qvn");
    SetHandoffText(r.image_names[2], u"D.qvn");
    return r;
  }

  void ExpectPointRestored(const std::string& point) {
    for (const auto& [letter, size] : kSizes) {
      SCOPED_TRACE(ToUtf8(std::u16string(1, letter)));
      ASSERT_TRUE(platform::UnmountFolder(folders_[letter], nullptr));
      test::ExpectRestored(
          raw_[letter],
          PointFolder() + "/" + point + "/" + ToUtf8(std::u16string(1, letter)) + ".qvn", size,
          files_[letter], host_.root(), 1 * kMiB);
    }
  }

  // A weekly run: the point's name, and the files C: and D: hold at it.
  std::string Backup() {
    std::string output;
    EXPECT_EQ(platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup", "weekly"}, &output),
              0)
        << output;
    std::vector<std::string> points;
    for (const auto& e : fs::directory_iterator(PointFolder())) {
      points.push_back(e.path().filename().string());
    }
    EXPECT_EQ(points.size(), 1u);
    for (char16_t letter : {u'C', u'D'}) files_[letter] = Files(letter);
    return points.empty() ? std::string() : points[0];
  }

  // C: and D: mounted again as in Windows: C: on the filter.
  void MountAgain() {
    std::string error;
    for (char16_t letter : {u'C', u'D'}) {
      const platform::DriveEntry d = *platform::FindDrive(letter);
      const bool mounted = letter == u'C' ? platform::MountFilteredDrive(d, &error)
                                          : platform::MountNtfsDrive(d, &error);
      ASSERT_TRUE(mounted) << error;
    }
  }

  test::EngineHost host_;
  std::map<char16_t, std::string> raw_, folders_;
  std::map<char16_t, std::map<std::string, std::string>> files_;
};

TEST_F(RecoveryClientTest, TheCdRestoresTheChosenVolumesAndReboots) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());

  // The CD, with the recovery client as built and its start script.
  std::string error;
  ASSERT_TRUE(platform::InstallAikKit(kTools, std::string(QVN_BUILD_BIN_DIR) + "/aik", &error))
      << error;
  ASSERT_EQ(MakeISO(), 0);
  const std::string iso = folders_[u'E'] + "/QVNImageBackup/Catalog/QVNPE_x86.iso";
  ASSERT_TRUE(fs::exists(iso));

  // A local store: the record names the store volume by its first extent.
  Change(0);
  RecoveryHandoff local = Record(point);
  {
    std::array<uint8_t, 392> extents{};
    platform::File volume = platform::CreateFile(
        u"\\\\.\\E:", platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS,
                                          {}, extents, nullptr));
    const auto parsed = platform::ParseDiskExtents(extents);
    ASSERT_TRUE(parsed && !parsed->empty());
    local.store_extent = {
        (*parsed)[0].disk_number, {}, (*parsed)[0].starting_offset, (*parsed)[0].extent_length};
  }
  // An older record on the store's volume (C: and D: refused it then) goes too.
  {
    platform::ScopedFault busy(platform::FaultCall::kCreateFile, u"?:\\QVNDR.inf",
                               platform::ERROR_ACCESS_DENIED, 2);
    ASSERT_EQ(WriteHandoffFile(Record("Backup 2000-01-01 000000")), u'E');
  }
  platform::Sleep(1100);
  ASSERT_EQ(WriteHandoffFile(local), u'C');

  std::string output = Qvnhost({"pe", "boot", "--cd", iso, "--timeout", "120"});
  EXPECT_NE(output.find("wpeutil reboot: the computer restarts"), std::string::npos) << output;
  EXPECT_NE(output.find("> QVNDRClient.exe"), std::string::npos) << output;
  Qvnhost({"pe", "leave"});
  const std::string log = ReadFileBytes(host_.root() + "/commands.log");
  EXPECT_NE(log.find("wpeinit\nwpeutil reboot\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(folders_[u'E'] + "/QVNDR.inf"));
  // Back in Windows, C: stands on the filter again.
  EXPECT_TRUE(platform::FilterServes(u'C'));
  // The restored volumes hold no record either: their files are the point's.
  ExpectPointRestored(point);

  // A store on a share: the record names it with the account and the
  // password as the registry keeps it (enciphered); the PE connects it as Z:.
  MountAgain();
  Change(1);
  ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", folders_[u'E'], u"backup", u"St0re pw"));
  RecoveryHandoff share = Record(point);
  SetHandoffText(share.recovery_point_path,
                 u"Y:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point));
  SetHandoffText(share.destination, u"\\\\FILER\\Store");
  SetHandoffText(share.remote_username, u"backup");
  const std::u16string password = u"St0re pw";
  for (size_t i = 0; i < password.size(); ++i) {
    platform::StoreLittleEndian16(&share.remote_password[2 * i], password[i]);
  }
  EncipherPassword(share.remote_password);
  ASSERT_EQ(WriteHandoffFile(share), u'C');
  output = Qvnhost({"pe", "boot", "--cd", iso, "--timeout", "120"});
  EXPECT_NE(output.find("wpeutil reboot: the computer restarts"), std::string::npos) << output;
  EXPECT_EQ(platform::ListConnections().size(), 1u) << "Z: stays until Windows starts";
  Qvnhost({"pe", "leave"});
  EXPECT_TRUE(platform::ListConnections().empty());
  ExpectPointRestored(point);
}

// The engine behind the restore run, as the recovery client binds it.
class EngineRestorer : public VolumeRestorer {
 public:
  LockedVolume* Lock(std::u16string_view drive) override {
    return ::LockVolume(std::u16string(drive).c_str());
  }
  int32_t Restore(LockedVolume* volume, std::u16string_view image) override {
    return ::RestoreVolume(volume, std::u16string(image).c_str(), nullptr);
  }
  void Release(LockedVolume* volume) override { EXPECT_EQ(::UnlockVolume(volume), 0); }
};

class YesWindow : public RestoreRunWindow {
 public:
  void Uncheck(int row) override {}
  void SetStatus(std::u16string_view text) override {}
  void ShowMessage(std::u16string_view text) override { shown.emplace_back(text); }
  int Ask(std::u16string_view text) override {
    asked.emplace_back(text);
    return IDYES;
  }
  std::vector<std::u16string> shown, asked;
};

// The drop-down offers the store's own volume, and a volume to two rows.
// Both are safe on the real engine: a locked store opens no image, so the
// run restores nothing and writes nothing; a second lock of a volume fails,
// so it is restored once.
TEST_F(RecoveryClientTest, TheStoresVolumeAndAVolumeChosenTwiceCannotBeHarmed) {
  const std::string point = Backup();
  ASSERT_FALSE(point.empty());
  const std::string image = PointFolder() + "/" + point + "/C.qvn";
  const std::string before = ReadFileBytes(image);
  Change(0);
  const std::map<std::string, std::string> changed = Files(u'D');
  const std::u16string folder = u"E:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + FromUtf8(point);
  const int64_t c = kSizes.at(u'C'), d = kSizes.at(u'D');
  EngineRestorer engine;
  {
    SCOPED_TRACE("the store's volume chosen");
    YesWindow window;
    RestoreRun run(
        folder,
        {{true, u"C.qvn", u"Backup (E:)", c, kStoreSize}, {true, u"D.qvn", u"Data (D:)", d, d}},
        &window, &engine, {});
    EXPECT_FALSE(run.CheckSizes());
    EXPECT_EQ(run.LockAndRestore({}), -1);
    EXPECT_EQ(run.restored(), 0);
    EXPECT_EQ(window.asked,
              (std::vector<std::u16string>{
                  std::u16string(kAllDataText),
                  u"Restore E:  failed, do you want to continue with the recovery for other "
                  u"volumes?",
                  u"Restore D:  failed, do you want to continue with the recovery for other "
                  u"volumes?"}));
    EXPECT_TRUE(window.shown.empty());
    // The store is mounted again with its images untouched, D: as it was.
    ASSERT_TRUE(platform::IsMountPoint(folders_[u'E']));
    EXPECT_TRUE(ReadFileBytes(image) == before);
    EXPECT_TRUE(Files(u'D') == changed);
  }
  {
    SCOPED_TRACE("D: chosen for two rows");
    YesWindow window;
    RestoreRun run(folder,
                   {{true, u"D.qvn", u"Data (D:)", d, d}, {true, u"D.qvn", u"Data (D:)", d, d}},
                   &window, &engine, {});
    EXPECT_EQ(run.LockAndRestore({}), 0);
    EXPECT_EQ(run.restored(), 1);
    ASSERT_EQ(window.asked.size(), 2u);
    EXPECT_EQ(ToUtf8(window.asked[0]),
              "Failed to Lock D: , do you want to just restore other volumes? Or close explorer "
              "or other applecations, try again then.");
    EXPECT_EQ(window.shown, (std::vector<std::u16string>{u"Restore D: successfully."}));
    ASSERT_TRUE(platform::UnmountFolder(folders_[u'D'], nullptr));
    test::ExpectRestored(raw_[u'D'], PointFolder() + "/" + point + "/D.qvn", d, files_[u'D'],
                         host_.root(), 1 * kMiB);
  }
}

}  // namespace
}  // namespace qvn
