/*
 * Lays out sparse disk images as byte strings and works out separately what volume they show. The
 * ImageBuilder setters only record values; Build turns them into bytes, and only there is a block
 * number checked against the table, since the volume length may be set after the blocks. The peek
 * and poke functions read or change single fields of the finished bytes, and ResealImage then
 * makes the checksums agree again. ReferenceVolume reads a chain of such images back into volume
 * bytes, using the same fixed offsets as Build.
 */
#include "tests/support/image_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qvn::test {
namespace {

constexpr size_t kFooterBytes = 512;
constexpr size_t kHeaderAt = 0x200;
constexpr size_t kBatAt = 0xE00;
// A slot is a block's sector bitmap followed by its data. The 4096 sectors of 2 MiB need one bit
// each, which fills exactly 512 bytes. A slot is a whole number of sectors, so the table can name
// it by sector number.
constexpr size_t kSlot = 512 + kTestBlock;

// The writers here store into bytes that already exist and do not grow the string, so the caller
// sizes it first.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void Put64(std::string& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v >> 32));
  Put32(b, at + 4, static_cast<uint32_t>(v));
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutLe64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutText(std::string& b, size_t at, std::string_view text) {
  std::memcpy(&b[at], text.data(), text.size());
}
void PutUtf16(std::string& b, size_t at, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    b[at + 2 * i] = static_cast<char>(text[i] & 0xFF);
    b[at + 2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
}
// A GUID field as VHD stores it: Data1..Data3 big-endian, Data4 as is.
void PutGuid(std::string& b, size_t at, const std::array<uint8_t, 16>& g) {
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) b[at + i] = static_cast<char>(g[order[i]]);
}
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Every image built without UniqueId gets its own last byte, even when Build is called twice on
// one builder. The counter is shared by the whole process and wraps, so an id comes back after 256
// calls.
std::array<uint8_t, 16> SequentialId() {
  static uint8_t next = 0;
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  id[15] = ++next;
  return id;
}

}  // namespace

uint32_t ReferenceGeometry(uint64_t total_sectors) {
  uint64_t t = std::min<uint64_t>(total_sectors, 65535ull * 16 * 255);
  uint64_t spt, heads, cth;
  if (t >= 65535ull * 16 * 63) {
    spt = 255;
    heads = 16;
    cth = t / spt;
  } else {
    // Tries 17, then 31, then 63 sectors per track until fewer than 1024 cylinders are left; the
    // last choice is kept whatever it gives. For 24576 sectors, cth is 1445 and heads is raised
    // from 2 to 4, so the result is 361 cylinders, 4 heads and 17 sectors, packed as 0x01690411.
    spt = 17;
    cth = t / spt;
    heads = (cth + 1023) / 1024;
    if (heads < 4) heads = 4;
    if (cth >= heads * 1024 || heads > 16) {
      spt = 31;
      heads = 16;
      cth = t / spt;
    }
    if (cth >= heads * 1024) {
      spt = 63;
      heads = 16;
      cth = t / spt;
    }
  }
  return static_cast<uint32_t>(((cth / heads) << 16) | (heads << 8) | spt);
}

ImageBuilder& ImageBuilder::Dynamic(uint64_t volume_length) {
  volume_length_ = volume_length;
  return *this;
}

ImageBuilder& ImageBuilder::Parent(std::u16string_view relative, std::u16string_view absolute,
                                   std::array<uint8_t, 16> parent_id) {
  differencing_ = true;
  relative_ = relative;
  absolute_ = absolute;
  parent_id_ = parent_id;
  return *this;
}

ImageBuilder& ImageBuilder::Alternate(std::u16string_view path) {
  alternate_ = path;
  return *this;
}
ImageBuilder& ImageBuilder::Status(uint8_t status) {
  status_ = status;
  return *this;
}
ImageBuilder& ImageBuilder::UniqueId(std::array<uint8_t, 16> id) {
  unique_id_ = id;
  unique_id_set_ = true;
  return *this;
}
ImageBuilder& ImageBuilder::TimeStamp(uint32_t stamp) {
  time_stamp_ = stamp;
  return *this;
}
ImageBuilder& ImageBuilder::ParentTimeStamp(uint32_t stamp) {
  parent_time_stamp_ = stamp;
  return *this;
}
ImageBuilder& ImageBuilder::PartitionType(uint8_t type) {
  partition_type_ = type;
  return *this;
}
ImageBuilder& ImageBuilder::SourceExtent(uint32_t disk, int64_t start, int64_t length) {
  extent_disk_ = disk;
  extent_start_ = start;
  extent_length_ = length;
  extent_set_ = true;
  return *this;
}

ImageBuilder& ImageBuilder::Block(uint32_t k, std::string_view data) {
  return Sectors(k, data, 0, kTestBlock / 512);
}

