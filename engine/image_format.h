// The bytes of an image file (".qvn", and the standalone ".vhd" copies):
// a VHD dynamic (type 3) or differencing (type 4) disk with 2 MB blocks whose
// block 0 holds an MBR and whose later blocks hold one volume. Layout and
// decisions: doc/image-format.md.
//
// Two representations of the metadata:
// - typed records (Footer, DynamicHeader, HeaderArea) with explicit codecs
//   over byte spans, in disk order (VHD fields big-endian) or host order;
// - the raw host-order working copies that the chain table keeps, converted
//   in place by SwapFooter and SwapHeader.
// Parsing bytes never reads files; WriteHeaderFooter is the one writer.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"

namespace qvn {

static_assert(std::endian::native == std::endian::little,
              "host-order working copies assume a little-endian host");

// Units and fixed offsets of the file.
inline constexpr uint32_t kSector = 512;
inline constexpr uint32_t kBlockSize = 0x200000;  // 2 MB
inline constexpr uint32_t kBlockSectors = kBlockSize / kSector;
inline constexpr uint32_t kSectorBitmapSize = 512;                          // bitmap of one block
inline constexpr uint32_t kBlockSlotSize = kSectorBitmapSize + kBlockSize;  // 0x200200
inline constexpr uint32_t kFooterSize = 512;
inline constexpr uint32_t kDynamicHeaderSize = 1024;
inline constexpr uint32_t kHeaderAreaOffset = 0x200;
inline constexpr uint32_t kHeaderAreaSize = 3072;  // 0x200 .. 0xDFF
inline constexpr uint32_t kBatOffset = 0xE00;
inline constexpr uint32_t kBlock0MetaSize = 1024;  // sector bitmap + MBR sector
inline constexpr uint32_t kBatAbsent = 0xFFFFFFFF;
inline constexpr uint32_t kPathFieldSize = 512;  // each string field of the header area
inline constexpr size_t kPathFieldUnits = 255;   // characters, leaving room for a zero
inline constexpr uint32_t kDiskExtentsSize = 392;
inline constexpr uint32_t kPartitionFirstSector = 4096;
inline constexpr uint8_t kDefaultPartitionType = 7;

// Offsets of the parts of the header area, from the start of the file.
inline constexpr uint32_t kLocator1DataOffset = 0x600;   // absolute parent path
inline constexpr uint32_t kLocator2DataOffset = 0x800;   // relative parent path
inline constexpr uint32_t kAlternatePathOffset = 0xA00;  // AlternateParentPath
inline constexpr uint32_t kImageStatusOffset = 0xC00;
inline constexpr uint32_t kSourceLengthOffset = 0xC04;
inline constexpr uint32_t kSourceExtentsOffset = 0xC0C;

// Disk types.
inline constexpr uint32_t kDiskTypeDynamic = 3;
inline constexpr uint32_t kDiskTypeDifferencing = 4;

// Seconds between 1970-01-01 and 2000-01-01 (UTC).
inline constexpr int64_t kVhdEpoch = 946684800;

enum class ByteOrder { kDisk, kHost };

// Hard disk footer (512 bytes). |unique_id| is kept in the GUID's in-memory
// order (Data1..Data3 little-endian), whatever the byte order of the bytes.
struct Footer {
  std::array<uint8_t, 8> cookie{};
  uint32_t features = 0;
  uint32_t file_format_version = 0;
  uint64_t data_offset = 0;
  uint32_t time_stamp = 0;
  std::array<uint8_t, 4> creator_application{};
  uint32_t creator_version = 0;
  std::array<uint8_t, 4> creator_host_os{};
  uint64_t original_size = 0;
  uint64_t current_size = 0;
  uint32_t disk_geometry = 0;
  uint32_t disk_type = 0;
  uint32_t checksum = 0;  // filled by ParseFooter; ignored by BuildFooter
  platform::Guid unique_id{};
  uint8_t saved_state = 0;
  std::array<uint8_t, 427> reserved{};
};

// Parent locator entry (24 bytes).
struct ParentLocator {
  std::array<uint8_t, 4> platform_code{};
  uint32_t data_space = 0;
  uint32_t data_length = 0;
  std::array<uint8_t, 4> reserved{};
  uint64_t data_offset = 0;
};

// Dynamic disk header (1,024 bytes at file offset 0x200).
struct DynamicHeader {
  std::array<uint8_t, 8> cookie{};
  uint64_t data_offset = 0;
  uint64_t table_offset = 0;
  uint32_t header_version = 0;
  uint32_t max_table_entries = 0;
  uint32_t block_size = 0;
  uint32_t checksum = 0;  // filled by parsing; ignored when building
  platform::Guid parent_unique_id{};
  uint32_t parent_time_stamp = 0;
  std::array<uint8_t, 4> reserved1{};
  // UTF-16 little-endian, zero-filled (the system's own choice; stored images rely on it).
  std::array<uint8_t, 512> parent_unicode_name{};
  std::array<ParentLocator, 8> locators{};
  std::array<uint8_t, 256> reserved2{};
};

// The header area (file offsets 0x200 to 0xDFF), kept and written as one unit.
// The string fields stay raw so that a read and rewritten area is unchanged;
// DecodePathField and EncodePathField give them as text.
struct HeaderArea {
  DynamicHeader header;
  std::array<uint8_t, kPathFieldSize> locator1_data{};  // absolute parent path
  std::array<uint8_t, kPathFieldSize> locator2_data{};  // relative parent path
  std::array<uint8_t, kPathFieldSize> alternate_parent_path{};
  uint8_t image_status = 0;  // ImageStatus
  std::array<uint8_t, 3> status_padding{};
  int64_t source_volume_length = 0;                             // SourceVolumeLength
  std::array<uint8_t, kDiskExtentsSize> source_disk_extents{};  // SourceDiskExtents
  std::array<uint8_t, 108> reserved{};
};

using FooterBytes = std::array<uint8_t, kFooterSize>;
using HeaderAreaBytes = std::array<uint8_t, kHeaderAreaSize>;

// Codecs. The own fields of the header area (from 0x600 on) are little-endian
// in either order; |order| governs the VHD fields only.
[[nodiscard]] Footer ParseFooter(std::span<const uint8_t, kFooterSize> bytes,
                                 ByteOrder order = ByteOrder::kDisk);
// Encodes |footer| with its Checksum computed over the result.
void BuildFooter(const Footer& footer, std::span<uint8_t, kFooterSize> out,
                 ByteOrder order = ByteOrder::kDisk);
[[nodiscard]] FooterBytes BuildFooter(const Footer& footer, ByteOrder order = ByteOrder::kDisk);

[[nodiscard]] HeaderArea ParseHeaderArea(std::span<const uint8_t, kHeaderAreaSize> bytes,
                                         ByteOrder order = ByteOrder::kDisk);
// Encodes |area| with the dynamic header's Checksum computed over its 1,024 bytes.
void BuildHeaderArea(const HeaderArea& area, std::span<uint8_t, kHeaderAreaSize> out,
                     ByteOrder order = ByteOrder::kDisk);
[[nodiscard]] HeaderAreaBytes BuildHeaderArea(const HeaderArea& area,
                                              ByteOrder order = ByteOrder::kDisk);

// The engine's starting values (the footer and header of an image without parent).
[[nodiscard]] Footer NewFooter();
[[nodiscard]] HeaderArea NewHeaderArea();

// Checksums as the VHD format defines them: the complement of the byte sum of
// the structure with its Checksum field taken as zero (any byte order).
[[nodiscard]] uint32_t FooterChecksum(std::span<const uint8_t, kFooterSize> bytes);
[[nodiscard]] uint32_t HeaderChecksum(std::span<const uint8_t, kDynamicHeaderSize> bytes);

// Seconds since 2000-01-01 00:00:00 UTC of |unix_seconds|, as 32 bits.
[[nodiscard]] uint32_t GetVHDTimeStamp(int64_t unix_seconds);
// Cylinders (bits 16..31), heads (8..15) and sectors per track (0..7) of a
// virtual disk of |total_sectors| sectors, by the VHD format's CHS rule.
[[nodiscard]] uint32_t GetVHDGeometry(uint64_t total_sectors);
[[nodiscard]] constexpr uint64_t Swap64(uint64_t value) { return __builtin_bswap64(value); }

// Convert host-order working copies in place to disk order and back (one call
// serves both directions). SwapHeader converts the first 1,024 bytes of the
// header area; locator data and the own fields are never converted.
void SwapFooter(std::span<uint8_t, kFooterSize> footer);
void SwapHeader(std::span<uint8_t, kHeaderAreaSize> header_area);

// Table arithmetic. E blocks cover block 0 and a volume of |volume_length|
// bytes; B is E × 4 rounded up to whole sectors.
[[nodiscard]] constexpr uint64_t BlockCountForVolume(int64_t volume_length) {
  return (static_cast<uint64_t>(volume_length) + 0x3FFFFF) / kBlockSize;
}
// E as the chain reader derives it from a footer's Current Size; nullopt when
// Current Size is so large that the sum overflows.
[[nodiscard]] std::optional<uint64_t> BlockCountForDisk(uint64_t current_size);
[[nodiscard]] constexpr uint64_t BatSizeForBlocks(uint64_t blocks) {
  return (blocks * 4 + kSector - 1) / kSector * kSector;
}
// Sector number of block 0's bitmap, right behind a BAT of |bat_size| bytes.
[[nodiscard]] constexpr uint32_t Block0Sector(uint32_t bat_size) {
  return (kBatOffset + bat_size) / kSector;
}
// File offset of the first data block (behind block 0's whole slot).
[[nodiscard]] constexpr uint64_t FirstDataBlockOffset(uint32_t bat_size) {
  return uint64_t{bat_size} + 0x201000;
}

// Strings of the header area: at most 255 characters and a zero inside 512
// bytes. Decode gives nullopt for a field without a terminator; Encode false
// (and |field| untouched) for a text longer than 255 characters.
[[nodiscard]] std::optional<std::u16string> DecodePathField(
    std::span<const uint8_t, kPathFieldSize> field);
[[nodiscard]] bool EncodePathField(std::u16string_view text,
                                   std::span<uint8_t, kPathFieldSize> field);

// Sets locator entries 1 ("W2ku", absolute) and 2 ("W2ru", relative) and their
// data areas. False (area untouched) when a path does not fit.
[[nodiscard]] bool SetParentLocators(HeaderArea& area, std::u16string_view absolute_path,
                                     std::u16string_view relative_path);
// Sets the Parent Unicode Name (UTF-16 little-endian, zero-filled). False when
// longer than 256 characters.
[[nodiscard]] bool SetParentUnicodeName(DynamicHeader& header, std::u16string_view name);

// The 440-byte boot program of block 0's MBR: it prints that the disk holds a
// backup image and no operating system, and halts. The engine never runs it.
[[nodiscard]] std::span<const uint8_t, 440> MbrBootCode();
// The MBR sector: boot program, zero disk signature, one partition of
// |partition_type| from sector 4,096 over |volume_length| / 512 sectors (low
// 32 bits), boot signature 0x55 0xAA.
[[nodiscard]] std::array<uint8_t, kSector> BuildMbr(uint8_t partition_type, int64_t volume_length);
// Block 0's 1,024 bytes as the writers lay them down: sector bitmap (first
// byte 0xFF) and the MBR sector.
[[nodiscard]] std::array<uint8_t, kBlock0MetaSize> BuildBlock0(uint8_t partition_type,
                                                               int64_t volume_length);
// The partition type byte of block 0's MBR.
[[nodiscard]] uint8_t Block0PartitionType(std::span<const uint8_t, kBlock0MetaSize> block0);

// Writes an image's metadata around its written blocks: cuts the file at its
// position, writes the footer copy at 0, the header area, the BAT, block 0's
// 1,024 bytes when |block0| is not empty, and the trailing footer at the end.
// |header_area| and |footer| are in disk order with checksums set. Buffers
// must be sector-aligned for files opened without buffering. Returns 1, or 0
// after logging one line. Does not close the file.
[[nodiscard]] int WriteHeaderFooter(platform::File& file,
                                    std::span<const uint8_t, kHeaderAreaSize> header_area,
                                    std::span<const uint8_t, kFooterSize> footer,
                                    std::span<const uint8_t> bat,
                                    std::span<const uint8_t> block0 = {});

// The data blocks of an image written one after the other from |first| (the
// first data block's place): each block's write (its sector bitmap and 2 MB)
// ends at the last 4 KiB boundary it reaches and the rest of the block is
// carried into the next block's write, so every write covers whole
// file-system blocks (but the first's start and Finish's end) while every
// byte lands where the layout puts it. The carried bytes stay in memory until
// the next Put or Finish.
class BlockStream {
 public:
  static constexpr size_t kAlignment = 4096;

