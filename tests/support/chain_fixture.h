// Image chains written by the engine's own finishing step into a test store,
// with the volume they must show, for the merge and re-parenting tests.
//
//   ChainFixture chain(host, store);
//   chain.Backup(1, METHOD_FULL, {...});        // base + empty child in day 1
//   chain.Backup(2, METHOD_INCREMENTAL, {...});  // and so on
//   EXPECT_EQ(chain.ReadVolume(2), chain.expected());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/store_fixture.h"

namespace qvn::test {

// Deterministic bytes for |seed|.
[[nodiscard]] std::string Pattern(uint32_t seed, size_t size);
// The offset of the first byte where |a| and |b| differ (npos when equal).
[[nodiscard]] size_t FirstDifference(const std::string& a, const std::string& b);

// Whole-piece changes (8-sector runs, as the image writer writes clusters) to
// |count| distinct blocks of 1..|blocks|-1, from |seed|.
[[nodiscard]] std::vector<TestBlock> RandomPieces(uint32_t seed, uint32_t blocks, uint32_t count);

// Applies |blocks| of an image of |method| to |volume|: a full image's blocks
// whole, a child's only the sectors it marks.
void ApplyBlocks(std::string* volume, int32_t method, const std::vector<TestBlock>& blocks);

class ChainFixture {
 public:
  ChainFixture(const TempHost& host, const StoreFixture& store, int64_t length)
      : host_(host), store_(store), length_(length) {}

  // Writes image C.qvn of |method| in recovery point DatedFolder(|day|)
  // through FillFullImage and records the volume it shows: its blocks over
  // the volume of its parent (the previous image for an incremental or
  // cumulative one, the base for a differential, nothing for a full one).
  // Leaves the current directory in that folder.
  void Backup(int day, int32_t method, const std::vector<TestBlock>& blocks);

  // The folder and image path of day |day|.
  [[nodiscard]] std::u16string Folder(int day) const;
  [[nodiscard]] std::u16string Image(int day) const;
  [[nodiscard]] std::string Linux(int day) const;
  // The Linux path of the base in the Catalog folder.
  [[nodiscard]] std::string BasePath() const;

  // The volume as the engine's chain reader shows C.qvn of |day| (mode 16,
  // relative parents); *last gets the chain's last index. Closes the table.
  [[nodiscard]] std::string ReadVolume(int day, int* last = nullptr) const;

  // Sets the ImageStatus byte (outside the checksummed header).
  void SetStatus(int day, uint8_t status) const;
  [[nodiscard]] uint8_t Status(int day) const;

  // The volume of the newest image, or of the image of |day|.
  [[nodiscard]] const std::string& expected() const { return volumes_.at(last_day_); }
  [[nodiscard]] const std::string& expected(int day) const { return volumes_.at(day); }
  [[nodiscard]] int64_t length() const { return length_; }

 private:
  const TempHost& host_;
  const StoreFixture& store_;
  int64_t length_;
  std::map<int, std::string> volumes_;
  int last_day_ = 0;
  int base_day_ = 0;
};

// The Linux paths of the chain of image |image| (a Linux path): itself, then
// each parent its relative parent locator names, the base last. Empty when
// an image of it cannot be read or it runs longer than the chain table.
[[nodiscard]] std::vector<std::string> ChainFiles(const std::string& image);

// The volume of |chain| (Linux paths, newest first, the base last) as
// libvhdi reads it with the parents given explicitly; empty on failure.
[[nodiscard]] std::string LibvhdiVolume(const std::vector<std::string>& chain,
                                        const std::string& scratch);

// What the backup run's DealVHDFile does with the image |name| in the current
// directory: finish an interrupted exchange, open the chain in status mode,
// take a complete working file (n = 0) or delete an incomplete one, then
// Merge or Resync by the mode, and close the table.
[[nodiscard]] int DealLikeBackupRun(std::u16string_view name);

}  // namespace qvn::test
