// The recovery hand-off record: its bytes, the file the desktop client
// leaves on the first fixed drive that takes it, and what the recovery
// client accepts of such files.
#include "client/core/recovery_handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

uint32_t Load32(const HandoffBytes& b, size_t at) { return platform::LoadLittleEndian32(&b[at]); }
// Stops at the first zero or after the given number of units, so a field without a terminator is
// not read past its end. What follows the zero is not checked here; AllZero does that where it
// matters.
std::u16string TextAt(const HandoffBytes& b, size_t at, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = platform::LoadLittleEndian16(&b[at + 2 * i]);
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}
// The range is half open: b[to] is not looked at, so the offset of the next field can be passed as
// the end.
bool AllZero(const HandoffBytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A record for a store on a local volume, rows 0 and 2 checked of three.
RecoveryHandoff LocalRecord() {
  // Time is left unset, because WriteHandoffFile fills it in. Row 1 gets no image name but still
  // counts in row_count.
  RecoveryHandoff r;
  r.store_extent = {3, {0xAA, 0xBB, 0xCC, 0xDD}, 0x100000, 0x7FFFF000};
  r.row_count = 3;
  SetHandoffText(r.recovery_point_path,
                 u"E:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2026-12-01 010203");
  SetHandoffText(r.image_names[0], u"C.qvn");
  SetHandoffText(r.image_names[2], u"D.qvn");
  return r;
}

// The offsets follow from the field sizes: 512 units from 4 reach 1028, 128 units reach 1284, and
// 256 password bytes reach 1540. The extent starts at 1544 after 4 zero bytes. The path runs from
// 1572 to 2596, followed by 26 name slots of 128 bytes up to 5924. Moving a field breaks reading
// of records written with the old layout.
TEST(HandoffRecordTest, FieldsLieWhereBothProgramsReadThem) {
  RecoveryHandoff local = LocalRecord();
  // Four different bytes, so a swapped byte order would show.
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
  // A name's slot follows from its row number, not from the count of checked rows: row 2 lies at
  // 2596 + 2 * 128.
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
  // Compares the encoded bytes instead of the structs, so a field that decoding dropped would show
  // as a difference here.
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
  // The slot has 64 units and the last is kept for the zero, so 63 of the 70 characters remain.
  SetHandoffText(r.image_names[5], std::u16string(70, u'n'));
  EXPECT_EQ(HandoffText(r.image_names[5]), std::u16string(63, u'n'));
  EXPECT_EQ(r.image_names[5][63], u'\0');
  SetHandoffText(r.recovery_point_path, std::u16string(600, u'p'));
  EXPECT_EQ(HandoffText(r.recovery_point_path).size(), 511u);
  SetHandoffText(r.recovery_point_path, u"E:\\x");  // a shorter text clears the rest
  // The new text has 4 units, 8 bytes, so its terminator starts here. The rest of the field must
  // hold nothing of the 511 characters set before.
  EXPECT_EQ(EncodeHandoff(r)[1572 + 8], 0);
  EXPECT_TRUE(AllZero(EncodeHandoff(r), 1572 + 8, 2596));
}

class HandoffFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The removable drive sits between D: and F:, so a search that reaches F: must have passed
    // over it.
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
  // The return value is the letter of the drive that took the file, or 0 when none did.
  ASSERT_EQ(WriteHandoffFile(LocalRecord()), u'C');
  const std::string c = Linux(u'C');
  ASSERT_EQ(fs::file_size(c), kHandoffSize);
  EXPECT_EQ(platform::GetFileAttributes(u"C:\\QVNDR.inf"),
            platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM);
  const std::string written = test::ReadFileBytes(c);
  EXPECT_EQ(platform::LoadLittleEndian32(reinterpret_cast<const uint8_t*>(written.data())),
            1767000000u)
      << "Time is taken when the file is written";
  // The search ends at the first success, so no second copy is left on D:.
  EXPECT_FALSE(fs::exists(Linux(u'D')));

  // C: refuses the file, D: takes only part of it (deleted again), E: is
  // removable: F: gets it, and the earlier file on C: stays.
  {
    // The faults are confined to this block; the checks after it look at the files through Linux
    // paths.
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

// The file carries the share's password: root's alone, and never a file of
// another account written through. A volume of an attached image is passed
// over: what is written there is gone when the image is detached.
TEST_F(HandoffFileTest, TheFileIsRootsAloneAndNeverOnAnAttachedImage) {
  const std::string c = Linux(u'C');
  test::WriteFileBytes(c, "someone else's");
  ASSERT_EQ(::chown(c.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(c.c_str(), 0666), 0);
  ASSERT_EQ(WriteHandoffFile(LocalRecord()), u'C');
  struct stat st {};
  ASSERT_EQ(::stat(c.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(c), kHandoffSize);

  fs::remove(c);
  std::optional<platform::DriveEntry> drive = platform::FindDrive(u'C');
  ASSERT_TRUE(drive);
  drive->mount = std::string(platform::kAttachedMount);
  ASSERT_TRUE(platform::SetDrive(*drive));
  EXPECT_EQ(WriteHandoffFile(LocalRecord()), u'D');
  EXPECT_FALSE(fs::exists(c));
}

class HandoffReaderTest : public HandoffFileTest {
 protected:
  // A record file dated |time| naming |image| on drive |letter|'s root, root's
  // and 0600 unless told otherwise.
  void Put(char16_t letter, uint32_t time, const char16_t* image, size_t extra = 0, uid_t owner = 0,
           mode_t mode = 0600) {
    RecoveryHandoff r = LocalRecord();
    r.time = time;
    SetHandoffText(r.image_names[0], image);
    const HandoffBytes bytes = EncodeHandoff(r);
    std::string file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (extra == static_cast<size_t>(-1)) {
      file.pop_back();
    } else {
      file.append(extra, '\x7F');
    }
    test::WriteFileBytes(Linux(letter), file);
    ASSERT_EQ(::chown(Linux(letter).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(Linux(letter).c_str(), mode), 0);
  }
  std::u16string Winner(int64_t now) {
    const std::optional<RecoveryHandoff> found = ReadHandoffFiles(now);
    return found ? HandoffText(found->image_names[0]) : u"none";
  }

  static constexpr int64_t kNow = 1767000000;
  static constexpr size_t kShort = static_cast<size_t>(-1);
};

TEST_F(HandoffReaderTest, TheNewestWholeRecordWinsAndEveryFileReadWholeGoes) {
  const struct {
    const char* what;
    uint32_t c_time, d_time;
    size_t d_extra;
    const char16_t* winner;
    bool c_stays, d_stays;
  } cases[] = {
      {"the greater time wins", kNow - 100, kNow - 50, 0, u"D.qvn", false, false},
      {"equal times: the earlier letter", kNow - 50, kNow - 50, 0, u"C.qvn", false, false},
      {"a longer file counts", kNow - 100, kNow - 50, 10, u"D.qvn", false, false},
      {"a shorter one is ignored and stays", kNow - 100, kNow - 50, kShort, u"C.qvn", false, true},
      {"Time 0 never wins", 0, 0, 0, u"none", false, false},
      {"an old record still counts", kNow - 900000, 0, 0, u"C.qvn", false, false},
      {"90000 s ahead takes part", kNow + 90000, kNow, 0, u"C.qvn", false, false},
      {"more than 90000 s ahead takes none", kNow + 90001, kNow, 0, u"D.qvn", false, false},
      {"the top of the 32 bits", 0xFFFFFFFFu, kNow, 0, u"D.qvn", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(u'C', c.c_time, u"C.qvn");
    Put(u'D', c.d_time, u"D.qvn", c.d_extra);
    test::WriteFileBytes(Linux(u'E'), std::string(kHandoffSize, '\x7F'));  // not a fixed drive
    EXPECT_EQ(platform::ToUtf8(Winner(kNow)), platform::ToUtf8(c.winner));
    EXPECT_EQ(fs::exists(Linux(u'C')), c.c_stays);
    EXPECT_EQ(fs::exists(Linux(u'D')), c.d_stays);
    EXPECT_TRUE(fs::exists(Linux(u'E')));
    fs::remove(Linux(u'D'));
  }
  EXPECT_EQ(Winner(kNow), u"none");
}

// Any account may write a drive's root: a record of another owner, or one
// others may write, is left where it is and never used.
TEST_F(HandoffReaderTest, OnlyAFileAnAdministratorWroteIsTaken) {
  Put(u'C', kNow, u"forged", 0, 65534, 0600);
  Put(u'D', kNow, u"open to all", 0, 0, 0666);
  Put(u'F', kNow - 10, u"D.qvn", 0, 0, 0644);
  EXPECT_EQ(Winner(kNow), u"D.qvn");
  EXPECT_TRUE(fs::exists(Linux(u'C')));
  EXPECT_TRUE(fs::exists(Linux(u'D')));
  EXPECT_FALSE(fs::exists(Linux(u'F')));
}

TEST(HandoffFreshTest, ARecordIsFreshForLessThan90000Seconds) {
  RecoveryHandoff r;
  r.time = 2000000000;
  EXPECT_FALSE(IsHandoffFresh(r, 2000090000));
  EXPECT_TRUE(IsHandoffFresh(r, 2000089999));
  // In 64 bits: a 32-bit sum of a time past 2106 - 90000 would wrap to the past.
  r.time = 0xFFFFFFF0u;
  EXPECT_TRUE(IsHandoffFresh(r, 0xFFFFFFF0LL));
  EXPECT_FALSE(IsHandoffFresh(r, 0xFFFFFFF0LL + 90000));
}

}  // namespace
}  // namespace qvn
