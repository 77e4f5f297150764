// Flatten: a recovery point's image and its ancestors folded into one
// standalone dynamic disk, read back through the engine's reader as a base of
// its own (and by qemu-img in the image readers' test).
#include "engine/flatten.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/run_records.h"
#include "engine/shared_state.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::DatedFolder;
using test::Pattern;

constexpr int64_t kLength = 10 * 1024 * 1024;
constexpr uint32_t kBlockBytes = 2 * 1024 * 1024;

class FlattenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.AddFolderDrive(u'E');
    // Day 1: a full image (base and empty child); day 2: an increment over
    // part of block 1 (taking precedence over the base there) and block 3.
    chain_.Backup(1, METHOD_FULL,
                  {{1, Pattern(1, kBlockBytes), 0, 4096}, {2, Pattern(2, kBlockBytes), 0, 4096}});
    chain_.Backup(2, METHOD_INCREMENTAL,
                  {{1, Pattern(3, 16 * 4096), 64, 128}, {3, Pattern(4, 4 * 4096), 0, 32}});
  }
  void TearDown() override {
    CloseVHDHandle();
    platform::ResetEvent(exit_);
  }

  // The target of day |day|'s image flattened into E:\.
  std::u16string Target(int day) const { return u"E:\\\\" + DatedFolder(day) + u"\\C.vhd"; }
  std::string Linux(std::u16string_view path) const { return host_.LinuxPath(path); }

  // The volume the engine's reader shows for the standalone file |target|,
  // and the index of its chain's last entry.
  std::string ReadStandalone(std::u16string_view target, int* last) {
    platform::ScopedCurrentDirectory keep;
    const std::u16string path(target);
    EXPECT_TRUE(platform::SetCurrentDirectory(path.substr(0, path.rfind(u'\\'))));
    uint32_t mode = kChainModeRead;
    *last = CreateVHDHandle(path, &mode);
    if (*last < 0) return {};
    const std::string volume = test::ReadVolumeThroughChain(*last);
    CloseVHDHandle();
    return volume;
  }

  bool Logged(std::u16string_view text) const {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
  test::ChainFixture chain_{host_, store_, kLength};
  platform::Event exit_ = platform::OpenEvent(kExitEventName);
};

TEST_F(FlattenTest, AChainBecomesOneDiskWithoutParentOrOwnFields) {
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  const std::string target = Linux(Target(2));
  ASSERT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target + ".new"));
  EXPECT_NE(platform::GetFileAttributes(Target(2)) & platform::FILE_ATTRIBUTE_SYSTEM, 0u);

  int last = -1;
  const std::string volume = ReadStandalone(Target(2), &last);
  EXPECT_EQ(last, 0) << "a base of its own";
  EXPECT_TRUE(volume == chain_.expected(2))
      << "first difference at " << test::FirstDifference(volume, chain_.expected(2));

  const std::string bytes = test::ReadFileBytes(target);
  const std::string image = test::ReadFileBytes(chain_.Linux(2));
  ASSERT_GE(bytes.size(), kBatOffset);
  const Footer footer = ParseFooter(std::span<const uint8_t, kFooterSize>(
      reinterpret_cast<const uint8_t*>(bytes.data()), kFooterSize));
  const Footer old = ParseFooter(std::span<const uint8_t, kFooterSize>(
      reinterpret_cast<const uint8_t*>(image.data()), kFooterSize));
  EXPECT_EQ(footer.disk_type, kDiskTypeDynamic);
  EXPECT_EQ(footer.time_stamp, old.time_stamp + 1);
  EXPECT_NE(platform::GuidToString(footer.unique_id), platform::GuidToString(old.unique_id));
  EXPECT_EQ(footer.current_size, old.current_size);
  EXPECT_EQ(FooterChecksum(std::span<const uint8_t, kFooterSize>(
                reinterpret_cast<const uint8_t*>(bytes.data()), kFooterSize)),
            footer.checksum);
  const HeaderArea area = ParseHeaderArea(std::span<const uint8_t, kHeaderAreaSize>(
      reinterpret_cast<const uint8_t*>(bytes.data()) + kHeaderAreaOffset, kHeaderAreaSize));
  EXPECT_EQ(platform::GuidToString(area.header.parent_unique_id),
            platform::GuidToString(platform::Guid{}));
  EXPECT_EQ(area.header.parent_time_stamp, 0u);
  EXPECT_EQ(area.header.locators[0].data_length, 0u);
  EXPECT_EQ(area.header.locators[1].platform_code, (std::array<uint8_t, 4>{}));
  // Parent paths, alternate parent, status, source length and extents: all zero.
  EXPECT_EQ(bytes.substr(0x600, kBatOffset - 0x600), std::string(kBatOffset - 0x600, '\0'));
  // The trailing footer is the copy at 0.
  EXPECT_EQ(bytes.substr(bytes.size() - kFooterSize), bytes.substr(0, kFooterSize));
}

