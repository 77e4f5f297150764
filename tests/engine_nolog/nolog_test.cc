#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/image_chain.h"
#include "engine/log.h"
#include "engine/restore.h"
#include "engine/shared_state.h"
#include "platform/host.h"
#include "platform/profile.h"
#include "tests/support/image_builder.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// A fresh host for one test, removed at its end.
class NoLogHost {
 public:
  NoLogHost() {
    char root[] = "/tmp/qvn-nolog-XXXXXX";
    EXPECT_NE(::mkdtemp(root), nullptr);
    root_ = root;
    EXPECT_TRUE(platform::InitHost(root_));
    platform::ResetHostForTest();
  }
  ~NoLogHost() {
    DetachEngineForTest();
    if (::chdir("/") != 0) {
    }
    ::unsetenv("QVN_HOST");
    platform::ResetHostForTest();
    fs::remove_all(root_);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void Put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bound library that would refuse every attach.
int FakeMountVHD(const char16_t*, uint32_t) { return 2; }
int FakeUnmountVHD(const char16_t*, uint32_t) { return 2; }
int FakeGetSCSIAddress(const char16_t*, uint32_t, uint32_t, char16_t*) { return 2; }

TEST(NoLogEngineTest, LoadSetsNoLogPathAndLinesAreDropped) {
  NoLogHost host;
  DllMain();
  EXPECT_TRUE(LogPath().empty());
  EXPECT_EQ(WriteLog(LOG_ERROR, u"dropped"), 0);
  EXPECT_FALSE(fs::exists(host.root() + "/programs/Log"));
}

// The recovery client's restore: the same path, but its check passes without
// a test attach and its catalog stays as it is, even where a VHD mount
// library is bound.
TEST(NoLogEngineTest, TheRecoveryRestoreChecksByNoAttachAndKeepsTheCatalog) {
  NoLogHost host;
  constexpr int64_t kLength = 4 << 20;
  const std::string store = host.root() + "/drives/D/QVNImageBackup";
  std::string data(2 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 7);
  Put(store + "/Catalog/QVNHOST.base.qvn",
      test::ImageBuilder().Dynamic(kLength).Block(2, data).Build());
  Put(store + "/RecoveryPoint/QVNHOST/Backup 1/C.qvn",
      test::ImageBuilder()
          .Dynamic(kLength)
          .Parent(u"..\\..\\..\\Catalog\\QVNHOST.base.qvn")
          .Status(IMAGE_INCREMENTAL)
          .Build());
  const std::string target = host.root() + "/E.img";
  Put(target, std::string(kLength, 'x'));
  platform::DriveEntry d;
  d.letter = u'D';
  d.folder = host.root() + "/drives/D";
  ASSERT_TRUE(platform::SetDrive(d));
  d = platform::DriveEntry();
  d.letter = u'E';
  d.raw = target;
  d.length = kLength;
  ASSERT_TRUE(platform::SetDrive(d));
  const std::u16string catalog = u"D:\\QVNImageBackup\\Catalog\\QVNHOST.cat";
  ASSERT_TRUE(platform::WritePrivateProfileString(u"LastBackup", u"C_NAME", u"kept", catalog));

  DllMain();
  Engine().MountVHD = FakeMountVHD;
  Engine().UnmountVHD = FakeUnmountVHD;
  Engine().GetSCSIAddress = FakeGetSCSIAddress;
  const char16_t* image = u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup 1\\C.qvn";
  EXPECT_EQ(RestoreVolume(nullptr, image, nullptr), 0);
  LockedVolume* v = LockVolume(u"E");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(RestoreVolume(v, image, nullptr), 0);
  const std::string volume = Get(target);
  EXPECT_EQ(volume.substr(0, 2 << 20), std::string(2 << 20, 'x')) << "block 1 is absent";
  EXPECT_TRUE(volume.substr(2 << 20) == data);
  char16_t name[16] = {};
  platform::GetPrivateProfileString(u"LastBackup", u"C_NAME", u"", name, catalog);
  EXPECT_EQ(std::u16string(name), u"kept");
  EXPECT_FALSE(fs::exists(host.root() + "/programs/Log/QVN.log"));
}

}  // namespace
}  // namespace qvn
