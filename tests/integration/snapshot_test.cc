// A snapshot set of two NTFS volumes mounted with ntfs-3g on the volume
// filter, taken while a writer keeps changing both: each snapshot is a file
// system that The Sleuth Kit and ntfsfix read cleanly, later writes do not
// change it, and closing the set takes its copies and diff areas away. Every
// test leaves no writer, mount or daemon behind, also when it fails.
#include "engine/snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/run_records.h"
#include "engine/shared_state.h"
#include "platform/change_map.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "platform/vss_internal.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"

namespace {

namespace fs = std::filesystem;

// Two 64 MiB NTFS drives are served through the volume filter daemon, and snapshots of them are
// taken with CreateSnapShot and released with CloseSnapShot. The tests compare what the snapshot
// handle and the live volume handle of each record return, before and after further writes. The
// set, its metadata and the records live in the fixture, so TearDown can release them wherever a
// test stopped: writer, handles, set, mounts, then daemon. A test that closes the set itself must
// put set_ back to null, or it would be closed twice.
constexpr int64_t kVolumeSize = 64 << 20;
// The order matters: index 0 is E: and index 1 is F: in folders_ and records_ as well.
const char16_t kLetters[] = {u'E', u'F'};

std::string ReadAll(platform::File& file) {
  std::string bytes;
  std::vector<uint8_t> buffer(1 << 20);
  // The same handle is read more than once, and each pass leaves its position at the end, so every
  // pass starts again from 0.
  platform::SetFilePointerEx(file, 0, nullptr, platform::FILE_BEGIN);
  for (;;) {
    uint32_t n = 0;
    // A failed read ends the loop like the end of the volume does, so an error shows only as a
    // string that is too short.
    if (!platform::ReadFile(file, buffer, &n) || n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return bytes;
}

class SnapshotSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    platform::ResetComForTest();
    host_.InstallPrograms();
    for (char16_t letter : kLetters) {
      qvn::test::NtfsVolumeOptions options;
      options.size = kVolumeSize;
      options.folder = host_.root() + "/drives/" + platform::ToUtf8(std::u16string(1, letter));
      fs::create_directories(options.folder);
      qvn::test::AddNtfsVolume(host_, letter, options);
      std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
      ASSERT_TRUE(d);
      // Counting from 10 keeps the suffix at two digits, which fills the last group to twelve: E:
      // ends in 10, F: in 11.
      d->volume_guid = u"{00000000-0000-0000-0000-0000000000" +
                       platform::FromUtf8(std::to_string(10 + (letter - u'E'))) + u"}";
      d->mount = "filter";
      ASSERT_TRUE(platform::SetDrive(*d));
    }
    // The drive records must already say "filter" here. Then the order is filter on, daemon up,
    // drives mounted.
    ASSERT_EQ(platform::SetFilterEnabled(true), platform::ERROR_SUCCESS);
    std::string error;
    ASSERT_TRUE(platform::StartFilterDaemon(&error)) << error;
    for (char16_t letter : kLetters) {
      std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
      ASSERT_TRUE(platform::MountFilteredDrive(*d, &error)) << error;
      // Added only after the mount succeeded, so TearDown unmounts just what was mounted.
      folders_.push_back(d->folder);
    }
  }

  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no drive or daemon has been set up.
    if (!fs::exists("/dev/fuse")) return;
    // The writer goes first, because it keeps files open on the mounts that are about to be
    // removed.
    StopWriter();
    for (qvn::VolumeBackupInfo& v : records_) {
      v.VolumeHandle.Close();
      v.SnapshotHandle.Close();
    }
    if (set_ != nullptr) qvn::CloseSnapShot(set_, metadata_, writers_, 0);
    for (const std::string& folder : folders_) platform::UnmountFolder(folder, nullptr);
    std::string error;
    if (!platform::StopFilterDaemon(&error)) {
      ADD_FAILURE() << "daemon did not stop: " << error;
      if (const int pid = platform::FilterDaemonPid(); pid > 0) ::kill(pid, SIGKILL);
    }
    // With -z a mount that is still busy is detached too. The result is ignored, as there may be
    // no mount left to remove.
    platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
  }

