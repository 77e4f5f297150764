/*
 * Writes image chains into a test store and keeps, for each day, an in-memory copy of the volume
 * that day's image must show. Backup extends both sides in step, so a parent has to be backed up
 * before its children. ReadVolume gets the volume through the engine's chain reader, while
 * ChainFiles and LibvhdiVolume reach it from the files themselves, and FirstDifference locates a
 * mismatch. The image names opened by the engine are relative, so the current directory must be
 * the day's folder first.
 */
#include "tests/support/chain_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_rebuild.h"
#include "engine/merge.h"
#include "engine/resync.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qvn::test {

std::string Pattern(uint32_t seed, size_t size) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of this kind of generator repeat after very short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

size_t FirstDifference(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  // When one string is a prefix of the other, the shorter length is the answer: "ab" against "abc"
  // gives 2.
  return a.size() == b.size() ? std::string::npos : n;
}

std::vector<TestBlock> RandomPieces(uint32_t seed, uint32_t blocks, uint32_t count) {
  // The shifts below map zero to zero forever, so the added constant keeps seed 0 usable.
  uint32_t x = seed * 747796405u + 2891336453u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<TestBlock> out;
  std::vector<bool> used(blocks, false);
  // Block 0 is never drawn, so the second test stops the loop once all others are used: 4 blocks
  // give at most 3 entries. It also keeps the modulo below from dividing by zero when |blocks| is
  // 1.
  while (out.size() < count && out.size() + 1 < blocks) {
    const uint32_t k = 1 + next() % (blocks - 1);
    if (used[k]) continue;
    used[k] = true;
    const uint32_t first_piece = next() % 512;
    // The run stays within the block's 512 pieces: starting at piece 500, at most 12 follow, which
    // is sector 4000 and up to 96 sectors.
    const uint32_t pieces = 1 + next() % (512 - first_piece);
    out.push_back({k, Pattern(next(), pieces * 4096), first_piece * 8, pieces * 8});
  }
  return out;
}

std::u16string ChainFixture::Folder(int day) const {
  return store_.RecoveryPoint(DatedFolder(day));
}
std::u16string ChainFixture::Image(int day) const { return Folder(day) + u"\\C.qvn"; }
std::string ChainFixture::Linux(int day) const { return host_.LinuxPath(Image(day)); }

void ApplyBlocks(std::string* volume, int32_t method, const std::vector<TestBlock>& blocks) {
  for (const TestBlock& b : blocks) {
    // Block numbers count from 1, so block 1 starts at offset 0.
    const uint64_t start = (b.k - 1) * kBlockSize;
    // A full image holds its blocks whole; a child only the sectors it marks.
    const uint64_t first = method == METHOD_FULL ? 0 : b.first_sector;
    const uint64_t count = method == METHOD_FULL ? kBlockSectors : b.sectors;
    std::string sectors(count * 512, '\0');
    // For a full image, data at first sector 16 lands 8192 bytes into a zeroed block, and the
    // zeros around it overwrite the volume too. For a child the offset is 0.
    const size_t offset = (b.first_sector - first) * 512;
    std::memcpy(sectors.data() + offset, b.data.data(),
                std::min(b.data.size(), sectors.size() - offset));
    for (uint64_t s = 0; s < count; ++s) {
      const uint64_t at = start + (first + s) * 512;
      // The last block may reach past the volume's end; replacing there would lengthen the string
      // or throw.
      if (at >= volume->size()) break;
      volume->replace(at, 512, sectors, s * 512, 512);
    }
  }
}

std::string ChainFixture::BasePath() const {
  const std::u16string base = CatalogFile(store_.CatalogPath()).ReadName(kBaseBackup, u'C');
  return host_.LinuxPath(std::u16string(kCatalogDir) + base.substr(16));
}

