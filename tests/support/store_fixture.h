// A backup store on a test host's drive D:, and working image files written
// as the volume image writer leaves them, for the image-chain and catalog tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image_chain.h"
#include "engine/run_records.h"
#include "tests/support/temp_host.h"

namespace qvn::test {

inline constexpr std::u16string_view kStoreRoot = u"D:\\QVNImageBackup";
inline constexpr std::u16string_view kCatalogDir = u"D:\\QVNImageBackup\\Catalog";
inline constexpr std::u16string_view kComputer = u"QVNHOST";  // a fresh host's name

// "Backup 2024-01-DD 000000" for day |n| (1..28), then February.
[[nodiscard]] std::u16string DatedFolder(int n);

class StoreFixture {
 public:
  explicit StoreFixture(const TempHost& host);

  // The recovery point folder |name| (created) under the computer's root.
  std::u16string RecoveryPoint(std::u16string_view name) const;
  // "..\..\..\Catalog\QVNHOST.cat" seen from a recovery point; its full path.
  [[nodiscard]] std::u16string CatalogPath() const;
  // Writes or reads a whole file at a Windows path.
  void Put(std::u16string_view path, const std::string& bytes) const;
  [[nodiscard]] std::string Get(std::u16string_view path) const;
  [[nodiscard]] bool Exists(std::u16string_view path) const;
  // The catalog file's text (UTF-16 decoded, without a byte-order mark).
  [[nodiscard]] std::u16string CatalogText() const;

 private:
  const TempHost& host_;
};

// One block of a working image: the bitmap bits of sectors [first_sector,
// first_sector + sectors) set, |data| from the first of them, the rest zero.
struct TestBlock {
  uint32_t k = 1;
  std::string data;
  uint32_t first_sector = 0;
  uint32_t sectors = 4096;
};

struct WorkingImage {
  AlignedBuffer bat;
  uint32_t bat_size = 0;
  [[nodiscard]] std::span<uint8_t> span() const { return {bat.get(), bat_size}; }
};

// Writes "<letter>.qvn.new" in the current directory as the image writer
// leaves it for FillFullImage: open for writing without sharing and without
// buffering, system attribute, the blocks from the first data block's place
// on in ascending order, positioned behind the last; the BAT (0xFF, entry 0
// block 0's place, the blocks' entries). Fills ImageName, ImageHandle,
// VolumeLength and one disk extent of |info|.
[[nodiscard]] WorkingImage WriteWorkingImage(VolumeBackupInfo& info, char16_t letter,
                                             int64_t length,
                                             const std::vector<TestBlock>& blocks = {});

// 2 MB of random bytes from |random| (the benchmarks' block contents).
[[nodiscard]] std::string RandomBlock(std::mt19937_64& random);

// Writes C.qvn of |method| for a volume of |length| bytes with |blocks| into
// recovery point DatedFolder(|day|) of |store| through the engine's
// finishing step, as a run does; leaves the current directory there. False
// when a step fails (for the benchmarks, which run without test assertions).
bool WritePoint(const StoreFixture& store, int day, int32_t method, int64_t length,
                const std::vector<TestBlock>& blocks);

// A volume's bytes read through the chain table as the chain reader left it
// in mode 16 (entries 0..last): per sector the newest entry whose bitmap
// holds it, a dynamic disk holding every sector of its present blocks.
[[nodiscard]] std::string ReadVolumeThroughChain(int last);

}  // namespace qvn::test