TEST_F(FlattenTest, AFlattenedFileFlattensAgainAsABaseAlone) {
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  // The flattened file as the image of a recovery point of its own: n = 0.
  const std::u16string point = store_.RecoveryPoint(DatedFolder(9));
  fs::copy_file(Linux(Target(2)), Linux(point + u"\\C.qvn"));
  ASSERT_EQ(GenerateVHDFile((point + u"\\C.qvn").c_str(), u"E:\\"), 0);
  int last = -1;
  EXPECT_TRUE(ReadStandalone(Target(9), &last) == chain_.expected(2));
  EXPECT_EQ(last, 0);
}

// An existing target is kept only when it is provably this image's copy;
// anything else under its name (another file, a copy cut short, the copy of
// an earlier image whose custom name was used again) is made again.
TEST_F(FlattenTest, AnExistingTargetIsKeptOnlyWhenItIsThisImagesCopy) {
  const std::string target = Linux(Target(2));
  auto expect_copy_of_day2 = [&] {
    int last = -1;
    const std::string volume = ReadStandalone(Target(2), &last);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(volume == chain_.expected(2))
        << "first difference at " << test::FirstDifference(volume, chain_.expected(2));
  };
  fs::create_directories(Linux(u"E:\\" + DatedFolder(2)));
  test::WriteFileBytes(target, "not a disk");
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  EXPECT_TRUE(Logged(u"GenerateVHDFile: " + Target(2) + u" is no copy of this image, made again."));
  expect_copy_of_day2();

  // Its own copy is left as it is (a new fold would carry a new Unique Id).
  const std::string made = test::ReadFileBytes(target);
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  EXPECT_TRUE(test::ReadFileBytes(target) == made);

  // Cut short: made again.
  fs::resize_file(target, made.size() - kSector);
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  expect_copy_of_day2();

  // The point's image made again under the same name, with other contents.
  ASSERT_TRUE(platform::SetFileAttributes(chain_.Image(2), platform::FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(platform::DeleteFile(chain_.Image(2)));
  {
    platform::ScopedCurrentDirectory keep;
    chain_.Backup(2, METHOD_DIFFERENTIAL, {{4, Pattern(9, 8 * 4096), 0, 64}});
  }
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  expect_copy_of_day2();

  // This image's copy is used even when its chain could not be opened now.
  const std::string kept = test::ReadFileBytes(target);
  fs::remove(chain_.BasePath());
  EXPECT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), 0);
  EXPECT_TRUE(test::ReadFileBytes(target) == kept);
}

TEST_F(FlattenTest, ARelativeOutputFolderIsTheCallersNotTheImages) {
  platform::ScopedCurrentDirectory keep;
  ASSERT_TRUE(platform::SetCurrentDirectory(u"E:\\"));
  fs::create_directories(Linux(u"E:\\out"));
  ASSERT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"out"), 0);
  EXPECT_TRUE(fs::exists(Linux(u"E:\\out\\" + DatedFolder(2) + u"\\C.vhd")));
  EXPECT_FALSE(fs::exists(chain_.Linux(2).substr(0, chain_.Linux(2).rfind('/')) + "/out"));
  EXPECT_EQ(platform::GetCurrentDirectory(), u"E:\\");
}

TEST_F(FlattenTest, FailuresLeaveNoFile) {
  {
    // Names: the file name must be five characters.
    EXPECT_EQ(GenerateVHDFile(u"D:\\QVNImageBackup\\x\\CC.qvn", u"E:\\"), -1);
    EXPECT_TRUE(Logged(u"GenerateVHDFile: VHDName format is wrong D:\\QVNImageBackup\\x\\CC.qvn."));
    EXPECT_EQ(GenerateVHDFile(u"\\C.qvn", u"E:\\"), -1);
    EXPECT_TRUE(Logged(u"GenerateVHDFile:File Name is wrong."));
    EXPECT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\no-such-folder"), -1);
    EXPECT_TRUE(Logged(u"GenerateVHDFile:SetCurrentDirectory failed."));
  }
  {
    // The service stopped: the fold ends at its first block.
    ASSERT_TRUE(platform::SetEvent(exit_));
    EXPECT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), -1);
    platform::ResetEvent(exit_);
    EXPECT_TRUE(Logged(u"CreateVHDFile: service exit."));
    EXPECT_FALSE(fs::exists(Linux(Target(2))));
    EXPECT_FALSE(fs::exists(Linux(Target(2)) + ".new"));
  }
  {
    // A missing parent: the chain reader says why; no file.
    fs::remove(chain_.BasePath());
    EXPECT_EQ(GenerateVHDFile(chain_.Image(2).c_str(), u"E:\\"), -1);
    EXPECT_FALSE(fs::exists(Linux(Target(2))));
    EXPECT_FALSE(fs::exists(Linux(Target(2)) + ".new"));
  }
}

}  // namespace
}  // namespace qvn
