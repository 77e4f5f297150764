// NTFS volumes mounted with ntfs-3g: `qvnhost volume`, file extents of files
// written through the mount, and the volume lock taking the mount down and
// bringing it back. Every mount is undone by a guard, also when a test fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using qvn::test::TempHost;

constexpr uint32_t kShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Unmounts |folder| when it goes out of scope.
class MountGuard {
 public:
  explicit MountGuard(std::string folder) : folder_(std::move(folder)) {}
  ~MountGuard() {
    // An empty folder means nothing was mounted. That happens when MountM stops at an ASSERT
    // before its last line: the ASSERT leaves MountM but not the test that called it, so the guard
    // is still built from an empty folder_.
    if (!folder_.empty()) UnmountFolder(folder_, nullptr);
  }
  // A copy would unmount the folder at its own end, while the original's test may still be using
  // the mount.
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  std::string folder_;
};

// Builds the 8-byte input buffer some volume and file controls take: the first cluster wanted for
// retrieval pointers, the new sector count for an extend. Le64(1) gives 01 followed by seven zero
// bytes.
std::vector<uint8_t> Le64(int64_t v) {
  std::vector<uint8_t> b(8);
  StoreLittleEndian64(b.data(), static_cast<uint64_t>(v));
  return b;
}

// Runs the qvnhost of this build with |args| and returns what it printed, for use in failure
// messages. The result of the run goes to |rc|; the tests take 0 as success.
std::string Qvnhost(const std::vector<std::string>& args, int* rc) {
  std::vector<std::string> argv = {std::string(QVN_BUILD_BIN_DIR) + "/qvnhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  *rc = RunTool(argv, &out);
  return out;
}

class VolumesMountTest : public ::testing::Test {
 protected:
  // Drive M: on a fresh 64 MiB volume, mounted read-write at its folder.
  void MountM() {
    qvn::test::NtfsVolumeOptions options;
    options.folder = host_.root() + "/drives/M";
    folder_ = qvn::test::MountNtfsVolume(host_, u'M', options);
    ASSERT_FALSE(folder_.empty());
  }

  TempHost host_;
  std::string folder_;
};

TEST_F(VolumesMountTest, QvnhostMakesFillsMountsAndRemovesAVolume) {
  const std::string files = host_.root() + "/files";
  fs::create_directories(files + "/Sub");
  qvn::test::WriteFileBytes(files + "/top.txt", "top");
  qvn::test::WriteFileBytes(files + "/Sub/inner.txt", "inner");
  const std::string folder = host_.root() + "/drives/N";
  // Made before the command runs, so a mount is also undone when qvnhost mounts the volume and
  // then reports a failure.
  MountGuard guard(folder);
  int rc = 0;
  std::string out = Qvnhost({"volume", "add", "N:", "--size", "32M", "--label", "DATA", "--files",
                             files, "--mount", "--folder", folder},
                            &rc);
  ASSERT_EQ(rc, 0) << out;
  // The drive was added by another process; the reset makes this one read the host's state afresh.
  ResetHostForTest();
  ASSERT_TRUE(IsMountPoint(folder));
  std::optional<DriveEntry> d = FindDrive(u'N');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mount, "ntfs-3g");
  EXPECT_EQ(d->length, 32 << 20);
  // A GUID in text form: 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(d->volume_guid.size(), 38u);

  // The files are seen on the drive, in any case.
  File f = CreateFile(u"N:\\sub\\INNER.txt", GENERIC_READ, kShareRw, OPEN_EXISTING, 0);
  ASSERT_TRUE(f) << GetLastError();
  char text[16] = {};
  uint32_t n = 0;
  ASSERT_TRUE(ReadFile(f, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text), sizeof(text)), &n));
  // The buffer has room for 16 bytes but the file holds 5, so the text is cut to the count that
  // was read.
  EXPECT_EQ(std::string(text, n), "inner");
  f.Close();
  VolumeInformation info;
  ASSERT_TRUE(GetVolumeInformation(u"N:\\", &info));
  EXPECT_EQ(info.label, u"DATA");

  out = Qvnhost({"volume", "list"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("N: fixed NTFS"), std::string::npos) << out;
  EXPECT_NE(out.find("mounted at " + folder), std::string::npos) << out;

  out = Qvnhost({"volume", "remove", "N:"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ResetHostForTest();
  EXPECT_FALSE(IsMountPoint(folder));
  EXPECT_FALSE(FindDrive(u'N'));
  // |d| was copied before the removal, so it still knows the image's path although the table entry
  // is gone.
  EXPECT_FALSE(fs::exists(d->raw));
}

// A mounted volume is the system's: another local account gets nothing of
// it, wherever it is mounted, while a thread of the system that takes on the
// backup account reaches a drive inside the host folder and works on it.
TEST_F(VolumesMountTest, OnlyTheSystemReachesAMountedVolume) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  MountM();
  MountGuard inside_guard(folder_);
  const qvn::test::FolderOutsideHost outside(host_.root(), "mount");
  qvn::test::NtfsVolumeOptions options;
  options.size = 16 << 20;
  options.folder = outside.path();
  options.files = {{"/data.txt", "volume data"}};
  MountGuard outside_guard(outside.path());
  ASSERT_FALSE(qvn::test::MountNtfsVolume(host_, u'O', options).empty());
  for (const std::string& path : {folder_, outside.path(), outside.path() + "/data.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(qvn::test::OpenAsOtherAccount(path), EACCES);
  }

  const Token backup("backup", 65534, 65534, {65534});
  ASSERT_TRUE(ImpersonateLoggedOnUser(backup));
  const bool made = CreateDirectory(u"M:\\QVNImageBackup");
  File image = CreateFile(u"M:\\QVNImageBackup\\C.qvn", GENERIC_WRITE, 0, CREATE_NEW, 0);
  const uint32_t image_error = GetLastError();
  File data = CreateFile(u"O:\\data.txt", GENERIC_READ, kShareRw, OPEN_EXISTING, 0);
  const uint32_t data_error = GetLastError();
  ASSERT_TRUE(RevertToSelf());
  EXPECT_TRUE(made) << "the backup account reaches a drive inside the host folder";
  EXPECT_TRUE(image) << image_error;
  EXPECT_TRUE(data) << data_error;
}

TEST_F(VolumesMountTest, QvnhostPlacesAVolumeInADiskAtAnOffset) {
  const std::string disk = host_.root() + "/disk.img";
  // The command below gets no --folder; the mount is expected at this default place under the
  // host's root.
  const std::string folder = host_.root() + "/drives/P";
  MountGuard guard(folder);
  int rc = 0;
  std::string out = Qvnhost(
      {"volume", "add", "P:", "--size", "16M", "--disk", disk, "--offset", "1M", "--mount"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ResetHostForTest();
  ASSERT_TRUE(IsMountPoint(folder)) << "through a loop device";
  std::optional<DriveEntry> d = FindDrive(u'P');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->raw, disk);
  EXPECT_EQ(d->offset, 1 << 20);
  // Reads on the volume device start at the drive's offset, so the first 512 bytes are the
  // partition's boot sector and not the start of the disk image.
  File v = CreateFile(u"\\\\.\\P:", GENERIC_READ, kShareRw, OPEN_EXISTING, 0);
  ASSERT_TRUE(v);
  uint8_t boot[512];
  uint32_t n = 0;
  ASSERT_TRUE(ReadFile(v, boot, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(boot) + 3, 8), "NTFS    ");
  // 1 MiB divided by 512-byte sectors is 2048.
  EXPECT_EQ(LoadLittleEndian32(boot + 0x1C), 2048u) << "hidden sectors: the partition's start";
  v.Close();
  out = Qvnhost({"volume", "remove", "P:"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_FALSE(IsMountPoint(folder));
}

TEST_F(VolumesMountTest, RetrievalPointersOfASparseFileWrittenThroughTheMount) {
  MountM();
  MountGuard guard(folder_);
  {
    // Opened with no sharing, so the inner block closes it before the file is opened again for
    // reading.
    File f = CreateFile(u"M:\\sparse.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_TRUE(f) << GetLastError();
    std::vector<uint8_t> data(64 * 1024, 0xA5);
    uint32_t n = 0;
    ASSERT_TRUE(WriteFile(f, data, &n));
    // Moves from 64 KiB to 4 MiB without writing, which leaves the hole between the two pieces of
    // data.
    ASSERT_TRUE(SetFilePointerEx(f, 4 << 20, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(f, data, &n));
  }
  File f = CreateFile(u"M:\\sparse.bin", GENERIC_READ, kShareRw, OPEN_EXISTING, 0);
  ASSERT_TRUE(f);
  std::vector<uint8_t> out(4096);
  uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), out, &returned))
      << GetLastError();
  auto p = ParseRetrievalPointers(std::span<const uint8_t>(out).first(returned));
  ASSERT_TRUE(p);
  // Data, hole, data make at least three extents; there may be more if the file system splits a
  // piece.
  ASSERT_GE(p->extents.size(), 3u);
  EXPECT_GE(p->extents[0].lcn, 0);
  bool sparse = false;
  for (const RetrievalExtent& e : p->extents) sparse = sparse || e.lcn == -1;
  EXPECT_TRUE(sparse) << "the hole is a sparse run";
  // next_vcn is the first cluster after the extent: (4194304 + 65536) / 4096 = 1040.
  EXPECT_EQ(p->extents.back().next_vcn, ((4 << 20) + 64 * 1024) / 4096);

  // Room for one extent: that one and ERROR_MORE_DATA.
  std::vector<uint8_t> small(32);
  EXPECT_FALSE(DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, Le64(0), small, &returned));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // The reply is a 16-byte header, with the extent count first and the starting cluster at byte 8,
  // then 16 bytes for each extent. 32 bytes hold just one, whose next_vcn is at byte 16.
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(LoadLittleEndian32(small.data()), 1u);
  EXPECT_EQ(static_cast<int64_t>(LoadLittleEndian64(small.data() + 16)), p->extents[0].next_vcn);
}

TEST_F(VolumesMountTest, LockTakesTheMountDownAndUnlockBringsItBack) {
  MountM();
  MountGuard guard(folder_);
  // Declared after the guard, so it is destroyed first: if an ASSERT ends the test while the
  // volume is locked, the close brings the mount back and the guard then takes it down.
  File v = CreateFile(u"\\\\.\\M:", GENERIC_READ | GENERIC_WRITE, kShareRw, OPEN_EXISTING, 0);
  ASSERT_TRUE(v);
  uint32_t returned = 0;
  {
    // An open file keeps the mount busy: no lock.
    File busy = CreateFile(u"M:\\busy.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, {}, {}, &returned));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A refused lock has to leave the mount as it was.
    EXPECT_TRUE(IsMountPoint(folder_));
  }
  ASSERT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, {}, {}, &returned)) << GetLastError();
  EXPECT_FALSE(IsMountPoint(folder_));
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, {}, {}, &returned));
  ASSERT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, {}, {}, &returned));
  // The file system is mounted afresh once the handle is gone.
  v.Close();
  EXPECT_TRUE(IsMountPoint(folder_));
  // The file was created before the lock, so finding it shows that the same volume came back with
  // its contents.
  EXPECT_NE(GetFileAttributes(u"M:\\busy.txt"), INVALID_FILE_ATTRIBUTES);

  // A handle closed while locked brings the mount back too.
  v = CreateFile(u"\\\\.\\M:", GENERIC_READ | GENERIC_WRITE, kShareRw, OPEN_EXISTING, 0);
  ASSERT_TRUE(v);
  ASSERT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, {}, {}, &returned));
  EXPECT_FALSE(IsMountPoint(folder_));
  v.Close();
  EXPECT_TRUE(IsMountPoint(folder_));
}

