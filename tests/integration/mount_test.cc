// Mount and unmount with the real VHD attach library: vhdmount.dll over the
// filter daemon's image-chain backend, ntfs-3g at the letter's folder, on
// recovery points made by the real backup run. Checked independently: the
// files equal (cmp) what the volume held at the backup, vhdiinfo reads the
// temporary differencing disk, and after Unmount every chain file has its old
// bytes. Every test leaves no mount, no attached disk and no daemon behind.
#include "engine/mount.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/core/client_services.h"
#include "client/core/sheet.h"
#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/client_fakes.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/scripted_browser.h"

namespace {

namespace fs = std::filesystem;
using qvn::test::ReadFileBytes;
// 64 << 20 is 67,108,864 bytes. The twelve files made in SetUp take 12 * 5000 + 66 * 150000 =
// 9,960,000 bytes and new.bin another 3,145,728, so the volume has room to spare.
constexpr int64_t kVolumeSize = 64 << 20;
constexpr int kFiles = 12;

// The same n and seed give the same bytes on each call, since mt19937 is a fixed sequence; each
// char keeps the low eight bits of one draw.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// SetUp leaves two recovery points behind, and points_ and held_ run in step: index 0 is the full
// image, index 1 the incremental. The tests name a point by that index, and a mounted letter by
// its distance from A.
class MountIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp here, but gtest still calls TearDown, which is why TearDown makes the same
    // check before it touches anything.
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    host_.InstallPrograms();
    platform::SetMachineFact("ComputerName", u"QVNIT");
    // The engine in this process binds the host's vhdmount.dll now it is there.
    qvn::DetachEngineForTest();
    qvn::DllMain();
    ASSERT_NE(qvn::Engine().MountVHD, nullptr);
    qvn::test::NtfsVolumeOptions options;
    options.size = kVolumeSize;
    options.folder = host_.root() + "/drives/C";
    fs::create_directories(options.folder);
    // Sizes run from 5000 bytes for f0 to 1,655,000 for f11, so the changes below fall both past
    // the end of a file and inside one.
    for (int i = 0; i < kFiles; ++i)
      options.files.push_back({Name(i), Bytes(5000 + i * 150000, i)});
    qvn::test::AddNtfsVolume(host_, u'C', options);
    folder_ = qvn::test::ServeThroughFilter(u'C');
    // Later writes and the recorded file contents both go through folder_, so an empty result has
    // to stop the setup here.
    ASSERT_FALSE(folder_.empty());
    qvn::test::ConfigureRun(u"D:", u"C");
    // Point 1: a full image; point 2: an incremental over changed files.
    Backup({"weekly"});
    // Changes f0, f3, f6 and f9 from byte 100 to 70,100. Opening for both in and out keeps the
    // rest of the file: f3 stays at 455,000 bytes, while f0 grows from 5000 to 70,100.
    for (int i = 0; i < kFiles; i += 3) {
      std::fstream out(folder_ + Name(i), std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(100);
      out << Bytes(70000, 100 + i);
    }
    std::ofstream(folder_ + "/new.bin", std::ios::binary) << Bytes(3 << 20, 77);
    // The worker is another process that images the volume, so data still sitting in the page
    // cache has to be written out first.
    platform::RunTool({"sync"});
    Backup({"custom", "second"});
    // An ASSERT inside Backup returns only from Backup, so a failed run is caught again here.
    ASSERT_EQ(points_.size(), 2u);
  }

  // Takes things down from the top: letters, attached disks, the volume's own folder, then the
  // daemon. The later steps pick up mounts that a failed test or a killed daemon left.
  void TearDown() override {
    if (!fs::exists("/dev/fuse")) return;
    // Letters are 0 to 25; 26 stands for all of them.
    if (qvn::Engine().UnmountVHD != nullptr) (void)Unmount(26);
    EXPECT_EQ(platform::DetachAllVirtualDisks(), 0);
    if (!folder_.empty()) platform::UnmountFolder(folder_, nullptr);
    std::string error;
    if (platform::FilterDaemonPid() > 0 && !platform::StopFilterDaemon(&error)) {
      ADD_FAILURE() << "daemon did not stop: " << error;
      // The pid is read again because the daemon may have ended meanwhile, and kill with 0 or a
      // negative pid would signal a whole group of processes.
      if (const int pid = platform::FilterDaemonPid(); pid > 0) ::kill(pid, SIGKILL);
    }
    for (const auto& e : fs::directory_iterator(host_.root() + "/drives")) {
      if (platform::IsMountPoint(e.path().string()))
        platform::UnmountFolder(e.path().string(), nullptr);
    }
    // The lazy unmount (-z) works even on a mount whose daemon has gone. Its result is ignored, as
    // there may be nothing mounted.
    platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
  }