  // Writes, rewrites and removes files on both mounts until stopped.
  void StartWriter() {
    writer_ = std::thread([this] {
      // Names repeat after 40 rounds and sizes run from 1 to 5 blocks of 48 KiB. Round 24, for
      // example, writes 240 KiB of 'y' to file24.bin and removes file4.bin, on each folder in
      // turn. stop_ is looked at only between rounds, so a round is finished on both mounts.
      for (int round = 0; !stop_; ++round) {
        for (const std::string& folder : folders_) {
          const std::string name = folder + "/file" + std::to_string(round % 40) + ".bin";
          std::ofstream out(name, std::ios::binary | std::ios::trunc);
          const std::string block(48 << 10, static_cast<char>('a' + round % 26));
          for (int i = 0; i < 1 + round % 5; ++i) out << block;
          out.close();
          if (round % 7 == 3)
            fs::remove(folder + "/file" + std::to_string((round + 20) % 40) + ".bin");
          if (round % 11 == 5) fs::create_directories(folder + "/dir" + std::to_string(round % 9));
          // Counts one per folder, so two per round. Only this thread changes the counter, so a
          // separate load and store lose nothing.
          writes_ = writes_ + 1;
        }
      }
    });
  }
  void StopWriter() {
    stop_ = true;
    // Tests and TearDown may both call this, and a thread can be joined only once. A thread still
    // joinable at its destruction would end the whole program.
    if (writer_.joinable()) writer_.join();
  }
  void WaitForWrites(int count) {
    const int until = writes_ + count;
    // Gives up after 2000 pauses, about ten seconds at 5 ms each, so that a stuck mount fails the
    // test instead of hanging it.
    for (int i = 0; i < 2000 && writes_ < until; ++i) platform::Sleep(5);
    ASSERT_GE(writes_.load(), until);
  }

  qvn::test::EngineHost host_;
  std::vector<std::string> folders_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> writes_{0};
  std::vector<qvn::VolumeBackupInfo> records_;
  platform::IVssBackupComponents* set_ = nullptr;
  platform::IVssExamineWriterMetadata** metadata_ = nullptr;
  uint32_t writers_ = 0;
};

