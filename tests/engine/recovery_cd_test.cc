// The recovery CD build without the kit's programs: where the kit is looked
// for, what is removed before and after, and the results when no CD comes.
// (tests/integration/recovery_cd_test.cc builds a real CD with the stand-in kit.)
#include "engine/recovery_cd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kDefaultTools = u"C:\\Program Files\\Windows AIK\\Tools";
constexpr std::u16string_view kStudio = u"SOFTWARE\\Microsoft\\ComponentStudio";

// Each test puts on its own host_ what MakeISO's result turns on here: a kit folder or
// registration, the destination value and the leftovers of an earlier build.
class RecoveryCdTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.AddFolderDrive(u'E'); }

  std::string Linux(std::u16string_view path) const { return host_.LinuxPath(path); }
  // A failing ASSERT ends only this helper, not the calling test, which would go on with the old
  // destination.
  void SetDestination(std::u16string_view destination) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsText(key, kDestinationValue, kDestinationType, destination);
  }
  // The kit's registration: "Type" and one subkey with "ServicingPath".
  void Register(std::u16string_view type, std::u16string_view subkey,
                std::u16string_view servicing) {
    platform::RegKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kStudio,
                                       platform::KEY_ALL_ACCESS, &key),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetString(key, u"Type", type), platform::ERROR_SUCCESS);
    // An empty subkey stops here and leaves a kit with a type but no servicing path, which the "no
    // subkey" case needs.
    if (subkey.empty()) return;
    platform::RegKey sub;
    ASSERT_EQ(platform::RegCreateKeyEx(key, subkey, platform::KEY_ALL_ACCESS, &sub),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetString(sub, u"ServicingPath", servicing), platform::ERROR_SUCCESS);
  }
  void Unregister() {
    platform::RegKey key;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kStudio, platform::KEY_ALL_ACCESS,
                               &key) != platform::ERROR_SUCCESS) {
      // No key is fine: the first case calls this before anything is registered.
      return;
    }
    std::u16string name;
    // Subkeys go first, because the registry does not delete a key that still has some. The index
    // stays 0, since each deletion moves the next subkey to the front.
    while (platform::RegEnumKeyEx(key, 0, &name) == platform::ERROR_SUCCESS) {
      (void)platform::RegDeleteKey(key, name);
    }
    key = platform::RegKey();
    (void)platform::RegDeleteKey(platform::HKEY_LOCAL_MACHINE, kStudio);
  }

  test::EngineHost host_;
};

// Empty tools means that no kit was found. The registered path is cut at "\Servicing", whatever
// follows: E:\Kit\Servicing\x gives E:\Kit, while \Servicing alone leaves nothing and so gives no
// kit.
TEST_F(RecoveryCdTest, TheKitIsTheDefaultFolderElseTheRegisteredOne) {
  struct Case {
    const char* what;
    bool default_folder;
    std::u16string type, subkey, servicing;
    std::u16string tools;
  } cases[] = {
      {"default folder; the registry is not read", true, u"AIK", u"1.0", u"E:\\Kit\\Servicing\\x",
       std::u16string(kDefaultTools)},
      {"registered elsewhere", false, u"AIK", u"1.0", u"E:\\Kit\\Servicing\\x", u"E:\\Kit"},
      {"another kind of kit", false, u"ADK", u"1.0", u"E:\\Kit\\Servicing", u""},
      {"no subkey", false, u"AIK", u"", u"", u""},
      {"no \\Servicing in the path", false, u"AIK", u"1.0", u"E:\\Kit\\Tools", u""},
      {"nothing before \\Servicing", false, u"AIK", u"1.0", u"\\Servicing", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one host, so both places where a kit can be found are emptied before each.
    // With the error code, remove_all does not throw.
    Unregister();
    std::error_code ec;
    fs::remove_all(Linux(u"C:\\Program Files"), ec);
    if (c.default_folder) fs::create_directories(Linux(kDefaultTools));
    Register(c.type, c.subkey, c.servicing);
    EXPECT_EQ(platform::ToUtf8(FindAikTools()), platform::ToUtf8(c.tools));
  }
  // The last case left no default folder, so without the registration there is no kit at all. The
  // destination is set to keep -1 out of the picture.
  Unregister();
  SetDestination(u"D:");
  EXPECT_EQ(MakeISO(), -2);
}

TEST_F(RecoveryCdTest, WithoutADestinationNothingIsTouched) {
  // The kit folder exists, so -1 can only come from the destination: first no value, then an empty
  // one, then one with a quote in it.
  fs::create_directories(Linux(kDefaultTools));
  EXPECT_EQ(MakeISO(), -1);
  SetDestination(u"");
  EXPECT_EQ(MakeISO(), -1);
  // A destination that would end its own quotes in the kit's command lines.
  SetDestination(u"D:\\a\" /other \"b");
  EXPECT_EQ(MakeISO(), -1);
  for (const std::u16string& line : host_.LogLines()) {
    EXPECT_EQ(line.find(u"CreateProc"), std::u16string::npos) << platform::ToUtf8(line);
  }
}

TEST_F(RecoveryCdTest, LeftoversGoFirstAndNoCdIsMinusThree) {
  fs::create_directories(Linux(kDefaultTools));  // a kit folder without its programs
  SetDestination(u"D:");
  const std::string work = Linux(u"D:\\QVNImageBackup\\Catalog");
  fs::create_directories(work + "/QVNPE_x86/ISO/sources");
  test::WriteFileBytes(work + "/QVNPE_x86/ISO/sources/boot.wim", "old");
  test::WriteFileBytes(work + "/QVNPE_x86.iso", "old");
  // Destination and kit folder are both in place, so neither -1 nor -2 applies; what is lacking is
  // a finished image.
  EXPECT_EQ(MakeISO(), -3);
  EXPECT_FALSE(fs::exists(work + "/QVNPE_x86.iso"));
  EXPECT_FALSE(fs::exists(work + "/QVNPE_x86"));
  EXPECT_TRUE(fs::exists(work)) << "the Catalog folder stays";
}

TEST_F(RecoveryCdTest, DeleteFolderTreeDeletesLinksNotWhatTheyName) {
  const std::string outside = Linux(u"E:\\keep");
  fs::create_directories(outside);
  test::WriteFileBytes(outside + "/precious.txt", "x");
  const std::string tree = Linux(u"E:\\tree");
  fs::create_directories(tree + "/a/b");
  test::WriteFileBytes(tree + "/a/b/f.txt", "f");
  test::WriteFileBytes(tree + "/g.txt", "g");
  // A walk that followed this link would go on into E:\keep and delete precious.txt.
  fs::create_directory_symlink(outside, tree + "/a/link");
  fs::create_symlink(outside + "/precious.txt", tree + "/file-link");
  EXPECT_EQ(DeleteFolderTree(u"E:\\tree"), 1);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside + "/precious.txt"));
  // A folder that cannot be listed is only removed: fine when it is empty.
  fs::create_directories(Linux(u"E:\\empty"));
  EXPECT_EQ(DeleteFolderTree(u"E:\\empty"), 1);
  EXPECT_FALSE(fs::exists(Linux(u"E:\\empty")));
  // A folder that does not exist counts as deleted, so the result is 1 here too.
  EXPECT_EQ(DeleteFolderTree(u"E:\\no-such-folder"), 1);
}

}  // namespace
}  // namespace qvn