  // The leading slash lets the name be appended directly to a folder path.
  static std::string Name(int i) { return "/f" + std::to_string(i) + ".bin"; }

  // Runs the worker and records the new point and the files the volume holds.
  void Backup(const std::vector<std::string>& job) {
    // The worker's command line is the job's words after the program, as in "QVNBackup custom
    // second".
    std::vector<std::string> argv = {std::string(QVN_BUILD_BIN_DIR) + "/QVNBackup"};
    argv.insert(argv.end(), job.begin(), job.end());
    std::string output;
    ASSERT_EQ(platform::RunTool(argv, &output), 0) << output;
    std::vector<std::string> now;
    for (const auto& e : fs::directory_iterator(Store() + "/RecoveryPoint/QVNIT")) {
      now.push_back(e.path().filename().string());
    }
    std::sort(now.begin(), now.end());
    // One run must add exactly one folder. The loop below then appends a single name, which keeps
    // points_ in the order of the runs whatever the names sort to.
    ASSERT_EQ(now.size(), points_.size() + 1);
    for (const std::string& p : now) {
      if (std::find(points_.begin(), points_.end(), p) == points_.end()) points_.push_back(p);
    }
    std::map<std::string, std::string> files;
    // Reading after the run is equivalent to reading before it, because the test writes nothing to
    // the volume in between. Keys are bare file names, without the slash that Name gives.
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.is_regular_file())
        files[e.path().filename().string()] = ReadFileBytes(e.path().string());
    }
    held_.push_back(std::move(files));
  }

  std::string Store() const { return host_.root() + "/drives/D/QVNImageBackup"; }
  std::u16string Image(size_t point) const {
    return u"D:\\QVNImageBackup\\RecoveryPoint\\QVNIT\\" + platform::FromUtf8(points_.at(point)) +
           u"\\C.qvn";
  }
  // Maps each image path to its full contents, so comparing two results shows a changed image as
  // well as one added or removed. Files with other extensions are left out.
  std::map<std::string, std::string> StoreBytes() const {
    std::map<std::string, std::string> bytes;
    for (const auto& e : fs::recursive_directory_iterator(Store())) {
      if (e.is_regular_file() && e.path().extension() == ".qvn") {
        bytes[e.path().string()] = ReadFileBytes(e.path().string());
      }
    }
    return bytes;
  }
  // Index 2 gives the folder of C. The result is empty when no drive has the letter.
  std::string DriveFolder(int index) const {
    std::optional<platform::DriveEntry> d =
        platform::FindDrive(static_cast<char16_t>(u'A' + index));
    return d ? d->folder : std::string();
  }
  // Every file the volume held at point |point| is in |folder| with the same bytes (cmp).
  void ExpectFilesOf(size_t point, const std::string& folder) {
    SCOPED_TRACE(points_.at(point));
    ASSERT_TRUE(platform::IsMountPoint(folder));
    const std::string scratch = host_.root() + "/expected.bin";
    for (const auto& [name, bytes] : held_.at(point)) {
      // The stream is a temporary, destroyed at the end of this statement, so the scratch file is
      // flushed and closed before cmp opens it.
      std::ofstream(scratch, std::ios::binary | std::ios::trunc) << bytes;
      std::string out;
      EXPECT_EQ(platform::RunTool({"cmp", scratch, folder + "/" + name}, &out), 0)
          << name << ": " << out;
    }
    // The loop above looks only for recorded files and would pass over an extra one. new.bin was
    // written after point 0, so finding it would mean the mount shows the later state.
    if (point == 0) {
      EXPECT_FALSE(fs::exists(folder + "/new.bin"));
    }
  }

  qvn::test::EngineHost host_;
  std::string folder_;
  std::vector<std::string> points_;
  // held_[n] has the contents, by file name, that the volume had at points_[n].
  std::vector<std::map<std::string, std::string>> held_;
};

