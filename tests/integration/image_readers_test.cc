// Images the engine writes, read by independent readers: qemu-img's vpc
// driver for a lone (base, flattened-form) image, and libvhdi for a chain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/flatten.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

using test::DatedFolder;
using test::TestBlock;

// Not a multiple of 2 MB: the last block holds three sectors of the volume.
constexpr int64_t kLength = 10 * 1024 * 1024 + 3 * 512;
constexpr uint64_t kBlock = 2 * 1024 * 1024;

using qvn::test::FirstDifference;
using qvn::test::Pattern;

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status;
}

class ImageReadersTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseVHDHandle(); }

  // Finishes one image of |method| in recovery point |day| with |blocks| and
  // applies the blocks to the expected volume.
  void Backup(int day, int32_t method, const std::vector<TestBlock>& blocks) {
    ASSERT_TRUE(platform::SetCurrentDirectory(store_.RecoveryPoint(DatedFolder(day))));
    VolumeBackupInfo info;
    info.Method = method;
    test::WorkingImage image = test::WriteWorkingImage(info, u'C', kLength, blocks);
    ASSERT_EQ(FillFullImage(info, image.span(), CatalogReference(test::kComputer)), 0);
    test::ApplyBlocks(&expected_, method, blocks);
  }

  std::string Linux(std::u16string_view path) const { return host_.LinuxPath(path); }
  std::string Scratch(const char* name) const { return host_.root() + "/" + name; }
  // The disk qemu-img reads from the lone VHD file |path| (its sizes from
  // Current Size); empty when it cannot.
  std::string QemuDisk(const std::string& path) const {
    const std::string raw = Scratch("qemu.raw");
    if (Shell("qemu-img convert --image-opts "
              "'driver=vpc,force_size_calc=current_size,file.filename=" +
              path + "' -O raw '" + raw + "'") != 0) {
      return {};
    }
    return test::ReadFileBytes(raw);
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
  std::string expected_ = std::string(kLength, '\0');
};

TEST_F(ImageReadersTest, LoneImageReadByQemu) {
  ASSERT_EQ(Shell("command -v qemu-img"), 0) << "qemu-img (qemu-utils) is required";
  Backup(1, METHOD_FULL,
         {{1, Pattern(1, kBlock), 0, 4096},
          {3, Pattern(3, 1000), 0, 4096},
          {6, Pattern(6, 3 * 512), 0, 4096}});
  const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'C');
  const std::string base_path = Linux(std::u16string(test::kCatalogDir) + base.substr(16));
  const std::string disk = QemuDisk(base_path);
  ASSERT_EQ(disk.size(), kLength + kBlock);
  // Sector 0 is the MBR; the rest of the first 2 MiB is zero; the volume follows.
  const auto mbr = BuildMbr(7, kLength);
  EXPECT_EQ(disk.substr(0, 512), std::string(reinterpret_cast<const char*>(mbr.data()), 512));
  EXPECT_EQ(disk.substr(446 + 4, 1), "\x07");
  EXPECT_EQ(disk.substr(510, 2), "\x55\xAA");
  EXPECT_GE(disk.find_first_not_of('\0', 512), kBlock);
  EXPECT_TRUE(disk.compare(kBlock, kLength, expected_) == 0)
      << "first difference at " << FirstDifference(disk.substr(kBlock), expected_);
  EXPECT_EQ(disk.substr(kBlock, 16), expected_.substr(0, 16));
}

