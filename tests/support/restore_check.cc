/*
 * Checks a restored volume in two ways: ExpectFiles compares its files through outside NTFS tools
 * and a read-only mount, and ExpectRestored adds a comparison, cluster by cluster, with the image
 * chain as libvhdi reads it.
 */
#include "tests/support/restore_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/volume_tools.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/temp_host.h"

namespace qvn::test {
namespace {

namespace fs = std::filesystem;
// The bitmap walk counts in this size, so the volume's clusters must have it too.
constexpr int64_t kCluster = 4096;

}  // namespace

std::string ReadHead(const std::string& path, int64_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<size_t>(n), '\0');
  in.read(bytes.data(), n);
  // Cut to what was read; a file that does not open gives an empty string.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

void ExpectFiles(const std::string& device, const std::map<std::string, std::string>& files,
                 const std::string& scratch) {
  std::string out;
  EXPECT_EQ(platform::RunTool({"ntfsfix", "-n", device}, &out), 0) << out;
  EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;

  // What the volume held at the backup, by The Sleuth Kit's listing.
  std::string listing;
  ASSERT_EQ(platform::RunTool({"fls", "-r", "-p", device}, &listing), 0) << listing;
  for (const auto& [name, bytes] : files) {
    // The tab and the newline tie the match to the whole path, so "a.txt" is not found in
    // "aa.txt".
    EXPECT_NE(listing.find("\t" + name + "\n"), std::string::npos) << name;
  }
  // fls lists deleted entries as well, so even a deleted one of this name fails the test.
  EXPECT_EQ(listing.find("old.txt"), std::string::npos);

  // Its files, as ntfs-3g mounts them.
  const std::string check = scratch + "/check";
  fs::create_directories(check);
  ASSERT_EQ(platform::RunTool({"ntfs-3g", "-o", "ro", device, check}, &out), 0) << out;
  // From the mount on only EXPECT is used, as an ASSERT would return with the folder still
  // mounted.
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(ReadFileBytes(check + "/" + name) == bytes) << name;
  }
  // Only regular files directly in the root are counted, so |files| must name no file in a
  // subfolder.
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(check)) count += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(count, files.size());
  platform::UnmountFolder(check, nullptr);
}

void ExpectRestored(const std::string& device, const std::string& image, int64_t length,
                    const std::map<std::string, std::string>& files, const std::string& scratch,
                    int64_t min_allocated, bool grown) {
  ExpectFiles(device, files, scratch);
  // Every cluster in use at the backup (the chain's own $Bitmap, read by
  // icat) equals the chain as libvhdi reads it.
  const std::vector<std::string> chain_files = ChainFiles(image);
  ASSERT_FALSE(chain_files.empty()) << image;
  const std::string chain_file = scratch + "/chain.raw";
  const std::string chain = LibvhdiVolume(chain_files, chain_file);
  ASSERT_GE(chain.size(), size_t(length));
  std::string bitmap;
  // 6 is the MFT record number of $Bitmap.
  ASSERT_EQ(platform::RunTool({"icat", chain_file, "6"}, &bitmap), 0);
  const std::string restored = ReadHead(device, length);
  ASSERT_EQ(restored.size(), size_t(length));
  int64_t allocated = 0;
  for (int64_t c = 0; c * kCluster < length && size_t(c / 8) < bitmap.size(); ++c) {
    if (!((uint8_t(bitmap[c / 8]) >> (c % 8)) & 1)) continue;
    ++allocated;
    const size_t at = size_t(c * kCluster);
    // The last cluster may be partial: with length 10000, cluster 2 compares 10000 - 8192 = 1808
    // bytes.
    const size_t n = size_t(std::min<int64_t>(kCluster, length - c * kCluster));
    if (restored.compare(at, n, chain, at, n) == 0) continue;
    std::string owner;
    platform::RunTool({"ntfscluster", "-f", "-c", std::to_string(c), device}, &owner);
    // On a grown volume cluster 0, which holds the boot sector, and the clusters of "$" files may
    // differ; file data may not.
    const bool metadata = grown && (c == 0 || owner.find("/$") != std::string::npos);
    EXPECT_TRUE(metadata) << "cluster " << c << " differs: " << owner;
  }
  // Keeps a nearly empty bitmap from passing with little compared.
  EXPECT_GT(allocated * kCluster, min_allocated);
  fs::remove(chain_file);
}

}  // namespace qvn::test
