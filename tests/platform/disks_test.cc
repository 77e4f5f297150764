// Attached disks on the record-only backend, and the calls around them: the
// volume enumeration, raw opens of a volume without a letter and of physical
// drives, mount points and labels with the errors Windows gives, and the
// diskpart stand-in.
#include "platform/disks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/attach.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/image_builder.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using qvn::test::ImageBuilder;
using qvn::test::operator""_MiB;
using qvn::test::ReadFileBytes;
using qvn::test::WriteFileBytes;

constexpr uint64_t kVolume = 8_MiB;

// A first call that finds nothing gives an empty list. The walk counts as complete only if it
// ended with ERROR_NO_MORE_FILES, and that is read before FindVolumeClose, which could set another
// error.
std::vector<std::u16string> Volumes() {
  std::vector<std::u16string> names;
  char16_t name[1024];
  FindVolumeHandle find = FindFirstVolumeW(name, 1024);
  if (!find) return names;
  do {
    names.emplace_back(name);
  } while (FindNextVolumeW(find, name, 1024));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindVolumeClose(find));
  return names;
}

// The guid text brings its own braces. The closing backslash belongs to the form that enumeration
// and mount points use; opening the device needs the name without it.
std::u16string VolumeName(const AttachedDisk& d) {
  return u"\\\\?\\Volume" + d.volume_guid + u"\\";
}

class DisksTest : public ::testing::Test {
 protected:
  // The backend is switched to record before a test can attach. Giving drive C a raw file makes it
  // disk 0, so an attached image becomes disk 1; the image itself lies on drive D.
  void SetUp() override {
    ASSERT_TRUE(SetMachineFact("AttachBackend", u"record"));
    // A host volume with a backing: disk 0.
    DriveEntry c = *FindDrive(u'C');
    c.raw = host_.root() + "/c.img";
    c.volume_guid = u"{11111111-2222-3333-4444-555555555555}";
    WriteFileBytes(c.raw, std::string(1_MiB, '\0'));
    ASSERT_TRUE(SetDrive(c));
    WriteFileBytes(host_.LinuxPath(u"D:\\image.vhd"), ImageBuilder().Dynamic(kVolume).Build());
  }
  // GoogleTest runs this after a failed ASSERT too, so no attached disk reaches the next test.
  void TearDown() override { DetachAllVirtualDisks(); }

  // ASSERT can't be used in a function that returns a value, so a failed attach is reported by
  // EXPECT and a default disk is returned.
  AttachedDisk Attach() {
    EXPECT_EQ(AttachVirtualDisk(u"D:\\image.vhd"), 0);
    std::optional<AttachedDisk> d = FindAttachedDiskByPath(u"D:\\image.vhd");
    EXPECT_TRUE(d);
    return d.value_or(AttachedDisk{});
  }

  qvn::test::TempHost host_;
};