TEST_F(MountIntegrationTest, TwoPointsMountedReadWrittenAndUnmountedLeaveTheChainUnchanged) {
  const std::map<std::string, std::string> before = StoreBytes();
  const int second = Mount(Image(1).c_str());
  // Mount returns the index of the letter it took: 2 is C, the lowest accepted here, and a
  // negative value is a failure.
  ASSERT_GE(second, 2);
  const int first = Mount(Image(0).c_str());
  ASSERT_GE(first, 2);
  ASSERT_NE(first, second);
  ExpectFilesOf(1, DriveFolder(second));
  ExpectFilesOf(0, DriveFolder(first));
  const std::u16string label = u"C: " + platform::FromUtf8(points_[1]);
  // The label is the drive and point name if that fits in 32 units. "C: " takes three, so a name
  // of 29 still fits and one of 30 gives the short form.
  EXPECT_EQ(platform::FindDrive(static_cast<char16_t>(u'A' + second))->label,
            label.size() <= 32 ? label : u"C ---");

  // The temporary file, read by vhdiinfo: a differencing disk of the
  // image's size whose parent is the image.
  const std::u16string temp = std::u16string(qvn::Shared()->MountTable[second]);
  const std::string temp_linux = host_.LinuxPath(temp);
  std::string info;
  ASSERT_EQ(platform::RunTool({"vhdiinfo", temp_linux}, &info), 0) << info;
  EXPECT_NE(info.find("Differential"), std::string::npos) << info;
  const std::string image = ReadFileBytes(host_.LinuxPath(Image(1)));
  // Byte 48 of a VHD footer, which an image of this kind repeats at its start, is the current size
  // in big-endian order.
  const uint64_t size = qvn::test::PeekBigEndian64(image, 48);
  EXPECT_NE(info.find("(" + std::to_string(size) + " bytes)"), std::string::npos) << info;
  std::string image_info;
  ASSERT_EQ(platform::RunTool({"vhdiinfo", host_.LinuxPath(Image(1))}, &image_info), 0);
  const size_t at = image_info.find("\tIdentifier\t\t: ");
  ASSERT_NE(at, std::string::npos) << image_info;
  // The searched text is 15 characters long (two kinds of separator around "Identifier"), and a
  // GUID in text form is 36.
  const std::string id = image_info.substr(at + 15, 36);
  EXPECT_NE(info.find("Parent identifier\t: " + id), std::string::npos) << info << image_info;

  // A write through the letter reads back, and lands in the temporary file.
  const int64_t temp_size = static_cast<int64_t>(fs::file_size(temp_linux));
  const std::string written = Bytes(1 << 20, 5);
  std::ofstream(DriveFolder(second) + "/written.bin", std::ios::binary) << written;
  // Without the flush the new data might not have reached the temporary file when its size is read
  // below.
  platform::RunTool({"sync"});
  EXPECT_EQ(ReadFileBytes(DriveFolder(second) + "/written.bin"), written);
  EXPECT_GT(static_cast<int64_t>(fs::file_size(temp_linux)), temp_size);
  // Each mount writes to a temporary file of its own, so the other letter must not show the new
  // file.
  EXPECT_FALSE(fs::exists(DriveFolder(first) + "/written.bin"));

  ASSERT_EQ(Unmount(26), 0);
  EXPECT_FALSE(fs::exists(temp_linux));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
  EXPECT_EQ(StoreBytes(), before);
  char16_t drives[26];
  GetMountDrivers(drives);
  // The array has one slot per letter, and a slot is zero when nothing is mounted there.
  for (char16_t c : drives) EXPECT_EQ(c, 0);
}