TEST_F(SnapshotSetTest, EachSnapshotIsAConsistentFileSystemThatLaterWritesLeaveAlone) {
  StartWriter();
  // Twenty writes are rounds 0 to 9 on both drives, so file1.bin, looked up in the snapshots
  // further down, has been written before the cut.
  WaitForWrites(20);
  records_ = std::vector<qvn::VolumeBackupInfo>(2);
  for (size_t i = 0; i < 2; ++i) {
    const std::u16string root = std::u16string(1, kLetters[i]) + u":\\";
    std::copy(root.begin(), root.end(), records_[i].ImageName.begin());
  }
  // Besides the set, the call fills each record with its two handles and the snapshot's device
  // path, which the checks below use.
  set_ = qvn::CreateSnapShot(records_.data(), 2, &writers_, &metadata_);
  ASSERT_NE(set_, nullptr);
  std::vector<std::string> copies;
  for (qvn::VolumeBackupInfo& v : records_) {
    ASSERT_TRUE(v.SnapshotHandle);
    ASSERT_TRUE(v.VolumeHandle);
    // Read while the writer is still running. These bytes are the reference for the second reading
    // after more writes.
    copies.push_back(ReadAll(v.SnapshotHandle));
    ASSERT_EQ(copies.back().size(), static_cast<size_t>(kVolumeSize));
  }
  // Both mounts came to rest between two of their requests for the cut.
  bool cut_seen = false;
  for (const std::string& line : platform::internal::VssJournal()) {
    if (line.rfind("Cut ", 0) != 0) continue;
    cut_seen = true;
    EXPECT_NE(line.find("E rest"), std::string::npos) << line;
    EXPECT_NE(line.find("F rest"), std::string::npos) << line;
  }
  // Without this the loop above would also pass on a journal that holds no "Cut " line.
  EXPECT_TRUE(cut_seen);
  // Both copies of the set are served by the filter, copy-on-write.
  for (const platform::ShadowCopyRecord& r : platform::ListShadowCopies()) {
    EXPECT_EQ(r.kind, "filter");
  }

  WaitForWrites(60);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    qvn::VolumeBackupInfo& v = records_[i];
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print two 64 MiB strings on a mismatch.
    EXPECT_TRUE(ReadAll(v.SnapshotHandle) == copies[i]) << "a later write reached the snapshot";
    EXPECT_FALSE(ReadAll(v.VolumeHandle) == copies[i]) << "the live volume did not change";
    const std::string image = host_.root() + "/snapshot" + std::to_string(i) + ".img";
    qvn::test::WriteFileBytes(image, copies[i]);
    std::string out;
    // With -n ntfsfix only reports and leaves the image as it is for the tools after it.
    EXPECT_EQ(platform::RunTool({"ntfsfix", "-n", image}, &out), 0) << out;
    // "rror" matches both "Error" and "error", which may be printed even when the exit code is 0.
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    EXPECT_EQ(platform::RunTool({"fsstat", image}, &out), 0) << out;
    EXPECT_EQ(platform::RunTool({"fls", "-r", image}, &out), 0) << out;
    EXPECT_NE(out.find("file"), std::string::npos) << out;
    // The storage file of the copy is in the snapshot, as the image writer
    // expects to skip it there.
    EXPECT_NE(out.find(platform::ToUtf8(qvn::kDefaultProviderGuid)), std::string::npos) << out;
  }
  StopWriter();

  // The snapshot's files, as the image writer looks for its skip files: the
  // copy's storage file with the system attribute, and a file's clusters.
  for (qvn::VolumeBackupInfo& v : records_) {
    const std::u16string root(v.SnapshotDevicePath.data());
    SCOPED_TRACE(platform::ToUtf8(root));
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(
        root + u"\\System Volume Information\\*{???????\?-???\?-???\?-???\?-????????????}", &data);
    ASSERT_TRUE(find);
    EXPECT_EQ(data.name, platform::FromUtf8(std::to_string(qvn::ShadowCopyNumber(root))) +
                             qvn::kDefaultProviderGuid);
    EXPECT_NE(data.attributes & platform::FILE_ATTRIBUTE_SYSTEM, 0u);
    // Exactly one storage file may match, the one of this copy.
    EXPECT_FALSE(platform::FindNextFile(find, &data));
    EXPECT_NE(platform::GetFileAttributes(root + u"\\System Volume Information") &
                  platform::FILE_ATTRIBUTE_DIRECTORY,
              0u);
    EXPECT_EQ(platform::GetFileAttributes(root + u"\\pagefile.sys"),
              platform::INVALID_FILE_ATTRIBUTES);
    platform::File file =
        platform::CreateFile(root + u"\\file1.bin", platform::GENERIC_READ,
                             platform::FILE_SHARE_READ, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(file);
    // The eight input bytes are the starting cluster number within the file, here 0, so the runs
    // are listed from its beginning.
    std::vector<uint8_t> in(8, 0), out(4096);
    uint32_t n = 0;
    ASSERT_TRUE(
        platform::DeviceIoControl(file, platform::FSCTL_GET_RETRIEVAL_POINTERS, in, out, &n));
    const std::optional<platform::RetrievalPointers> runs =
        platform::ParseRetrievalPointers(std::span<const uint8_t>(out.data(), n));
    ASSERT_TRUE(runs);
    // file1.bin is written only in rounds 1, 41, 81 and so on, each time with 2 blocks. Those 96
    // KiB are too much for NTFS to keep inside the file record, so there must be clusters to list.
    ASSERT_FALSE(runs->extents.empty());
    EXPECT_GT(runs->extents[0].lcn, 0);
  }

  // Listed before the set is closed, because afterwards the records that name the source files are
  // gone.
  const std::vector<platform::ShadowCopyRecord> live = platform::ListShadowCopies();
  ASSERT_EQ(live.size(), 2u);
  for (qvn::VolumeBackupInfo& v : records_) {
    v.VolumeHandle.Close();
    v.SnapshotHandle.Close();
  }
  qvn::CloseSnapShot(set_, metadata_, writers_, 1);
  set_ = nullptr;
  EXPECT_TRUE(platform::ListShadowCopies().empty());
  for (const platform::ShadowCopyRecord& r : live) {
    EXPECT_FALSE(fs::exists(r.source)) << r.source;
  }
  EXPECT_TRUE(fs::is_empty(platform::FilterFolder() + "/snapshots"));
}

