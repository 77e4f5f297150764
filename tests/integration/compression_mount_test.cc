// FSCTL_SET_COMPRESSION on a folder of an NTFS volume mounted with ntfs-3g:
// the folder takes NTFS's own compressed attribute, which ntfs-3g keeps in
// the volume, and files made in it afterwards inherit it. The mount is undone
// by a guard, also when the test fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/compression.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class Unmount {
 public:
  explicit Unmount(std::string folder) : folder_(std::move(folder)) {}
  ~Unmount() { UnmountFolder(folder_, nullptr); }
  Unmount(const Unmount&) = delete;
  Unmount& operator=(const Unmount&) = delete;

 private:
  std::string folder_;
};

TEST(CompressionMountTest, AFolderOnNtfsTakesTheCompressedAttribute) {
  qvn::test::TempHost host;
  qvn::test::NtfsVolumeOptions options;
  options.folder = host.root() + "/drives/M";
  Unmount guard(options.folder);
  ASSERT_FALSE(qvn::test::MountNtfsVolume(host, u'M', options).empty());

  ASSERT_TRUE(CreateDirectory(u"M:\\QVNImageBackup"));
  {
    File folder =
        CreateFile(u"M:\\QVNImageBackup", GENERIC_READ | GENERIC_WRITE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(folder.valid()) << GetLastError();
    const uint8_t in[2] = {COMPRESSION_FORMAT_DEFAULT, 0};
    ASSERT_TRUE(DeviceIoControl(folder, FSCTL_SET_COMPRESSION, in, {}, nullptr)) << GetLastError();
  }
  EXPECT_NE(GetFileAttributes(u"M:\\QVNImageBackup") & FILE_ATTRIBUTE_COMPRESSED, 0u);
  ASSERT_TRUE(CreateDirectory(u"M:\\QVNImageBackup\\Catalog"));
  EXPECT_NE(GetFileAttributes(u"M:\\QVNImageBackup\\Catalog") & FILE_ATTRIBUTE_COMPRESSED, 0u);
}

}  // namespace
}  // namespace platform
