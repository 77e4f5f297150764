/*
 * Builds backup images in a test store and reads a volume back out of the engine's chain table, so
 * a test can compare the bytes it put in with those the chain yields. WritePoint runs the whole
 * write path: it enters the dated folder, WriteWorkingImage lays out the unfinished image there,
 * and FillFullImage finishes it. ReadVolumeThroughChain instead relies on chain entries that were
 * loaded and opened before the call. Both directions keep block 0 ahead of the volume, so volume
 * data starts at block 1.
 */
#include "tests/support/store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/catalog.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"

namespace qvn::test {

// Months of 28 days keep the dates valid and the names sorted by |n| up to 336: 28 gives
// 2024-01-28, and 29 gives month 1 + 28 / 28 = 2, day 1.
std::u16string DatedFolder(int n) {
  const int month = 1 + (n - 1) / 28;
  const int day = 1 + (n - 1) % 28;
  return platform::Format(u"Backup 2024-%02d-%02d 000000", month, day);
}

StoreFixture::StoreFixture(const TempHost& host) : host_(host) {
  std::filesystem::create_directories(host_.LinuxPath(kCatalogDir));
  std::filesystem::create_directories(host_.LinuxPath(
      std::u16string(kStoreRoot) + u"\\RecoveryPoint\\" + std::u16string(kComputer)));
}

std::u16string StoreFixture::RecoveryPoint(std::u16string_view name) const {
  const std::u16string path = std::u16string(kStoreRoot) + u"\\RecoveryPoint\\" +
                              std::u16string(kComputer) + u"\\" + std::u16string(name);
  std::filesystem::create_directories(host_.LinuxPath(path));
  return path;
}

std::u16string StoreFixture::CatalogPath() const {
  return std::u16string(kCatalogDir) + u"\\" + std::u16string(kComputer) + u".cat";
}

void StoreFixture::Put(std::u16string_view path, const std::string& bytes) const {
  WriteFileBytes(host_.LinuxPath(path), bytes);
}

std::string StoreFixture::Get(std::u16string_view path) const {
  return ReadFileBytes(host_.LinuxPath(path));
}

bool StoreFixture::Exists(std::u16string_view path) const {
  return std::filesystem::exists(host_.LinuxPath(path));
}

std::u16string StoreFixture::CatalogText() const {
  // A missing file reads as empty text, so the emptiness test must come before text[0].
  std::u16string text = DecodeUtf16(Get(CatalogPath()));
  if (!text.empty() && text[0] == u'\xFEFF') text.erase(0, 1);
  return text;
}

WorkingImage WriteWorkingImage(VolumeBackupInfo& info, char16_t letter, int64_t length,
                               const std::vector<TestBlock>& blocks) {
  WorkingImage image;
  // One entry for block 0 plus the volume's blocks, rounded up: 5 MiB gives (5 MiB + 4 MiB - 1) /
  // 2 MiB = 4 entries. Their 16 bytes then round up to one 512-byte sector.
  const uint64_t entries = (static_cast<uint64_t>(length) + 0x3FFFFF) / 0x200000;
  image.bat_size = static_cast<uint32_t>((entries * 4 + 511) / 512 * 512);
  image.bat = AllocateAligned(image.bat_size);
  std::fill(image.bat.get(), image.bat.get() + image.bat_size, uint8_t{0xFF});
  // Entries count 512-byte sectors. With a 512-byte BAT, block 0 sits at (0xE00 + 0x200) / 512 =
  // sector 8.
  platform::StoreBigEndian32(image.bat.get(), (0xE00 + image.bat_size) / 512);

  const std::u16string name = std::u16string(1, letter) + u".qvn.new";
  // Clearing the array first leaves the copied name zero-terminated, whatever it held before.
  info.ImageName.fill(0);
  std::copy(name.begin(), name.end(), info.ImageName.begin());
  info.VolumeLength = length;
  // One extent: disk 3 from 1 MiB on, as the volume-extent query stores it.
  info.DiskExtents.fill(0);
  // The extent count takes 4 bytes, but the extent itself begins at offset 8, as its 64-bit fields
  // need that alignment.
  platform::StoreLittleEndian32(info.DiskExtents.data(), 1);
  platform::StoreLittleEndian32(info.DiskExtents.data() + 8, 3);
  platform::StoreLittleEndian64(info.DiskExtents.data() + 16, 0x100000);
  platform::StoreLittleEndian64(info.DiskExtents.data() + 24, static_cast<uint64_t>(length));
  info.ImageHandle =
      platform::CreateFile(name, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                           platform::FILE_FLAG_NO_BUFFERING | platform::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_TRUE(info.ImageHandle.valid()) << platform::GetLastError();

  // Skips block 0's slot (0xE00 + bat_size + 0x200200), which is not written here. With a 512-byte
  // BAT the first data block lands at 0x201200, sector 4105.
  uint64_t at = uint64_t{image.bat_size} + 0x201000;
  EXPECT_TRUE(platform::SetFilePointerEx(info.ImageHandle, static_cast<int64_t>(at), nullptr,
                                         platform::FILE_BEGIN));
  // One slot is a 512-byte sector bitmap followed by 2 MiB of data; unbuffered writes need this
  // aligned memory and whole sectors.
  AlignedBuffer slot = AllocateAligned(0x200200);
  std::vector<TestBlock> sorted = blocks;
  std::sort(sorted.begin(), sorted.end(),
            [](const TestBlock& a, const TestBlock& b) { return a.k < b.k; });
  for (const TestBlock& block : sorted) {
    std::memset(slot.get(), 0, 0x200200);
    for (uint32_t s = block.first_sector; s < block.first_sector + block.sectors; ++s) {
      // The highest bit stands for the lowest sector: sector 10 sets 0x20 in byte 1.
      slot[s / 8] |= static_cast<uint8_t>(0x80 >> (s % 8));
    }
    // Data running past the block's end is cut off, and shorter data leaves zeros behind it.
    std::memcpy(slot.get() + 512 + size_t{block.first_sector} * 512, block.data.data(),
                std::min<size_t>(block.data.size(), 0x200000 - size_t{block.first_sector} * 512));
    uint32_t written = 0;
    EXPECT_TRUE(platform::WriteFile(info.ImageHandle,
                                    std::span<const uint8_t>(slot.get(), 0x200200), &written));
    EXPECT_EQ(written, 0x200200u);
    // The entry points at the slot's bitmap sector; the data begins one sector later.
    platform::StoreBigEndian32(image.bat.get() + 4 * block.k, static_cast<uint32_t>(at / 512));
    at += 0x200200;
  }
  return image;
}

std::string RandomBlock(std::mt19937_64& random) {
  std::string data(kBlockSize, '\0');
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

bool WritePoint(const StoreFixture& store, int day, int32_t method, int64_t length,
                const std::vector<TestBlock>& blocks) {
  // The image is created by a relative name, so the current directory must change first.
  if (!platform::SetCurrentDirectory(store.RecoveryPoint(DatedFolder(day)))) return false;
  VolumeBackupInfo info;
  info.Method = method;
  WorkingImage image = WriteWorkingImage(info, u'C', length, blocks);
  return FillFullImage(info, image.span(), CatalogReference(kComputer)) == 0;
}

std::string ReadVolumeThroughChain(int last) {
  const Footer newest = ParseFooter(ChainEntry(0).footer, ByteOrder::kHost);
  // The disk is one block larger than the volume, because of block 0.
  const uint64_t volume = newest.current_size - kBlockSize;
  const uint64_t blocks = (newest.current_size + kBlockSize - 1) / kBlockSize;
  std::string out(volume, '\0');
  for (uint64_t k = 1; k < blocks; ++k) {
    std::vector<bool> done(kBlockSectors, false);
    for (int i = 0; i <= last; ++i) {
      VHDHandle& entry = ChainEntry(i);
      const uint32_t sector = BatEntry(entry, k);
      // An absent block leaves its sectors open for older entries; sectors that no entry supplies
      // stay zero.
      if (sector == kBatAbsent) continue;
      const bool dynamic =
          ParseFooter(entry.footer, ByteOrder::kHost).disk_type == kDiskTypeDynamic;
      uint32_t read = 0;
      EXPECT_TRUE(platform::SetFilePointerEx(entry.file, int64_t{sector} * 512, nullptr,
                                             platform::FILE_BEGIN));
      EXPECT_TRUE(platform::ReadFile(entry.file, entry.sector_bitmap, &read));
      EXPECT_TRUE(platform::ReadFile(
          entry.file, std::span<uint8_t>(entry.block_buffer.get(), kBlockSize), &read));
      const uint64_t start = (k - 1) * kBlockSize;
      for (uint32_t s = 0; s < kBlockSectors && start + uint64_t{s} * 512 < volume; ++s) {
        // Entries run from newest to oldest, so the first one to supply a sector wins.
        if (done[s]) continue;
        if (!dynamic && !(entry.sector_bitmap[s / 8] & (0x80 >> (s % 8)))) continue;
        std::memcpy(&out[start + uint64_t{s} * 512], entry.block_buffer.get() + uint64_t{s} * 512,
                    512);
        done[s] = true;
      }
    }
  }
  return out;
}

}  // namespace qvn::test
