// The Windows PE profile of a host: the volumes under the PE's letters, X:
// with the CD's programs beside the stand-ins, a CD-ROM drive, no share
// connection and a registry of its own; and Windows again after it, with
// what the PE wrote on the volumes.
#include "platform/windows_pe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets up one example of whatever a switch to the PE should move, hide or drop, so the tests can
// check it before and after.
class WindowsPeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.AddFolderDrive(u'E', DriveType::kRemovable);
    host_.AddFolderDrive(u'F', DriveType::kCdrom);
    const std::string programs = host_.root() + "/programs";
    // Stored without an extension, yet looked up below as QVNDRClient.exe, so the lookup has to
    // bridge the two names.
    qvn::test::WriteFileBytes(programs + "/QVNDRClient", "the recovery client");
    qvn::test::WriteFileBytes(programs + "/startnet.cmd", "wpeinit\r\nQVNDRClient.exe\r\n");
    qvn::test::WriteFileBytes(host_.root() + "/system32/wpeutil", "a stand-in");
    // Marks the volume itself: drives C: and D: are both fixed, so the drive type cannot tell
    // which one a letter now means.
    qvn::test::WriteFileBytes(host_.LinuxPath(u"C:\\on-c.txt"), "C");
    RegKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Quorvane", KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    fs::create_directories(host_.root() + "/share");
    ASSERT_TRUE(AddShare(u"\\\\FILER\\Store", host_.root() + "/share", u"", u""));
    NetResource share;
    // Connected here so that a test can see the connection end on entering the PE.
    share.local_name = u"Z:";
    share.remote_name = u"\\\\FILER\\Store";
    ASSERT_EQ(WNetAddConnection2(share, u"", u"", 0), NO_ERROR);
  }

  static bool SettingsKeyExists() {
    RegKey key;
    // Opening, unlike creating, never adds the key, so the check cannot change what it tests.
    return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Quorvane", KEY_READ, &key) == ERROR_SUCCESS;
  }
  static uint32_t Type(char16_t letter) {
    // The type is asked of a root path such as "D:\"; a letter with no volume gives
    // DRIVE_NO_ROOT_DIR.
    return GetDriveType(std::u16string{letter, u':', u'\\'});
  }

  qvn::test::TempHost host_;  // C: and D: fixed folders
};

TEST_F(WindowsPeTest, ThePeSeesTheVolumesUnderItsOwnLetters) {
  std::string error;
  ASSERT_TRUE(EnterWindowsPe({}, &error)) << error;
  EXPECT_TRUE(InWindowsPe());
  // C: D: E: move to D: E: F:; the CD takes G:; X: is the PE's own.
  EXPECT_EQ(Type(u'C'), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(Type(u'D'), DRIVE_FIXED);
  EXPECT_EQ(Type(u'F'), DRIVE_REMOVABLE);
  EXPECT_EQ(Type(u'G'), DRIVE_CDROM);
  EXPECT_EQ(Type(u'X'), DRIVE_FIXED);
  EXPECT_EQ(Type(u'Z'), DRIVE_NO_ROOT_DIR) << "a restart ends the share connection";
  EXPECT_TRUE(ListConnections().empty());
  // The old C: is found under D:, with its content intact.
  EXPECT_EQ(qvn::test::ReadFileBytes(host_.LinuxPath(u"D:\\on-c.txt")), "C");
  EXPECT_EQ(GetSystemDirectory(), u"X:\\Windows\\System32");
  EXPECT_EQ(GetProgramFolder(), u"X:\\Windows\\System32");
  EXPECT_EQ(GetTempPath(), u"X:\\Windows\\Temp\\");
  EXPECT_NE(GetFileAttributes(u"X:\\Windows\\System32\\QVNDRClient.exe"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributes(u"X:\\Windows\\System32\\startnet.cmd"), INVALID_FILE_ATTRIBUTES);
  // This file came from the host's system32 folder and the two above from the programs folder; in
  // the PE all three appear in one folder.
  EXPECT_NE(GetFileAttributes(u"X:\\Windows\\System32\\wpeutil"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(SettingsKeyExists()) << "the PE has a registry of its own";
  // Entering twice is refused, and the refusal must not disturb the running PE, which the steps
  // below go on using.
  EXPECT_FALSE(EnterWindowsPe({}, &error));

  // Written in the PE, on the computer's system volume, now D:.
  qvn::test::WriteFileBytes(host_.LinuxPath(u"D:\\from-pe.txt"), "PE");
  ASSERT_TRUE(LeaveWindowsPe(&error)) << error;
  EXPECT_FALSE(InWindowsPe());
  EXPECT_EQ(Type(u'C'), DRIVE_FIXED);
  EXPECT_EQ(Type(u'E'), DRIVE_REMOVABLE);
  EXPECT_EQ(Type(u'F'), DRIVE_CDROM);
  EXPECT_EQ(Type(u'G'), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(Type(u'X'), DRIVE_NO_ROOT_DIR);
  // The volume has its old letter back, so the file written as D:\from-pe.txt is now found on C:.
  EXPECT_EQ(qvn::test::ReadFileBytes(host_.LinuxPath(u"C:\\from-pe.txt")), "PE");
  EXPECT_EQ(GetSystemDirectory(), u"C:\\WINDOWS\\system32");
  // The key was hidden, not deleted, while the PE ran.
  EXPECT_TRUE(SettingsKeyExists());
  EXPECT_FALSE(fs::exists(WindowsPeFolder()));
  EXPECT_FALSE(LeaveWindowsPe(&error));
}

TEST_F(WindowsPeTest, LettersCanBeChosenButNeverXOrZ) {
  std::string error;
  // A refused choice must leave the host in Windows; otherwise the valid entry below would fail as
  // a second one.
  EXPECT_FALSE(EnterWindowsPe({.letters = {{u'C', u'X'}}, .cd_image = {}}, &error));
  EXPECT_FALSE(EnterWindowsPe({.letters = {{u'C', u'Z'}}, .cd_image = {}}, &error));
  EXPECT_FALSE(InWindowsPe());
  // D: moves to C: while C: moves to M:, so the letters must be applied as one mapping; moved one
  // by one, D: would land on a letter still in use.
  ASSERT_TRUE(EnterWindowsPe(
      {.letters = {{u'D', u'C'}, {u'C', u'M'}}, .cd_letter = u'R', .cd_image = {}}, &error))
      << error;
  EXPECT_EQ(qvn::test::ReadFileBytes(host_.LinuxPath(u"M:\\on-c.txt")), "C");
  EXPECT_EQ(Type(u'C'), DRIVE_FIXED);
  // E: was given no letter. C: is taken by the old D:, which leaves D: as the first free one.
  EXPECT_EQ(Type(u'D'), DRIVE_REMOVABLE) << "E: takes the first free letter";
  EXPECT_EQ(Type(u'R'), DRIVE_CDROM);
  ASSERT_TRUE(LeaveWindowsPe(&error)) << error;
  // Leaving restores the letters from before the PE, whatever mapping was chosen.
  EXPECT_EQ(qvn::test::ReadFileBytes(host_.LinuxPath(u"C:\\on-c.txt")), "C");
}

}  // namespace
}  // namespace platform