TEST_F(DisksTest, AnAttachedDiskShowsAsAPhysicalDriveWithOneVolumeAt2MiB) {
  const AttachedDisk d = Attach();
  EXPECT_EQ(d.disk, 1u);
  // The volume sits behind 2 MiB of disk, so the 8 MiB volume makes a 10 MiB disk.
  EXPECT_EQ(d.length, static_cast<int64_t>(kVolume + 2_MiB));
  char16_t address[64];
  ASSERT_EQ(GetAttachedDiskAddress(u"D:\\image.vhd", 64, address), 0);
  EXPECT_EQ(std::u16string(address), ScsiAddressText(d.port, d.path_id, d.target, d.lun));
  EXPECT_EQ(GetAttachedDiskAddress(u"D:\\image.vhd", 5, address),
            static_cast<int>(ERROR_INSUFFICIENT_BUFFER));

  // The order counts: the host's volume first, then the attached one.
  EXPECT_EQ(Volumes(),
            (std::vector<std::u16string>{u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\",
                                         VolumeName(d)}));
  char16_t small[8];
  // A volume name is 49 characters long, so a buffer of 8 cannot hold it.
  EXPECT_FALSE(FindFirstVolumeW(small, 8));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  // Its volume, without a letter yet, and its disk.
  std::u16string device = VolumeName(d);
  // With the backslash the name would mean the root folder of the volume, not the volume device.
  device.pop_back();
  File volume =
      CreateFile(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_TRUE(volume);
  std::array<uint8_t, 392> out{};
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, out, nullptr));
  const std::vector<DiskExtent> extents = *ParseDiskExtents(out);
  // The reply starts with the number of extents; it must be 1 before the first extent is looked
  // at.
  ASSERT_EQ(LoadLittleEndian32(out.data()), 1u);
  EXPECT_EQ(extents[0].disk_number, d.disk);
  EXPECT_EQ(extents[0].starting_offset, kAttachedPartitionOffset);
  EXPECT_EQ(extents[0].extent_length, static_cast<int64_t>(kVolume));

  struct Drive {
    std::u16string name;
    ScsiAddress address;
  };
  // The attached disk and host disk 0 are opened with different spellings, as the device name
  // ignores case. Each must return its own address.
  for (const Drive& drive : {Drive{u"\\\\.\\PHYSICALDRIVE1", {d.port, d.path_id, d.target, d.lun}},
                             Drive{u"\\\\.\\PhysicalDrive0", HostDiskAddress(0)}}) {
    SCOPED_TRACE(ToUtf8(drive.name));
    File disk =
        CreateFile(drive.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_TRUE(disk);
    std::array<uint8_t, kScsiAddressSize> scsi{};
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_GET_ADDRESS, {}, scsi, nullptr));
    EXPECT_EQ(LoadLittleEndian32(scsi.data()), 8u);
    const ScsiAddress a = ParseScsiAddress(scsi);
    EXPECT_EQ(ScsiAddressText(a.port, a.path_id, a.target, a.lun),
              ScsiAddressText(drive.address.port, drive.address.path_id, drive.address.target,
                              drive.address.lun));
    // Disk extents are a question for a volume; a physical drive refuses it.
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, out, nullptr));
  }
  EXPECT_FALSE(
      CreateFile(u"\\\\.\\PHYSICALDRIVE7", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));

  // The volume handle from above is still open, and the detach succeeds all the same. Afterwards
  // both the volume name and the drive number are gone.
  ASSERT_EQ(DetachVirtualDisk(u"D:\\image.vhd"), 0);
  EXPECT_EQ(Volumes().size(), 1u);
  EXPECT_FALSE(
      CreateFile(u"\\\\.\\PHYSICALDRIVE1", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));
}