TEST_F(VolumesMountTest, AVolumeWhoseFileSystemIsNotMountedTakesNoFile) {
  MountM();
  MountGuard guard(folder_);
  ASSERT_TRUE(CreateFile(u"M:\\kept.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  ASSERT_TRUE(UnmountFolder(folder_, nullptr));
  // The bare folder under the mount is not the volume: nothing is made there.
  EXPECT_FALSE(CreateFile(u"M:\\lost.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_FALSE(CreateDirectory(u"M:\\Folder"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_EQ(GetFileAttributes(u"M:\\kept.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_TRUE(fs::is_empty(folder_));
  // Mounted again, the volume's files are there.
  std::optional<DriveEntry> drive = FindDrive(u'M');
  ASSERT_TRUE(drive);
  ASSERT_TRUE(MountNtfsDrive(*drive, nullptr));
  EXPECT_NE(GetFileAttributes(u"M:\\kept.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(VolumesMountTest, ExtendGrowsTheFileSystemToThePartition) {
  struct Case {
    const char* name;
    bool mounted;
  } cases[] = {{"unmounted", false}, {"mounted", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 32 MiB file system on a partition that has grown to 64 MiB.
    qvn::test::NtfsVolumeOptions options;
    options.size = 32 << 20;
    options.folder = host_.root() + "/drives/G";
    fs::create_directories(options.folder);
    const std::string raw = qvn::test::AddNtfsVolume(host_, u'G', options);
    // Grows the image but not the file system in it; the drive entry's length is raised to match
    // below.
    fs::resize_file(raw, 64 << 20);
    std::optional<DriveEntry> d = FindDrive(u'G');
    ASSERT_TRUE(d);
    d->length = 64 << 20;
    d->mount = "ntfs-3g";
    ASSERT_TRUE(SetDrive(*d));
    MountGuard guard(options.folder);
    std::string error;
    if (c.mounted) {
      ASSERT_TRUE(MountNtfsDrive(*d, &error)) << error;
    }

    File v = CreateFile(u"\\\\.\\G:", GENERIC_READ | GENERIC_WRITE, kShareRw, OPEN_EXISTING, 0);
    ASSERT_TRUE(v);
    uint32_t returned = 0;
    // The input is the new size in sectors: 67108864 / 512 = 131072.
    ASSERT_TRUE(DeviceIoControl(v, FSCTL_EXTEND_VOLUME, Le64((64 << 20) / 512), {}, &returned))
        << GetLastError();
    // 96 bytes is the size of the NTFS volume data reply, and the parser takes a span of just that
    // length.
    std::vector<uint8_t> out(96);
    ASSERT_TRUE(DeviceIoControl(v, FSCTL_GET_NTFS_VOLUME_DATA, {}, out, &returned));
    const NtfsVolumeData data = ParseNtfsVolumeData(std::span<const uint8_t, 96>(out.data(), 96));
    // NTFS keeps the last sector for the backup boot sector, and a cluster is 8 sectors: (131072 -
    // 1) / 8 = 16383, rounded down.
    EXPECT_EQ(data.total_clusters, ((64 << 20) / 512 - 1) / 8);
    v.Close();
    EXPECT_EQ(IsMountPoint(options.folder), c.mounted) << "a mount comes back with the handle's close";
    // The guard runs only at the end of the pass, after the image is removed, so the folder is
    // unmounted here first. Entry and image must go too, as the next case builds drive G again.
    UnmountFolder(options.folder, nullptr);
    ASSERT_TRUE(RemoveDrive(u'G'));
    fs::remove(raw);
  }
}

}  // namespace
}  // namespace platform