// The file calls keep a copy's file system open while the copy lives: a
// later copy given the same number shows the volume as it is then.
TEST_F(SnapshotSetTest, ALaterCopyUnderTheSameNumberShowsItsOwnFiles) {
  const std::u16string later = u"\\later.bin";
  std::u16string device;
  uint32_t number = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      qvn::test::WriteFileBytes(folders_[0] + "/later.bin", "later");
      // Makes the second copy take the number, and so the device path, of the first. A file system
      // kept open from round 0 would then lack later.bin.
      platform::internal::SetNextShadowCopyNumber(number);
    }
    records_ = std::vector<qvn::VolumeBackupInfo>(1);
    const std::u16string root = std::u16string(1, kLetters[0]) + u":\\";
    std::copy(root.begin(), root.end(), records_[0].ImageName.begin());
    set_ = qvn::CreateSnapShot(records_.data(), 1, &writers_, &metadata_);
    ASSERT_NE(set_, nullptr);
    const std::u16string path(records_[0].SnapshotDevicePath.data());
    if (round == 0) {
      device = path;
      number = qvn::ShadowCopyNumber(path);
    }
    ASSERT_EQ(path, device);
    // In round 0 this query opens the copy's file system, so there is something that could wrongly
    // be kept for round 1.
    EXPECT_NE(platform::GetFileAttributes(path + u"\\System Volume Information"),
              platform::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::GetFileAttributes(path + later) != platform::INVALID_FILE_ATTRIBUTES,
              round == 1);
    records_[0].VolumeHandle.Close();
    records_[0].SnapshotHandle.Close();
    qvn::CloseSnapShot(set_, metadata_, writers_, 1);
    set_ = nullptr;
  }
}

// A backup run's process that takes drive E's snapshot, says so, and waits
// to be killed.
TEST(SnapshotChild, DISABLED_TakeAndWait) {
  qvn::DllMain();
  platform::Event taken = platform::OpenEvent(u"snapshot-taken");
  if (!taken.valid()) std::_Exit(99);
  std::vector<qvn::VolumeBackupInfo> records(1);
  const std::u16string root = u"E:\\";
  std::copy(root.begin(), root.end(), records[0].ImageName.begin());
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  if (qvn::CreateSnapShot(records.data(), 1, &writers, &metadata) == nullptr) std::_Exit(98);
  platform::SetEvent(taken);
  platform::Sleep(60000);
  std::_Exit(97);
}

// Its snapshot belongs to it: killed, the daemon deletes the snapshot and
// its diff area (which would grow with every write for ever), and the next
// set takes away the record it left.
TEST_F(SnapshotSetTest, AKilledRequestersSnapshotGoesWithIt) {
  const auto programs = platform::ToLinuxPath(platform::GetProgramFolder());
  ASSERT_TRUE(programs.has_value());
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/snapshot_helper");
  platform::Event taken = platform::CreateEvent(true, false, u"snapshot-taken");
  platform::Process child;
  ASSERT_TRUE(
      platform::CreateProcess(u"snapshot_helper --gtest_also_run_disabled_tests "
                              u"--gtest_filter=SnapshotChild.DISABLED_TakeAndWait",
                              platform::CREATE_NO_WINDOW, &child));
  if (platform::WaitForSingleObject(taken, 60000) != platform::WAIT_OBJECT_0) {
    platform::TerminateProcess(child, 1);
    FAIL() << "the child took no snapshot";
  }
  const std::vector<platform::ShadowCopyRecord> left = platform::ListShadowCopies();
  ASSERT_EQ(left.size(), 1u);
  const std::string served =
      platform::FilterFolder() + "/mnt/HarddiskVolumeShadowCopy" + std::to_string(left[0].number);
  const std::string diff =
      platform::FilterFolder() + "/snapshots/" + std::to_string(left[0].number) + ".diff";
  EXPECT_TRUE(fs::exists(served));
  EXPECT_TRUE(fs::exists(diff));
  ASSERT_TRUE(platform::TerminateProcess(child, 1));
  ASSERT_EQ(platform::WaitForSingleObject(child, 60000), platform::WAIT_OBJECT_0);

  // The daemon looks at its snapshots' owners once a second.
  // (The mount's names live a second in the kernel's cache.)
  for (int i = 0; i < 500 && (fs::exists(diff) || fs::exists(served)); ++i) platform::Sleep(20);
  EXPECT_FALSE(fs::exists(diff));
  EXPECT_FALSE(fs::exists(served));
  StartWriter();
  WaitForWrites(10);
  StopWriter();
  EXPECT_TRUE(fs::is_empty(platform::FilterFolder() + "/snapshots"));

  records_ = std::vector<qvn::VolumeBackupInfo>(1);
  const std::u16string root = u"E:\\";
  std::copy(root.begin(), root.end(), records_[0].ImageName.begin());
  set_ = qvn::CreateSnapShot(records_.data(), 1, &writers_, &metadata_);
  ASSERT_NE(set_, nullptr);
  const std::vector<platform::ShadowCopyRecord> now = platform::ListShadowCopies();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0].number, left[0].number);
}