TEST_F(MountIntegrationTest, ABusyLetterKeepsItsDiskUntilItsFilesAreClosed) {
  // With the fake clock the waits between unmount attempts are counted instead of slept through.
  platform::FakeClock clock(1700000000);
  platform::SetClockForTest(&clock);
  const int index = Mount(Image(1).c_str());
  ASSERT_GE(index, 2);
  {
    // The open handle keeps the file system busy until the closing brace of this block; the
    // Unmount after it must then succeed.
    std::ifstream open_file(DriveFolder(index) + Name(0), std::ios::binary);
    ASSERT_TRUE(open_file);
    EXPECT_EQ(Unmount(index), -1);
    // The total is checked before the next Unmount, which could add waits of its own.
    EXPECT_EQ(clock.slept_ms(), 3u * qvn::kMountWaitMs);
    EXPECT_TRUE(platform::IsMountPoint(DriveFolder(index)));
    // Unmounting all reports a letter that stayed with -2, where the single call gives -1.
    EXPECT_EQ(Unmount(26), -2);
  }
  EXPECT_EQ(Unmount(index), 0);
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
}

TEST_F(MountIntegrationTest, AttachmentsAreServedAgainAfterTheDaemonRestarts) {
  const int index = Mount(Image(1).c_str());
  ASSERT_GE(index, 2);
  // The volume's folder is released before the daemon is stopped, the same order as in TearDown.
  platform::UnmountFolder(folder_, nullptr);
  std::string error;
  ASSERT_TRUE(platform::StopFilterDaemon(&error)) << error;
  EXPECT_FALSE(platform::IsMountPoint(DriveFolder(index)));
  // The next attach starts the daemon, which serves the recorded disk again;
  // its letter comes back.
  const int second = Mount(Image(0).c_str());
  ASSERT_GE(second, 2);
  // Not the first disk's file, which nothing held while the daemon was down.
  EXPECT_NE(std::u16string(qvn::Shared()->MountTable[second]),
            std::u16string(qvn::Shared()->MountTable[index]));
  ExpectFilesOf(1, DriveFolder(index));
  ExpectFilesOf(0, DriveFolder(second));
  EXPECT_EQ(Unmount(26), 0);
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
}

TEST_F(MountIntegrationTest, CheckModeOnAStoreThatMovedFindsTheParentsByTheirRelativePaths) {
  // The store is reached as F: now; the chain's absolute paths still say D:.
  platform::DriveEntry d = *platform::FindDrive(u'D');
  // Only the letter changes in the copied entry, so F: leads to the same store folder that D: did.
  d.letter = u'F';
  ASSERT_TRUE(platform::SetDrive(d));
  ASSERT_TRUE(platform::RemoveDrive(u'D'));
  std::u16string image = Image(1);
  image[0] = u'F';
  const std::map<std::string, std::string> before = StoreBytes();
  platform::ScopedCurrentDirectory keep;
  // Six units are cut off, the backslash and "C.qvn", which leaves the point's folder.
  ASSERT_TRUE(platform::SetCurrentDirectory(image.substr(0, image.size() - 6)));
  uint32_t mode = qvn::kChainModeRead;
  // The result is the index of the last file opened, so at least 1 means a parent was found
  // besides the image itself.
  ASSERT_GE(qvn::CreateVHDHandle(image, &mode), 1);
  char16_t buffer[qvn::kMountFileUnits] = {};
  platform::CopyTruncated(buffer, image);
  // The buffer goes in holding the image's path and comes back holding the temporary file's, so
  // temp can be derived only after this call.
  ASSERT_EQ(qvn::CreateMountFile(buffer), 0);
  const std::string temp = host_.LinuxPath(buffer);
  EXPECT_GE(qvn::MountVHDFile(image.c_str(), buffer, 1), 0);
  qvn::CloseVHDHandle();
  // No Unmount is called in this test: the check has to leave neither its temporary file nor an
  // attached disk.
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
  EXPECT_EQ(StoreBytes(), before);
}