ImageBuilder& ImageBuilder::Sectors(uint32_t k, std::string_view data, uint32_t first_sector,
                                    uint32_t sectors) {
  // Block 0 is refused because Build writes the partition table there itself. The data may be
  // shorter than the sectors named: the rest are still marked present and keep zeros, or what an
  // earlier call for this block put there.
  if (k == 0 || first_sector + sectors > kTestBlock / 512 || data.size() > size_t{sectors} * 512) {
    throw std::invalid_argument("block 0, or sectors beyond the block");
  }
  BlockData& block = blocks_[k];
  if (block.data.empty()) block.data.assign(kTestBlock, '\0');
  std::memcpy(block.data.data() + size_t{first_sector} * 512, data.data(), data.size());
  for (uint32_t s = first_sector; s < first_sector + sectors; ++s) {
    block.bitmap[s / 8] |= static_cast<uint8_t>(0x80 >> (s % 8));  // MSB = first sector
  }
  return *this;
}

uint32_t ImageBuilder::blocks() const {
  // Rounds the volume up to whole blocks and adds one for block 0: 10 MiB gives 6, and one byte
  // more gives 7.
  return static_cast<uint32_t>((volume_length_ + 0x3FFFFF) / kTestBlock);
}

// Four bytes an entry, rounded up to whole sectors so that block 0 starts on a sector boundary: 6
// entries take 512 bytes, 129 take 1024.
uint32_t ImageBuilder::bat_size() const { return (blocks() * 4 + 511) / 512 * 512; }

std::string ImageBuilder::Build() const {
  const uint32_t e = blocks();
  const uint32_t b = bat_size();
  // The disk is one block longer than the volume, because block 0 holds only the partition table.
  // The partition starts at sector 4096, the start of block 1, so block k holds the volume from (k
  // - 1) * 2 MiB on.
  const uint64_t disk_size = volume_length_ + kTestBlock;
  const size_t block0_at = kBatAt + b;
  const size_t size = block0_at + kSlot + blocks_.size() * kSlot + kFooterBytes;
  // The zero fill is relied on below: string terminators and fields without a setting are not
  // written separately.
  std::string f(size, '\0');

  // Footer (written at 0, copied to the end below).
  PutText(f, 0, "conectix");
  Put32(f, 8, 2);
  Put32(f, 12, 0x00010000);
  Put64(f, 16, 0x200);
  Put32(f, 24, time_stamp_);
  PutText(f, 28, "ZRTA");
  Put32(f, 32, 0x00010001);
  PutText(f, 36, "Wi2k");
  Put64(f, 40, disk_size);
  Put64(f, 48, disk_size);
  Put32(f, 56, ReferenceGeometry(disk_size / 512));
  Put32(f, 60, differencing_ ? 4 : 3);
  PutGuid(f, 68, unique_id_set_ ? unique_id_ : SequentialId());

  // Dynamic disk header.
  const size_t h = kHeaderAt;
  PutText(f, h, "cxsparse");
  Put64(f, h + 8, 0xFFFFFFFFFFFFFFFFull);
  Put64(f, h + 16, kBatAt);
  Put32(f, h + 24, 0x00010000);
  Put32(f, h + 28, e);
  Put32(f, h + 32, static_cast<uint32_t>(kTestBlock));
  if (differencing_) {
    PutGuid(f, h + 40, parent_id_);
    Put32(f, h + 56, parent_time_stamp_);
    const size_t slash = relative_.rfind(u'\\');
    PutUtf16(f, h + 64, slash == std::u16string::npos ? relative_ : relative_.substr(slash + 1));
    // A locator entry takes 24 bytes and gives the space, byte length and file offset of its path.
    // The paths lie at 0x600 and 0x800, each with 512 bytes before the next field, which is room
    // for 256 UTF-16 units.
    const size_t l1 = h + 576;
    PutText(f, l1, "W2ku");
    Put32(f, l1 + 4, 512);
    Put32(f, l1 + 8, static_cast<uint32_t>(absolute_.size() * 2));
    Put64(f, l1 + 16, 0x600);
    const size_t l2 = l1 + 24;
    PutText(f, l2, "W2ru");
    Put32(f, l2 + 4, 512);
    Put32(f, l2 + 8, static_cast<uint32_t>(relative_.size() * 2));
    Put64(f, l2 + 16, 0x800);
    PutUtf16(f, 0x600, absolute_);
    PutUtf16(f, 0x800, relative_);
  }
  PutUtf16(f, 0xA00, alternate_);
  f[0xC00] = static_cast<char>(status_);
  PutLe64(f, 0xC04, volume_length_);
  // Without SourceExtent the extent count stays zero. The extent itself starts 8 bytes after the
  // count, not 4, because its 64-bit members need that alignment.
  if (extent_set_) {
    PutLe32(f, 0xC0C, 1);
    PutLe32(f, 0xC0C + 8, extent_disk_);
    PutLe64(f, 0xC0C + 16, static_cast<uint64_t>(extent_start_));
    PutLe64(f, 0xC0C + 24, static_cast<uint64_t>(extent_length_));
  }

  // BAT, block 0 and the present blocks.
  std::fill(f.begin() + kBatAt, f.begin() + kBatAt + b, '\xFF');
  // Table entries are sector numbers of slots, not byte offsets. With a 512-byte table block 0
  // starts at 0x1000, so its entry is 8.
  Put32(f, kBatAt, static_cast<uint32_t>(block0_at / 512));
  f[block0_at] = '\xFF';
  const size_t mbr = block0_at + 512;
  const size_t entry = mbr + 446;
  f[entry + 4] = static_cast<char>(partition_type_);
  PutLe32(f, entry + 8, 4096);
  PutLe32(f, entry + 12, static_cast<uint32_t>(volume_length_ / 512));
  f[mbr + 510] = '\x55';
  f[mbr + 511] = '\xAA';
  size_t at = block0_at + kSlot;
  for (const auto& [k, block] : blocks_) {
    if (k >= e) throw std::invalid_argument("block beyond the table");
    Put32(f, kBatAt + 4 * size_t{k}, static_cast<uint32_t>(at / 512));
    std::memcpy(&f[at], block.bitmap.data(), 512);
    std::memcpy(&f[at + 512], block.data.data(), kTestBlock);
    at += kSlot;
  }

  // The checksums have to wait until all fields are set, and the copy has to come last, or the
  // trailing footer would lack its checksum.
  Put32(f, h + 36, ReferenceChecksum(f, h, 1024, h + 36));
  Put32(f, 64, ReferenceChecksum(f, 0, 512, 64));
  std::memcpy(&f[size - kFooterBytes], f.data(), kFooterBytes);
  return f;
}