// The change map is cut at the snapshot: the image's map holds the writes
// before it, the next one those after it, and the snapshot keeps the old bytes.
TEST_F(SnapshotSetTest, TheSnapshotCutsTheChangeMap) {
  auto ioctl = [](uint32_t code, std::vector<uint8_t>* out) {
    // Each call opens E: by itself, so the helper works before a set exists and after it is
    // closed.
    platform::File volume = platform::CreateFile(
        u"\\\\.\\E:", platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    std::vector<uint8_t> in(code == platform::IOCTL_GETBITMAP ? 8 : 0, 0);
    std::vector<uint8_t> buffer(
        code == platform::IOCTL_GETBITMAP ? platform::ChangeMapBytes(kVolumeSize) : 0);
    uint32_t n = 0;
    const bool ok = platform::DeviceIoControl(volume, code, in, buffer, &n);
    // Cut to the bytes really returned, so that looking up an offset beyond them throws in at()
    // instead of reading as unmarked.
    buffer.resize(n);
    if (out != nullptr) *out = buffer;
    return ok;
  };
  auto marked = [](const std::vector<uint8_t>& map, int64_t offset) {
    // One bit stands for one piece, lowest bit first: piece 19 is bit 3 of byte 2.
    const int64_t piece = offset / platform::kFilterGranularity;
    return ((map.at(static_cast<size_t>(piece / 8)) >> (piece % 8)) & 1) != 0;
  };
  auto raw_write = [](int64_t offset, uint8_t value) {
    platform::File volume = platform::CreateFile(
        u"\\\\.\\E:", platform::GENERIC_READ | platform::GENERIC_WRITE,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(platform::SetFilePointerEx(volume, offset, nullptr, platform::FILE_BEGIN));
    std::vector<uint8_t> data(8192, value);
    uint32_t n = 0;
    ASSERT_TRUE(platform::WriteFile(volume, data, &n));
  };
  // Both places are written past the file system, straight to the 64 MiB volume. The one at 60 MiB
  // has to be zero until raw_write reaches it, as the snapshot is checked for that.
  constexpr int64_t kBefore = 56 << 20, kAfter = 60 << 20;
  ASSERT_TRUE(ioctl(platform::IOCTL_FINISH, nullptr));
  raw_write(kBefore, 0x11);
  records_ = std::vector<qvn::VolumeBackupInfo>(1);
  const std::u16string root = u"E:\\";
  std::copy(root.begin(), root.end(), records_[0].ImageName.begin());
  set_ = qvn::CreateSnapShot(records_.data(), 1, &writers_, &metadata_);
  ASSERT_NE(set_, nullptr);
  raw_write(kAfter, 0x22);

  std::vector<uint8_t> map;
  // The write at kAfter has already happened, yet it must be missing here: while the set is open,
  // the map returned is the one that ended at the cut.
  ASSERT_TRUE(ioctl(platform::IOCTL_GETBITMAP, &map));
  EXPECT_TRUE(marked(map, kBefore));
  EXPECT_FALSE(marked(map, kAfter));
  const std::string copy = ReadAll(records_[0].SnapshotHandle);
  // Both test values are below 0x80, so comparing a char with an int gives the same result whether
  // char is signed or not.
  EXPECT_EQ(copy[kBefore], 0x11);
  EXPECT_EQ(copy[kAfter], 0);
  EXPECT_EQ(ReadAll(records_[0].VolumeHandle)[kAfter], 0x22);

  // Finishing gives up the map from before the cut. The next request then returns the marks
  // gathered since, with kAfter in them and kBefore gone.
  ASSERT_TRUE(ioctl(platform::IOCTL_FINISH, nullptr));
  records_[0].VolumeHandle.Close();
  records_[0].SnapshotHandle.Close();
  qvn::CloseSnapShot(set_, metadata_, writers_, 1);
  set_ = nullptr;
  ASSERT_TRUE(ioctl(platform::IOCTL_GETBITMAP, &map));
  EXPECT_FALSE(marked(map, kBefore));
  EXPECT_TRUE(marked(map, kAfter));
}

}  // namespace
