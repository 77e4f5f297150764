// The recovery hand-off record: its bytes, the file the desktop client
// leaves on the first fixed drive that takes it, and what the recovery
// client accepts of such files.
#include "client/core/recovery_handoff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

uint32_t Load32(const HandoffBytes& b, size_t at) { return platform::LoadLittleEndian32(&b[at]); }
std::u16string TextAt(const HandoffBytes& b, size_t at, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = platform::LoadLittleEndian16(&b[at + 2 * i]);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}
bool AllZero(const HandoffBytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A record for a store on a local volume, rows 0 and 2 checked of three.
RecoveryHandoff LocalRecord() {
  RecoveryHandoff r;
  r.store_extent = {3, {0xAA, 0xBB, 0xCC, 0xDD}, 0x100000, 0x7FFFF000};
  r.row_count = 3;
  SetHandoffText(r.recovery_point_path,
                 u"E:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2026-12-01 010203");
  SetHandoffText(r.image_names[0], u"C.qvn");
  SetHandoffText(r.image_names[2], u"D.qvn");
  return r;
}

TEST(HandoffRecordTest, FieldsLieWhereBothProgramsReadThem) {
  RecoveryHandoff local = LocalRecord();
  local.time = 0x01020304;
  const HandoffBytes b = EncodeHandoff(local);
  EXPECT_EQ(Load32(b, 0), 0x01020304u);
  EXPECT_TRUE(AllZero(b, 4, 1540)) << "a local store fills no share fields";
  EXPECT_EQ(Load32(b, 1544), 3u);
  EXPECT_EQ(b[1548], 0xAA);
  EXPECT_EQ(b[1551], 0xDD);
  EXPECT_EQ(platform::LoadLittleEndian64(&b[1552]), 0x100000u);
  EXPECT_EQ(platform::LoadLittleEndian64(&b[1560]), 0x7FFFF000u);
  EXPECT_EQ(Load32(b, 1568), 3u);
  EXPECT_EQ(TextAt(b, 1572, 512), HandoffText(local.recovery_point_path));
  EXPECT_EQ(TextAt(b, 2596, 64), u"C.qvn");
  EXPECT_TRUE(AllZero(b, 2596 + 128, 2596 + 256)) << "an unchecked row leaves its slot zero";
  EXPECT_EQ(TextAt(b, 2596 + 256, 64), u"D.qvn");
  EXPECT_TRUE(AllZero(b, 1540, 1544));
  EXPECT_TRUE(AllZero(b, 5924, 5928));

  RecoveryHandoff remote;
  SetHandoffText(remote.destination, u"\\\\server\\store");
  SetHandoffText(remote.remote_username, u"backup");
  remote.remote_password.fill(0x5A);
  SetHandoffText(remote.recovery_point_path, u"Z:\\QVNImageBackup\\RecoveryPoint\\PC\\x");
  const HandoffBytes r = EncodeHandoff(remote);
  EXPECT_EQ(TextAt(r, 4, 512), u"\\\\server\\store");
  EXPECT_EQ(TextAt(r, 1028, 128), u"backup");
  EXPECT_EQ(r[1284], 0x5A);
  EXPECT_EQ(r[1539], 0x5A);
  EXPECT_TRUE(AllZero(r, 1544, 1568)) << "a remote store fills no extent";

  // And back, every field.
  const RecoveryHandoff back = DecodeHandoff(b);
  EXPECT_EQ(EncodeHandoff(back), b);
  EXPECT_EQ(EncodeHandoff(DecodeHandoff(r)), r);
}

// The reader walks RowCount slots of 26: a crafted count must not take it past them.
TEST(HandoffRecordTest, ACraftedRowCountIsClampedToTheSlots) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {3, 3}, {26, 26}, {27, 26}, {0x80000000u, 26}, {0xFFFFFFFFu, 26}};
  for (const auto& [stored, read] : cases) {
    SCOPED_TRACE(stored);
    HandoffBytes b = EncodeHandoff(LocalRecord());
    platform::StoreLittleEndian32(&b[1568], stored);
    const RecoveryHandoff r = DecodeHandoff(b);
    EXPECT_EQ(r.row_count, read);
    EXPECT_EQ(HandoffText(r.image_names[2]), u"D.qvn");  // the rest reads as stored
  }
}

