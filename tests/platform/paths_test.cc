/*
 * Checks path handling against a throwaway host: completing Windows names, translating them to
 * Linux paths and back, the current directory, machine facts and GUID text. The tests make real
 * folders through host_.LinuxPath and then drive the platform calls with Windows names. Full names
 * depend on the current directory, so a test sets it before resolving anything relative. Failures
 * are read from the last error, which persists between calls.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/host.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  qvn::test::TempHost host_;
};

TEST_F(PathsTest, FullPathNames) {
  const std::string d = host_.LinuxPath(u"D:\\");
  // SetCurrentDirectory refuses a folder that does not exist, so the folders are made first.
  std::filesystem::create_directories(d + "/QVNImageBackup/RecoveryPoint");
  ASSERT_TRUE(SetCurrentDirectory(u"D:\\QVNImageBackup\\RecoveryPoint"));
  struct Case {
    const char16_t* in;
    const char16_t* out;
  };
  const Case cases[] = {
      {u"C.qvn", u"D:\\QVNImageBackup\\RecoveryPoint\\C.qvn"},
      {u"..\\Catalog\\x.qvn", u"D:\\QVNImageBackup\\Catalog\\x.qvn"},
      {u"..\\..\\x", u"D:\\x"},
      {u"..\\..\\..\\..\\..\\etc", u"D:\\etc"},  // never above the root
      {u".\\a\\.\\b", u"D:\\QVNImageBackup\\RecoveryPoint\\a\\b"},
      {u"\\Log", u"D:\\Log"},
      {u"c:/windows/temp/", u"C:\\windows\\temp\\"},
      {u"C:x", u"C:\\x"},  // another drive: its root
      {u"D:x", u"D:\\QVNImageBackup\\RecoveryPoint\\x"},
      {u"\\\\server\\share\\..\\..\\f", u"\\\\server\\share\\f"},
      {u"\\\\.\\C:", u"\\\\.\\C:"},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\x",
       u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.in));
    EXPECT_EQ(GetFullPathName(c.in), c.out);
  }
  // Resolving names, even one on another drive such as C:x, must not move the current directory.
  EXPECT_EQ(GetCurrentDirectory(), u"D:\\QVNImageBackup\\RecoveryPoint");
}

TEST_F(PathsTest, TranslationMatchesCaseAndMappings) {
  const std::string d = host_.LinuxPath(u"D:\\");
  std::filesystem::create_directories(d + "/QVNImageBackup/Catalog");
  // An existing component found under another case; a missing tail kept as given.
  EXPECT_EQ(host_.LinuxPath(u"d:\\qvnimagebackup\\CATALOG\\New.cat"),
            d + "/QVNImageBackup/Catalog/New.cat");
  // The system folder is a mapping that wins over drive C:.
  EXPECT_EQ(host_.LinuxPath(u"C:\\WINDOWS\\system32\\net.exe"), host_.root() + "/system32/net.exe");
  // Just the system32 folder is mapped, so its parent still goes through drive C:.
  EXPECT_EQ(host_.LinuxPath(u"C:\\WINDOWS\\x"), host_.LinuxPath(u"C:\\") + "/WINDOWS/x");
  EXPECT_EQ(ToWindowsPath(host_.root() + "/system32/sc"), u"C:\\WINDOWS\\system32\\sc");
  // The reverse translation works on the text of the path; this test creates no a/b folder.
  EXPECT_EQ(ToWindowsPath(d + "/a/b"), u"D:\\a\\b");
  EXPECT_FALSE(ToWindowsPath("/nowhere").has_value());
}

TEST_F(PathsTest, TranslationErrors) {
  struct Case {
    const char16_t* path;
    uint32_t error;
  };
  const Case cases[] = {
      {u"Q:\\x", ERROR_PATH_NOT_FOUND},     // no such drive
      {u"D:\\a<b", ERROR_INVALID_NAME},     // a character Windows forbids
      {u"D:\\a\\b?", ERROR_INVALID_NAME},
      {u"\\\\server\\share\\x", ERROR_BAD_NETPATH},  // no connected share
      {u"\\\\.\\C:", ERROR_INVALID_NAME},   // a device is no file path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    // Cleared so that the code checked below comes from this case and not from the one before.
    SetLastError(0);
    EXPECT_FALSE(ToLinuxPath(c.path).has_value());
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(PathsTest, CurrentDirectory) {
  // A fresh process starts in the program folder.
  EXPECT_EQ(GetCurrentDirectory(), u"C:\\Program Files\\Quorvane");
  EXPECT_FALSE(SetCurrentDirectory(u"D:\\missing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  {
    // Remembers the directory on entry and restores it at the end of the block, which the last
    // check relies on.
    ScopedCurrentDirectory keep;
    ASSERT_TRUE(SetCurrentDirectory(u"D:\\"));
    EXPECT_EQ(GetCurrentDirectory(), u"D:\\");
    // The real directory of the process moves along, so relative Linux paths follow it too.
    EXPECT_EQ(std::filesystem::current_path().string(), host_.LinuxPath(u"D:\\"));
  }
  EXPECT_EQ(GetCurrentDirectory(), u"C:\\Program Files\\Quorvane");
}

TEST_F(PathsTest, MachineFacts) {
  EXPECT_EQ(GetModuleFileName(), u"C:\\Program Files\\Quorvane\\" + FromUtf8(ProgramName()) + u".exe");
  EXPECT_EQ(GetTempPath(), u"C:\\WINDOWS\\Temp\\");
  // The text is split at the dots: 5.1.2600 gives major 5, minor 1 and build 2600.
  ASSERT_TRUE(SetMachineFact("WindowsVersion", u"5.1.2600"));
  ASSERT_TRUE(SetMachineFact("ProductType", u"workstation"));
  const OsVersion v = GetVersionEx();
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 2600u);
  EXPECT_FALSE(v.server);
  ASSERT_TRUE(SetMachineFact("ComputerName", u"SERVER7"));
  EXPECT_EQ(GetComputerName(), u"SERVER7");
}

TEST(GuidTest, UniqueAndFormatted) {
  const Guid a = NewGuid();
  const Guid b = NewGuid();
  EXPECT_NE(GuidToString(a), GuidToString(b));
  const std::u16string s = GuidToString(a);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  ASSERT_EQ(s.size(), 38u);
  EXPECT_EQ(s[0], u'{');
  // Index 15 is the first digit of the third group: the brace, 8 digits, a hyphen, 4 digits and a
  // hyphen take 0 to 14.
  EXPECT_EQ(s[15], u'4');  // version 4
}

}  // namespace
}  // namespace platform