// The tray's commands on the real engine: Mount shows the point's files at
// the letter its balloon names, "&Unmount All" detaches it, and Generate VHD
// File writes a standalone file that qemu-img reads back.
TEST_F(MountIntegrationTest, TheTraysMountUnmountAllAndGenerateVhdFile) {
  qvn::test::FakeClientServices fakes;
  qvn::DllExports engine;
  qvn::ClientServices services = fakes.services();
  // The engine is the real one; the other services stay fakes, so balloons and posted messages can
  // be inspected.
  services.engine = &engine;
  qvn::CMOXLSheet sheet(services);
  sheet.StartMode = qvn::START_AUTO;
  sheet.SetMainWindow(true);
  qvn::test::FakeSheetView view;
  sheet.OnInitDialog(&view);
  qvn::test::ScriptedBrowser browser;
  // Runs one command to its end by playing the timer while the worker is busy, for up to 60,000
  // rounds of at least 1 ms. Two balloons must result, and the callers read the outcome from the
  // second. An ASSERT in here leaves only the lambda, hence ASSERT_NO_FATAL_FAILURE around each
  // call.
  const auto run = [&](uint32_t command) {
    fakes.tray.balloons.clear();
    sheet.OnCommand(command);
    for (int i = 0; i < 60000 && sheet.HasWorker(); ++i) {
      sheet.OnTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fakes.poster.RunQueued();
    ASSERT_FALSE(sheet.HasWorker());
    ASSERT_EQ(fakes.tray.balloons.size(), 2u);
  };

  browser.script.push_back({{Image(1)}});
  ASSERT_NO_FATAL_FAILURE(run(qvn::ID_MOUNT));
  const std::u16string mounted = fakes.tray.balloons[1].text;
  ASSERT_EQ(mounted.substr(0, 6), u"Mount ") << platform::ToUtf8(mounted);
  // "Mount " is six units long, so unit 6 is the letter; a G there gives index 6.
  const int index = mounted[6] - u'A';
  ExpectFilesOf(1, DriveFolder(index));
  char16_t drives[26];
  GetMountDrivers(drives);
  EXPECT_EQ(drives[index], mounted[6]);

  ASSERT_NO_FATAL_FAILURE(run(qvn::ID_UNMOUNT_ALL));
  EXPECT_EQ(fakes.tray.balloons[1].text, u"Ummount finished successfully.");
  EXPECT_FALSE(platform::FindDrive(mounted[6]));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());

  // Generate VHD File into E:\VHD, read back by qemu-img: the volume at
  // 2 MiB holds the point's files (ntfscat).
  const std::string out = host_.AddFolderDrive(u'E');
  fs::create_directories(out + "/VHD");
  // The picks are queued in the order they are used: the image first, then the target folder.
  browser.script.push_back({{Image(1)}});
  browser.script.push_back({{u"E:\\VHD"}});
  view.gen_vhd_user = [](qvn::CGenVHDFileDlg* d, qvn::test::FakeDialogView*) {
    d->OnBnClickedBrowse();
    d->OnOK();
  };
  ASSERT_NO_FATAL_FAILURE(run(qvn::ID_GENERATE_VHD_FILE));
  EXPECT_EQ(fakes.tray.balloons[1].text, u"Generate VHD file successfully.");
  const std::string vhd = out + "/VHD/" + points_[1] + "/C.vhd";
  const std::string disk = host_.root() + "/qemu.raw";
  std::string output;
  // force_size_calc makes qemu-img take the size from the footer's current size rather than work
  // it out from the disk geometry, which can differ.
  ASSERT_EQ(platform::RunTool(
                {"qemu-img", "convert", "--image-opts",
                 "driver=vpc,force_size_calc=current_size,file.filename=" + vhd, "-O", "raw", disk},
                &output),
            0)
      << output;
  const std::string partition = host_.root() + "/partition.raw";
  // Skipping two blocks of 1 MiB drops the first 2,097,152 bytes, so the output begins with the
  // NTFS boot sector that ntfscat expects.
  ASSERT_EQ(platform::RunTool({"dd", "if=" + disk, "of=" + partition, "bs=1M", "skip=2"}, &output),
            0)
      << output;
  for (const auto& [name, bytes] : held_.at(1)) {
    std::string read;
    ASSERT_EQ(platform::RunTool({"ntfscat", partition, "/" + name}, &read), 0) << name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(read == bytes) << name;
  }
}

}  // namespace