TEST(HandoffRecordTest, TextsAreCutToTheirFieldWithATerminator) {
  RecoveryHandoff r;
  SetHandoffText(r.image_names[5], std::u16string(70, u'n'));
  EXPECT_EQ(HandoffText(r.image_names[5]), std::u16string(63, u'n'));
  EXPECT_EQ(r.image_names[5][63], u'\0');
  SetHandoffText(r.recovery_point_path, std::u16string(600, u'p'));
  EXPECT_EQ(HandoffText(r.recovery_point_path).size(), 511u);
  SetHandoffText(r.recovery_point_path, u"E:\\x");  // a shorter text clears the rest
  EXPECT_EQ(EncodeHandoff(r)[1572 + 8], 0);
  EXPECT_TRUE(AllZero(EncodeHandoff(r), 1572 + 8, 2596));
}

class HandoffFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.AddFolderDrive(u'E', platform::DriveType::kRemovable);
    host_.AddFolderDrive(u'F');
    platform::SetClockForTest(&clock_);
  }
  std::string Linux(char16_t letter) const {
    return host_.LinuxPath(std::u16string(1, letter) + u":\\QVNDR.inf");
  }

  platform::FakeClock clock_{1767000000};
  qvn::test::TempHost host_;
};

TEST_F(HandoffFileTest, TheFirstFixedDriveThatTakesTheWholeRecordGetsIt) {
  ASSERT_EQ(WriteHandoffFile(LocalRecord()), u'C');
  const std::string c = Linux(u'C');
  ASSERT_EQ(fs::file_size(c), kHandoffSize);
  EXPECT_EQ(platform::GetFileAttributes(u"C:\\QVNDR.inf"),
            platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM);
  const std::string written = test::ReadFileBytes(c);
  EXPECT_EQ(platform::LoadLittleEndian32(reinterpret_cast<const uint8_t*>(written.data())),
            1767000000u)
      << "Time is taken when the file is written";
  EXPECT_FALSE(fs::exists(Linux(u'D')));

  // C: refuses the file, D: takes only part of it (deleted again), E: is
  // removable: F: gets it, and the earlier file on C: stays.
  {
    platform::ScopedFault create(platform::FaultCall::kCreateFile, u"C:\\QVNDR.inf",
                                 platform::ERROR_ACCESS_DENIED);
    platform::ScopedFault write(platform::FaultCall::kWriteFile, u"D:\\QVNDR.inf",
                                platform::ERROR_DISK_FULL);
    EXPECT_EQ(WriteHandoffFile(LocalRecord()), u'F');
  }
  EXPECT_TRUE(fs::exists(c));
  EXPECT_FALSE(fs::exists(Linux(u'D')));
  EXPECT_FALSE(fs::exists(Linux(u'E')));
  EXPECT_TRUE(fs::exists(Linux(u'F')));

  {
    platform::ScopedFault none(platform::FaultCall::kCreateFile, u"?:\\QVNDR.inf",
                               platform::ERROR_ACCESS_DENIED, 100);
    EXPECT_EQ(WriteHandoffFile(LocalRecord()), 0);
  }
}

TEST_F(HandoffFileTest, TheReaderKeepsTheNewestWholeRecordAndDeletesWhatItAccepted) {
  ASSERT_EQ(WriteHandoffFile(LocalRecord()), u'C');
  clock_.Advance(100);
  RecoveryHandoff newer = LocalRecord();
  SetHandoffText(newer.image_names[0], u"X.qvn");
  {
    platform::ScopedFault create(platform::FaultCall::kCreateFile, u"C:\\QVNDR.inf",
                                 platform::ERROR_ACCESS_DENIED);
    ASSERT_EQ(WriteHandoffFile(newer), u'D');
  }
  test::WriteFileBytes(Linux(u'F'), std::string(kHandoffSize + 1, '\x7F'));  // not a record
  test::WriteFileBytes(Linux(u'E'), std::string(kHandoffSize, '\x7F'));      // not a fixed drive

  const std::optional<RecoveryHandoff> found = ReadHandoffFiles();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->time, 1767000100u);
  EXPECT_EQ(HandoffText(found->image_names[0]), u"X.qvn");
  EXPECT_FALSE(fs::exists(Linux(u'C')));
  EXPECT_FALSE(fs::exists(Linux(u'D')));
  EXPECT_TRUE(fs::exists(Linux(u'F')));
  EXPECT_TRUE(fs::exists(Linux(u'E')));
  EXPECT_FALSE(ReadHandoffFiles());
}

}  // namespace
}  // namespace qvn