  explicit BlockStream(int64_t first) : next_(first), written_to_(first) {}

  // Where the next block goes.
  [[nodiscard]] int64_t next() const { return next_; }
  enum class Result {
    kWritten,
    kPositionFailed,  // the file could not be positioned
    kBitmapFailed,    // the write failed in the carried bytes or the bitmap
    kDataFailed,      // the write failed behind the bitmap (it and all before it are in the file)
    kDataShort,       // the write ended early without an error
  };
  // Writes the carried bytes, |bitmap| and |data| (up to the 4 KiB end) at
  // their places in one gathered write, and says how far it got.
  Result Put(platform::File& file, std::span<const uint8_t, kSectorBitmapSize> bitmap,
             std::span<const uint8_t, kBlockSize> data);
  // After the block at next() was written whole by other means, the file
  // ending behind it: nothing is carried.
  void Written();
  // Writes the carried end of the last block; the file's position is then
  // behind the last block. 1, or -1 when positioning failed, 0 when the
  // write failed.
  int Finish(platform::File& file);

 private:
  int64_t next_;
  int64_t written_to_;  // the file holds every byte before this
  size_t carried_ = 0;  // the bytes from written_to_ to next_, in tail_
  alignas(kSector) std::array<uint8_t, kAlignment> tail_{};
};

}  // namespace qvn
