// The recovery client's start: which record it keeps, and how it finds the
// store again under Windows PE's letters: the share connected as Z: with the
// deciphered password (cleared afterwards), or the store volume found by
// its first extent among fixed, removable and CD-ROM drives; nothing looked
// for with a record that is no longer fresh.
#include "recovery/core/recovery_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cipher/des_cipher.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using platform::ToUtf8;

constexpr int64_t kNow = 1767000000;
constexpr char16_t kPoint[] = u"E:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2026-12-29 091500";
constexpr char16_t kPointRest[] = u":\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2026-12-29 091500";

class RecoveryStartTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockForTest(&clock_); }
  void TearDown() override { platform::SetClockForTest(nullptr); }

  // A volume drive |letter| of |type| over a backing file, with disk number
  // and offset as its extent gives them.
  void AddVolume(char16_t letter, platform::DriveType type, uint32_t disk, int64_t offset) {
    const std::string name(1, static_cast<char>(letter));
    const std::string raw = host_.root() + "/" + name + ".raw";
    fs::resize_file((test::WriteFileBytes(raw, ""), raw), 8 << 20);
    platform::DriveEntry d;
    d.letter = letter;
    d.type = type;
    d.raw = raw;
    d.offset = offset;
    d.length = (8 << 20) - offset;
    d.disk_number = disk;
    d.folder = host_.root() + "/drives/" + name;
    fs::create_directories(d.folder);
    ASSERT_TRUE(platform::SetDrive(d));
  }

  // The desktop client's record for the store on E: (disk 1 at 1 MiB).
  static RecoveryHandoff LocalRecord() {
    RecoveryHandoff r;
    r.store_extent = {1, {}, 1 << 20, (8 << 20) - (1 << 20)};
    r.row_count = 1;
    SetHandoffText(r.recovery_point_path, kPoint);
    SetHandoffText(r.image_names[0], u"C.qvn");
    return r;
  }

  void Write(const RecoveryHandoff& record, int64_t age) {
    clock_.Set(kNow - age);
    ASSERT_NE(WriteHandoffFile(record), 0);
    clock_.Set(kNow);
  }

  platform::FakeClock clock_{kNow};
  test::TempHost host_;  // C: and D: plain folders
};

TEST_F(RecoveryStartTest, NoRecordGivesAnEmptyPath) {
  const RecoveryStart start = PrepareRecovery();
  EXPECT_FALSE(start.found);
  EXPECT_TRUE(start.path.empty());
  EXPECT_EQ(start.handoff.row_count, 0u);
}

// Windows PE letters the store volume otherwise: the extent finds it, on a
// fixed, removable or CD-ROM drive; a store that is not there keeps the
// recorded letter; a record 90000 seconds old is not looked for.
TEST_F(RecoveryStartTest, TheStoreVolumeIsFoundByItsFirstExtent) {
  const struct {
    const char* what;
    platform::DriveType type;
    uint32_t disk;
    int64_t age;
    char16_t letter;
  } cases[] = {
      {"moved to a fixed drive", platform::DriveType::kFixed, 1, 0, u'G'},
      {"on a removable drive", platform::DriveType::kRemovable, 1, 100, u'G'},
      {"on a CD-ROM drive", platform::DriveType::kCdrom, 1, 89999, u'G'},
      {"another disk", platform::DriveType::kFixed, 2, 0, u'E'},
      {"a remote drive is no volume", platform::DriveType::kRemote, 1, 0, u'E'},
      {"90000 seconds old", platform::DriveType::kFixed, 1, 90000, u'E'},
  };
  AddVolume(u'F', platform::DriveType::kFixed, 1, 2 << 20);  // same disk, another offset
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddVolume(u'G', c.type, c.disk, 1 << 20);
    Write(LocalRecord(), c.age);
    const RecoveryStart start = PrepareRecovery();
    EXPECT_TRUE(start.found);
    EXPECT_EQ(start.fresh, c.age < 90000);
    EXPECT_EQ(ToUtf8(start.path), ToUtf8(c.letter + std::u16string(kPointRest)));
    EXPECT_EQ(HandoffText(start.handoff.image_names[0]), u"C.qvn");
    EXPECT_FALSE(fs::exists(host_.LinuxPath(u"C:\\QVNDR.inf"))) << "read once";
  }
}

TEST_F(RecoveryStartTest, ARemoteStoreIsConnectedAsZWithTheDecipheredPassword) {
  const struct {
    const char* what;
    std::u16string password;
  } cases[] = {{"a password", u"S3cret pw"}, {"an empty password", u""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = host_.root() + "/share";
    fs::create_directories(folder + "/QVNImageBackup");
    ASSERT_TRUE(platform::AddShare(u"\\\\FILER\\Store", folder, u"backup", c.password));
    RecoveryHandoff r;
    SetHandoffText(r.destination, u"\\\\FILER\\Store");
    SetHandoffText(r.remote_username, u"backup");
    for (size_t i = 0; i < c.password.size(); ++i) {
      platform::StoreLittleEndian16(&r.remote_password[2 * i], c.password[i]);
    }
    EncipherPassword(r.remote_password);
    SetHandoffText(r.recovery_point_path, kPoint);
    Write(r, 10);

    const RecoveryStart start = PrepareRecovery();
    EXPECT_EQ(ToUtf8(start.path), ToUtf8(u'Z' + std::u16string(kPointRest)));
    const auto connections = platform::ListConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].local_name, u"Z:");
    EXPECT_EQ(connections[0].user, u"backup");
    EXPECT_TRUE(fs::exists(host_.LinuxPath(u"Z:\\QVNImageBackup")));
    EXPECT_TRUE(std::all_of(start.handoff.remote_password.begin(),
                            start.handoff.remote_password.end(), [](uint8_t b) { return b == 0; }))
        << "the deciphered password does not stay";
    ASSERT_EQ(platform::WNetCancelConnection2(u"Z:", 0, true), platform::NO_ERROR);
  }
}

TEST_F(RecoveryStartTest, AStaleRemoteRecordConnectsNothingButKeepsItsPath) {
  RecoveryHandoff r;
  SetHandoffText(r.destination, u"\\\\FILER\\Store");
  SetHandoffText(r.recovery_point_path, kPoint);
  r.remote_password[0] = 0x55;
  Write(r, 90000);
  const RecoveryStart start = PrepareRecovery();
  EXPECT_TRUE(start.found);
  EXPECT_FALSE(start.fresh);
  EXPECT_EQ(ToUtf8(start.path), ToUtf8(kPoint));
  EXPECT_TRUE(platform::ListConnections().empty());
  EXPECT_EQ(start.handoff.remote_password[0], 0x55);
}

}  // namespace
}  // namespace qvn