TEST_F(ImageReadersTest, ChainReadByLibvhdi) {
  ASSERT_EQ(Shell("/usr/bin/python3 -c 'import pyvhdi'"), 0)
      << "python3-libvhdi for /usr/bin/python3 is required";
  Backup(1, METHOD_FULL,
         {{1, Pattern(11, kBlock), 0, 4096},
          {2, Pattern(12, kBlock), 0, 4096},
          {6, Pattern(16, 3 * 512), 0, 4096}});
  // The children hold whole pieces (8 sectors, one bitmap byte), as the
  // image writer writes them.
  Backup(2, METHOD_INCREMENTAL,
         {{1, Pattern(21, 16 * 512), 8, 16},  // pieces 1 and 2 of block 1
          {4, Pattern(24, kBlock), 0, 4096}});
  Backup(3, METHOD_INCREMENTAL,
         {{1, Pattern(31, 8 * 512), 16, 8},    // piece 2 again
          {2, Pattern(32, 8 * 512), 4088, 8},  // the last piece of block 2
          {3, Pattern(33, 8 * 512), 40, 8},    // a block no parent holds
          {6, Pattern(36, 3 * 512), 0, 8}});   // the partial last block

  // The engine's own reader.
  ASSERT_TRUE(platform::SetCurrentDirectory(store_.RecoveryPoint(DatedFolder(3))));
  uint32_t mode = kChainModeRead;
  ASSERT_EQ(CreateVHDHandle(u"C.qvn", &mode), 3);
  const std::string engine_volume = test::ReadVolumeThroughChain(3);
  CloseVHDHandle();
  ASSERT_EQ(engine_volume.size(), expected_.size());
  EXPECT_TRUE(engine_volume == expected_)
      << "first difference at " << FirstDifference(engine_volume, expected_);

  // libvhdi with the parents given explicitly.
  const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'C');
  std::vector<std::string> chain;
  for (int day = 3; day >= 1; --day) {
    chain.push_back(Linux(store_.RecoveryPoint(DatedFolder(day)) + u"\\C.qvn"));
  }
  chain.push_back(Linux(std::u16string(test::kCatalogDir) + base.substr(16)));
  const std::string out = Scratch("chain.raw");
  std::string command = std::string("/usr/bin/python3 '") + QVN_SOURCE_DIR +
                        "/tests/integration/read_vhd_chain.py' '" + out + "'";
  for (const std::string& path : chain) command += " '" + path + "'";
  ASSERT_EQ(Shell(command), 0) << command;
  const std::string libvhdi_volume = test::ReadFileBytes(out);
  ASSERT_EQ(libvhdi_volume.size(), expected_.size());
  EXPECT_TRUE(libvhdi_volume == engine_volume)
      << "first difference at " << FirstDifference(libvhdi_volume, engine_volume);

  // And the hand-written reference reader agrees on the same files.
  std::vector<std::string> files;
  for (const std::string& path : chain) files.push_back(test::ReadFileBytes(path));
  EXPECT_TRUE(test::ReferenceVolume(files) == expected_);
}

// A flattened chain needs no store: qemu-img reads it alone, a disk of the
// volume's length plus 2 MiB with the volume at sector 4096.
TEST_F(ImageReadersTest, FlattenedChainReadByQemu) {
  ASSERT_EQ(Shell("command -v qemu-img"), 0) << "qemu-img (qemu-utils) is required";
  Backup(1, METHOD_FULL, {{1, Pattern(41, kBlock), 0, 4096}, {5, Pattern(45, kBlock), 0, 4096}});
  Backup(2, METHOD_INCREMENTAL,
         {{1, Pattern(51, 16 * 512), 8, 16}, {3, Pattern(53, 8 * 512), 40, 8}});
  const std::string out_folder = Linux(u"C:\\");
  const std::u16string image = store_.RecoveryPoint(DatedFolder(2)) + u"\\C.qvn";
  ASSERT_EQ(GenerateVHDFile(image.c_str(), u"C:\\"), 0);
  const std::string flat = out_folder + "/" + platform::ToUtf8(DatedFolder(2)) + "/C.vhd";
  const std::string disk = QemuDisk(flat);
  ASSERT_EQ(disk.size(), kLength + kBlock);
  EXPECT_EQ(disk.substr(510, 2), "\x55\xAA");
  EXPECT_TRUE(disk.compare(kBlock, kLength, expected_) == 0)
      << "first difference at " << FirstDifference(disk.substr(kBlock), expected_);
}

}  // namespace
}  // namespace qvn