TEST_F(DisksTest, AttachAndDetachRefuse) {
  WriteFileBytes(host_.LinuxPath(u"D:\\notvhd.vhd"), std::string(4096, 'x'));
  EXPECT_EQ(AttachVirtualDisk(u"D:\\missing.vhd"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(AttachVirtualDisk(u"D:\\notvhd.vhd"), static_cast<int>(ERROR_FILE_CORRUPT));
  // An image that exists but is not attached gives ERROR_FILE_NOT_FOUND here, the same code as
  // attaching a missing file.
  EXPECT_EQ(DetachVirtualDisk(u"D:\\image.vhd"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  Attach();
  EXPECT_EQ(AttachVirtualDisk(u"D:\\image.vhd"), static_cast<int>(ERROR_SHARING_VIOLATION));
  // Held while attached, as Windows holds an attached file.
  EXPECT_FALSE(DeleteFile(u"D:\\image.vhd"));
  EXPECT_FALSE(CreateFile(u"D:\\image.vhd", GENERIC_WRITE, 0, CREATE_ALWAYS, 0));
  EXPECT_EQ(DetachVirtualDisk(u"D:\\image.vhd"), 0);
  EXPECT_TRUE(DeleteFile(u"D:\\image.vhd"));
  // The refused second attach is logged too, with its code 32, ERROR_SHARING_VIOLATION.
  const std::string log = ReadFileBytes(AttachLogPath());
  EXPECT_NE(log.find("MountVHD D:\\image.vhd -> 32"), std::string::npos);
  EXPECT_NE(log.find("UnmountVHD D:\\image.vhd -> 0"), std::string::npos);
}

TEST_F(DisksTest, MountPointsAndLabels) {
  const AttachedDisk d = Attach();
  struct Point {
    std::u16string root;
    std::u16string volume;
    uint32_t error;
  };
  // In order: a root without its backslash, a volume name without its backslash, a letter in use,
  // an unknown volume, and a volume that already has a letter.
  for (const Point& p :
       {Point{u"E:", VolumeName(d), ERROR_INVALID_PARAMETER},
        Point{u"E:\\", VolumeName(d).substr(0, VolumeName(d).size() - 1), ERROR_INVALID_PARAMETER},
        Point{u"D:\\", VolumeName(d), ERROR_DIR_NOT_EMPTY},
        Point{u"E:\\", u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\",
              ERROR_FILE_NOT_FOUND},
        Point{u"E:\\", u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\",
              ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(ToUtf8(p.root + u" " + p.volume));
    EXPECT_FALSE(SetVolumeMountPointW(p.root, p.volume));
    EXPECT_EQ(GetLastError(), p.error);
  }
  ASSERT_TRUE(SetVolumeMountPointW(u"E:\\", VolumeName(d)));
  std::optional<DriveEntry> e = FindDrive(u'E');
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mount, kAttachedMount);
  EXPECT_EQ(e->disk_number, d.disk);
  EXPECT_EQ(GetDriveType(u"E:\\"), DRIVE_FIXED);
  EXPECT_FALSE(SetVolumeMountPointW(u"F:\\", VolumeName(d)));  // one letter per volume here
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  struct Label {
    std::u16string root;
    std::u16string label;
    uint32_t error;  // 0: set
  };
  host_.AddFolderDrive(u'G', DriveType::kFixed, u"FAT32");
  // 32 characters is the longest label taken. Drive G is FAT32 and H does not exist, so both fail
  // even with a short label.
  for (const Label& l : {Label{u"E:\\", std::u16string(32, u'a'), 0},
                         Label{u"E:\\", std::u16string(33, u'a'), ERROR_LABEL_TOO_LONG},
                         Label{u"G:\\", u"x", ERROR_UNRECOGNIZED_VOLUME},
                         Label{u"H:\\", u"x", ERROR_PATH_NOT_FOUND}}) {
    SCOPED_TRACE(ToUtf8(l.root + u" " + l.label));
    EXPECT_EQ(SetVolumeLabelW(l.root, l.label), l.error == 0);
    if (l.error != 0) {
      EXPECT_EQ(GetLastError(), l.error);
    }
  }
  // The refused longer label left the first one in place.
  EXPECT_EQ(FindDrive(u'E')->label, std::u16string(32, u'a'));
  // An offline disk keeps its letter but refuses a label; it is brought back before the calls that
  // follow.
  ASSERT_TRUE(SetAttachedDiskState(d.disk, false, false));
  EXPECT_FALSE(SetVolumeLabelW(u"E:\\", u"x"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  ASSERT_TRUE(SetAttachedDiskState(d.disk, true, false));

  EXPECT_FALSE(DeleteVolumeMountPointW(u"D:\\"));  // the host's own volume keeps its letter
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteVolumeMountPointW(u"H:\\"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DeleteVolumeMountPointW(u"E:\\"));
  EXPECT_FALSE(FindDrive(u'E'));
  EXPECT_EQ(Volumes().size(), 2u);  // the volume stays, without a letter
  // Detaching takes a letter the volume still has with it.
  ASSERT_TRUE(SetVolumeMountPointW(u"F:\\", VolumeName(d)));
  ASSERT_EQ(DetachVirtualDisk(u"D:\\image.vhd"), 0);
  EXPECT_FALSE(FindDrive(u'F'));
}

TEST_F(DisksTest, AWindows6ServerDiskIsOfflineUntilDiskpartBringsItUp) {
  host_.InstallPrograms();
  // Set before attaching, since the version decides the state a disk comes up in.
  ASSERT_TRUE(SetMachineFact("WindowsVersion", u"6.1.7601"));
  const AttachedDisk d = Attach();
  EXPECT_FALSE(d.online);
  EXPECT_TRUE(d.read_only);
  // An offline disk has no volume in the list, so mounting it fails as for an unknown volume, with
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Volumes().size(), 1u);
  EXPECT_FALSE(SetVolumeMountPointW(u"E:\\", VolumeName(d)));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  const std::string diskpart = host_.root() + "/system32/diskpart";
  auto run = [&](const std::string& script) {
    WriteFileBytes(host_.LinuxPath(u"D:\\dp.txt"), script);
    return std::system((diskpart + " /s 'D:\\dp.txt' >/dev/null").c_str());
  };
  // An unknown disk, no disk selected, an unsupported command: each must fail, and the disk must
  // still be offline after all three.
  EXPECT_NE(run("select disk 9 \r\nonline disk\r\n"), 0);
  EXPECT_NE(run("online disk\r\n"), 0);
  EXPECT_NE(run("select disk 1 \r\nformat fs=ntfs\r\n"), 0);
  EXPECT_FALSE(FindAttachedDisk(d.disk)->online);
  EXPECT_EQ(run("select disk 1 \r\nattributes disk clear readonly\r\nonline disk\r\n"), 0);
  // The local d is a copy taken at the attach, so the state that diskpart changed in its own
  // process has to be looked up again.
  EXPECT_TRUE(FindAttachedDisk(d.disk)->online);
  EXPECT_FALSE(FindAttachedDisk(d.disk)->read_only);
  EXPECT_EQ(Volumes().size(), 2u);
  EXPECT_NE(ReadFileBytes(host_.root() + "/commands.log").find("diskpart /s D:\\dp.txt"),
            std::string::npos);
}

}  // namespace
}  // namespace platform