void ChainFixture::Backup(int day, int32_t method, const std::vector<TestBlock>& blocks) {
  ASSERT_TRUE(platform::SetCurrentDirectory(Folder(day)));
  VolumeBackupInfo info;
  info.Method = method;
  WorkingImage image = WriteWorkingImage(info, u'C', length_, blocks);
  // A failed assertion returns from here, leaving the recorded volumes and days unchanged.
  ASSERT_EQ(FillFullImage(info, image.span(), CatalogReference(kComputer)), 0);
  std::string volume;
  if (method == METHOD_FULL) {
    volume.assign(static_cast<size_t>(length_), '\0');
    base_day_ = day;
  } else {
    // After a full image on day 1 and an incremental on day 2, a differential on day 3 starts from
    // day 1's volume, and an incremental on day 4 from day 3's.
    volume = volumes_.at(method == METHOD_DIFFERENTIAL ? base_day_ : last_day_);
  }
  ApplyBlocks(&volume, method, blocks);
  volumes_[day] = std::move(volume);
  last_day_ = day;
}

std::string ChainFixture::ReadVolume(int day, int* last) const {
  platform::ScopedCurrentDirectory keep;
  EXPECT_TRUE(platform::SetCurrentDirectory(Folder(day)));
  uint32_t mode = kChainModeRead;
  const int n = CreateVHDHandle(u"C.qvn", &mode);
  if (last) *last = n;
  // An empty string stands for a failed open, and |last| then holds the negative result.
  if (n < 0) {
    CloseVHDHandle();
    return {};
  }
  std::string volume = ReadVolumeThroughChain(n);
  CloseVHDHandle();
  return volume;
}

void ChainFixture::SetStatus(int day, uint8_t status) const {
  std::string bytes = ReadFileBytes(Linux(day));
  bytes[0xC00] = static_cast<char>(status);
  WriteFileBytes(Linux(day), bytes);
}

uint8_t ChainFixture::Status(int day) const {
  return static_cast<uint8_t>(ReadFileBytes(Linux(day)).at(0xC00));
}

std::vector<std::string> ChainFiles(const std::string& image) {
  std::vector<std::string> chain = {image};
  for (;;) {
    const std::string bytes = ReadFileBytes(chain.back());
    // This size covers both the type at bytes 60 to 63 and the name field that ends at 0xA00.
    if (bytes.size() < 0xA00) return {};
    // The type is stored big-endian, unlike the little-endian UTF-16 name below.
    const uint32_t type = uint32_t(uint8_t(bytes[60])) << 24 | uint32_t(uint8_t(bytes[61])) << 16 |
                          uint32_t(uint8_t(bytes[62])) << 8 | uint8_t(bytes[63]);
    if (type != kDiskTypeDifferencing) return chain;
    std::u16string name;
    for (size_t i = 0x800; i + 1 < 0xA00; i += 2) {
      const char16_t c = char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
      if (c == 0) break;
      name += c == u'\\' ? u'/' : c;
    }
    // Each name is resolved against the folder of the image that holds it, not that of the first
    // image.
    chain.push_back(std::filesystem::weakly_canonical(
                        std::filesystem::path(chain.back()).parent_path() / platform::ToUtf8(name))
                        .string());
    // The limit also ends the walk when parents name each other in a circle.
    if (chain.size() > kChainEntries) return {};
  }
}

std::string LibvhdiVolume(const std::vector<std::string>& chain, const std::string& scratch) {
  std::string command = std::string("/usr/bin/python3 '") + QVN_SOURCE_DIR +
                        "/tests/integration/read_vhd_chain.py' '" + scratch + "'";
  for (const std::string& path : chain) command += " '" + path + "'";
  // The scratch file is read only after the script exits with 0, so a failed run cannot pass off
  // older contents as its result.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return {};
  return ReadFileBytes(scratch);
}

int DealLikeBackupRun(std::u16string_view name) {
  (void)FinishInterruptedExchange(name);
  uint32_t mode = kChainModeStatus;
  int n = CreateVHDHandle(name, &mode);
  if (n == kChainFailed) return -1;
  const std::u16string working = WorkingFileName(name);
  if (IsWorkingFileComplete(working)) {
    n = 0;
  } else {
    platform::DeleteFile(working);
  }
  // The open received the address of |mode|, so the value it left there, not the status mode
  // passed in, picks the operation.
  const int result = mode == kChainModeMerge ? Merge(name, n) : Resync(name, n, mode);
  CloseVHDHandle();
  return result;
}

}  // namespace qvn::test
