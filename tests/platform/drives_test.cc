// The list of drive letters and the compressed state of folders.
#include "platform/drives.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/compression.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/volumes.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

// Bit 0 stands for A, so C gives 1 << 2 = 4 and D gives 8. The letter must be a capital from A to
// Z: a lower-case 'a' would ask for a shift by 32, which is undefined for a 32-bit value.
constexpr uint32_t Bit(char16_t letter) { return uint32_t{1} << (letter - u'A'); }

TEST(LogicalDrivesTest, EveryLetterOfTheDriveTable) {
  qvn::test::TempHost host;  // C: and D:
  EXPECT_EQ(GetLogicalDrives(), Bit(u'C') | Bit(u'D'));
  host.AddFolderDrive(u'E', DriveType::kRemovable, u"FAT32");
  host.AddFolderDrive(u'Z', DriveType::kRemote);
  // F is in the table but has no root folder, so its bit is missing from the mask expected next,
  // while the removable E and the remote Z both count.
  host.AddFolderDrive(u'F', DriveType::kNoRootDir);
  EXPECT_EQ(GetLogicalDrives(), Bit(u'C') | Bit(u'D') | Bit(u'E') | Bit(u'Z'));
  // "*" backs up the letters C to Z whose root is a fixed drive.
  std::u16string fixed;
  for (char16_t c = u'C'; c <= u'Z'; ++c) {
    // E is removable and Z remote, so of the letters with a bit in the mask only C and D pass this
    // test.
    if (GetDriveType(std::u16string(1, c) + u":\\") == DRIVE_FIXED) fixed.push_back(c);
  }
  EXPECT_EQ(fixed, u"CD");
  ASSERT_TRUE(RemoveDrive(u'C'));
  EXPECT_EQ(GetLogicalDrives(), Bit(u'D') | Bit(u'E') | Bit(u'Z'));
}

class CompressionTest : public ::testing::Test {
 protected:
  // Sends the format as two little-endian bytes through a folder handle and returns whether the
  // call succeeded. Callers read GetLastError() after the handle has been closed on return, so
  // closing it must leave the last error alone. A smaller in_size cuts the input short.
  static bool Compress(std::u16string_view folder, uint16_t format, uint32_t access,
                       size_t in_size = 2) {
    File f = CreateFile(folder, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(f.valid()) << GetLastError();
    const uint8_t in[2] = {static_cast<uint8_t>(format), static_cast<uint8_t>(format >> 8)};
    // Starts at 7 so that the check for 0 proves the call wrote the count, on failure as well as
    // on success.
    uint32_t returned = 7;
    const bool ok = DeviceIoControl(f, FSCTL_SET_COMPRESSION, std::span<const uint8_t>(in, in_size),
                                    {}, &returned);
    EXPECT_EQ(returned, 0u);
    return ok;
  }
  qvn::test::TempHost host_;
};

TEST_F(CompressionTest, SetsAndClearsTheCompressedAttributeOfAFolder) {
  ASSERT_TRUE(CreateDirectory(u"D:\\QVNImageBackup\\"));
  constexpr uint32_t kRw = GENERIC_READ | GENERIC_WRITE;
  ASSERT_TRUE(Compress(u"D:\\QVNImageBackup\\", COMPRESSION_FORMAT_DEFAULT, kRw));
  EXPECT_EQ(GetFileAttributes(u"D:\\QVNImageBackup"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED);
  // The hidden bit is added so that the next step can show that clearing the compression removes
  // only its own bit.
  ASSERT_TRUE(
      SetFileAttributes(u"D:\\QVNImageBackup", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED));
  ASSERT_TRUE(Compress(u"D:\\QVNImageBackup", COMPRESSION_FORMAT_NONE, kRw));
  EXPECT_EQ(GetFileAttributes(u"D:\\QVNImageBackup"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);  // other bits stay
  EXPECT_TRUE(Compress(u"D:\\QVNImageBackup", COMPRESSION_FORMAT_LZNT1, kRw));

  struct Case {
    uint16_t format;
    uint32_t access;
    size_t in_size;
    uint32_t error;
  };
  // One row each for a handle without write access, an input one byte short, and a format that is
  // not accepted.
  const Case refusals[] = {
      {COMPRESSION_FORMAT_DEFAULT, GENERIC_READ, 2, ERROR_ACCESS_DENIED},
      {COMPRESSION_FORMAT_DEFAULT, kRw, 1, ERROR_INVALID_PARAMETER},
      {3, kRw, 2, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.error);
    EXPECT_FALSE(Compress(u"D:\\QVNImageBackup", c.format, c.access, c.in_size));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(CompressionTest, AFileSystemThatCannotCompressRefuses) {
  host_.AddFolderDrive(u'F', DriveType::kFixed, u"FAT32");
  ASSERT_TRUE(CreateDirectory(u"F:\\QVNImageBackup"));
  EXPECT_FALSE(
      Compress(u"F:\\QVNImageBackup", COMPRESSION_FORMAT_DEFAULT, GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(GetFileAttributes(u"F:\\QVNImageBackup"), FILE_ATTRIBUTE_DIRECTORY);
  {
    // Only DeviceIoControl is armed, so the CreateDirectory below still works on the same drive.
    ScopedFault fault(FaultCall::kDeviceIoControl, u"D:\\*", ERROR_GEN_FAILURE);
    ASSERT_TRUE(CreateDirectory(u"D:\\QVNImageBackup"));
    EXPECT_FALSE(
        Compress(u"D:\\QVNImageBackup", COMPRESSION_FORMAT_DEFAULT, GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  }
}

}  // namespace
}  // namespace platform