void PokeBigEndian32(std::string& bytes, size_t offset, uint32_t value) {
  Put32(bytes, offset, value);
}
void PokeBigEndian64(std::string& bytes, size_t offset, uint64_t value) {
  Put64(bytes, offset, value);
}
uint32_t PeekBigEndian32(const std::string& bytes, size_t offset) { return Get32(bytes, offset); }
uint64_t PeekBigEndian64(const std::string& bytes, size_t offset) {
  return (uint64_t{Get32(bytes, offset)} << 32) | Get32(bytes, offset + 4);
}
uint64_t PeekLittleEndian64(const std::string& bytes, size_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

std::u16string PeekUtf16(const std::string& bytes, size_t offset, size_t max_bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < max_bytes; i += 2) {
    const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(bytes[offset + i]) |
                                             (static_cast<uint8_t>(bytes[offset + i + 1]) << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The front footer is the master here: the trailing one is overwritten whole, so a change poked
// only into the trailing one is lost.
void ResealImage(std::string& bytes) {
  Put32(bytes, kHeaderAt + 36, ReferenceChecksum(bytes, kHeaderAt, 1024, kHeaderAt + 36));
  Put32(bytes, 64, ReferenceChecksum(bytes, 0, 512, 64));
  std::memcpy(&bytes[bytes.size() - kFooterBytes], bytes.data(), kFooterBytes);
}

uint32_t ReferenceChecksum(const std::string& bytes, size_t offset, size_t size,
                           size_t checksum_offset) {
  uint32_t sum = 0;
  for (size_t i = offset; i < offset + size; ++i) {
    // Skipping the field gives the same sum as zeros in it, so an image that already has its
    // checksum can be summed again without clearing it.
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    sum += static_cast<uint8_t>(bytes[i]);
  }
  return ~sum;
}

std::string ReferenceVolume(const std::vector<std::string>& chain) {
  if (chain.empty()) return {};
  const std::string& newest = chain.front();
  const uint64_t disk_size = PeekBigEndian64(newest, 48);
  const uint64_t volume = disk_size - kTestBlock;
  std::string out(volume, '\0');
  const uint64_t blocks = (disk_size + kTestBlock - 1) / kTestBlock;
  for (uint64_t k = 1; k < blocks; ++k) {
    const uint64_t block_start = (k - 1) * kTestBlock;
    const uint64_t span = std::min<uint64_t>(kTestBlock, volume - block_start);
    for (uint64_t s = 0; s < span / 512; ++s) {
      for (const std::string& image : chain) {
        // The table is read at kBatAt without following the header's pointer, so each image must
        // have Build's layout and a table that reaches block k.
        const uint32_t entry = Get32(image, kBatAt + 4 * k);
        if (entry == 0xFFFFFFFF) continue;
        const size_t at = size_t{entry} * 512;
        const bool dynamic = Get32(image, 60) == 3;
        // An absent block or a clear bit passes the sector on to the next older image, and the
        // first image that holds it ends the search. For sector 10 the test is bit 0x20 of bitmap
        // byte 1.
        const bool held = dynamic || (static_cast<uint8_t>(image[at + s / 8]) & (0x80 >> (s % 8)));
        if (!held) continue;
        std::memcpy(&out[block_start + s * 512], &image[at + 512 + s * 512], 512);
        break;
      }
    }
  }
  return out;
}

}  // namespace qvn::test
