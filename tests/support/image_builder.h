// Hand-written image files for tests. Every byte is laid down here from the
// documented layout (doc/image-format.md), never through the engine's codecs,
// so a fixture shows what the engine must read and a written image can be
// compared with what it should be.
//
//   std::string bytes = ImageBuilder().Dynamic(10_MiB).Block(1, data).Build();
//   ImageBuilder().Dynamic(10_MiB).Parent(u"..\\Backup A\\C.qvn").Status(3)...
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::test {

constexpr uint64_t operator""_MiB(unsigned long long n) { return n * 1024 * 1024; }
constexpr uint64_t operator""_GiB(unsigned long long n) { return n * 1024 * 1024 * 1024; }

inline constexpr uint64_t kTestBlock = 2_MiB;

// The VHD format's CHS rule, written out here for fixtures.
[[nodiscard]] uint32_t ReferenceGeometry(uint64_t total_sectors);

class ImageBuilder {
 public:
  // A disk for a volume of |volume_length| bytes: Disk Type 3, status 0
  // (IMAGE_BASE), no parent, block 0 with its bitmap and an MBR of type 7.
  ImageBuilder& Dynamic(uint64_t volume_length);
  // Makes it a differencing disk (type 4) whose locator 2 holds |relative|
  // and locator 1 |absolute|; Parent Unicode Name = the text after the last
  // backslash (UTF-16LE), Parent Unique Id = |parent_id|.
  ImageBuilder& Parent(std::u16string_view relative, std::u16string_view absolute = u"",
                       std::array<uint8_t, 16> parent_id = {});
  ImageBuilder& Alternate(std::u16string_view path);   // AlternateParentPath
  ImageBuilder& Status(uint8_t status);                // ImageStatus
  ImageBuilder& UniqueId(std::array<uint8_t, 16> id);  // in-memory GUID order
  ImageBuilder& TimeStamp(uint32_t stamp);
  ImageBuilder& ParentTimeStamp(uint32_t stamp);
  ImageBuilder& PartitionType(uint8_t type);
  ImageBuilder& SourceExtent(uint32_t disk, int64_t start, int64_t length);
  // Block |k| present with |data| (zero-padded to 2 MB) and every sector's
  // bit set; or sectors [first_sector, first_sector + sectors) of it set and
  // holding |data| from the first of them (calls for one block add up).
  ImageBuilder& Block(uint32_t k, std::string_view data);
  ImageBuilder& Sectors(uint32_t k, std::string_view data, uint32_t first_sector, uint32_t sectors);

  // Table arithmetic of the fixture.
  [[nodiscard]] uint32_t blocks() const;    // E
  [[nodiscard]] uint32_t bat_size() const;  // B
  [[nodiscard]] uint64_t volume_length() const { return volume_length_; }

  // The whole file: footer copy, header area, BAT, block 0, the present
  // blocks in ascending order, trailing footer. Checksums set.
  [[nodiscard]] std::string Build() const;

 private:
  struct BlockData {
    std::string data;
    std::array<uint8_t, 512> bitmap{};
  };
  uint64_t volume_length_ = 0;
  bool differencing_ = false;
  std::u16string relative_;
  std::u16string absolute_;
  std::u16string alternate_;
  std::array<uint8_t, 16> parent_id_{};
  std::array<uint8_t, 16> unique_id_{};
  bool unique_id_set_ = false;
  uint8_t status_ = 0;
  uint32_t time_stamp_ = 0x2D000000;
  uint32_t parent_time_stamp_ = 0;
  uint8_t partition_type_ = 7;
  uint32_t extent_disk_ = 0;
  int64_t extent_start_ = 0;
  int64_t extent_length_ = 0;
  bool extent_set_ = false;
  std::map<uint32_t, BlockData> blocks_;
};

// Byte pokes for one-field corruption of a built file.
void PokeBigEndian32(std::string& bytes, size_t offset, uint32_t value);
void PokeBigEndian64(std::string& bytes, size_t offset, uint64_t value);
[[nodiscard]] uint32_t PeekBigEndian32(const std::string& bytes, size_t offset);
[[nodiscard]] uint64_t PeekBigEndian64(const std::string& bytes, size_t offset);
[[nodiscard]] uint64_t PeekLittleEndian64(const std::string& bytes, size_t offset);
// The UTF-16LE text of a zero-terminated string field at |offset|.
[[nodiscard]] std::u16string PeekUtf16(const std::string& bytes, size_t offset, size_t max_bytes);

// Recomputes both footers' checksums and the header's after a poke, for
// faults that must still pass a checksum test.
void ResealImage(std::string& bytes);

// The byte sum rule of the VHD format over |size| bytes at |offset| with the
// 4 bytes at |checksum_offset| taken as zero.
[[nodiscard]] uint32_t ReferenceChecksum(const std::string& bytes, size_t offset, size_t size,
                                         size_t checksum_offset);

// A volume's bytes as a chain of built images shows them: for each block the
// newest image whose bitmap holds a sector gives it (a dynamic disk holds
// every sector of its present blocks); sectors nobody holds read as zero.
// |chain| runs from the newest image to the base.
[[nodiscard]] std::string ReferenceVolume(const std::vector<std::string>& chain);

}  // namespace qvn::test
