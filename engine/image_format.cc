/*
 * Converts VHD metadata between raw bytes and typed records, fills in starting values, and writes
 * data blocks and metadata to an image file. Parsing and building share one set of offset tables
 * and one byte-order helper, so a layout change is made once for both, while the in-place swaps
 * list their integer fields separately and must be kept in step. Building computes the checksum
 * last, over the finished bytes. For a new image, BlockStream places the data blocks first, and
 * WriteHeaderFooter then cuts the file behind them and writes the metadata at both ends.
 */
#include "engine/image_format.h"

#include <algorithm>
#include <cstring>

#include "engine/log.h"
#include "platform/text.h"

namespace qvn {
namespace {

// Field offsets of the footer.
namespace footer_field {
constexpr size_t kCookie = 0;
constexpr size_t kFeatures = 8;
constexpr size_t kFileFormatVersion = 12;
constexpr size_t kDataOffset = 16;
constexpr size_t kTimeStamp = 24;
constexpr size_t kCreatorApplication = 28;
constexpr size_t kCreatorVersion = 32;
constexpr size_t kCreatorHostOs = 36;
constexpr size_t kOriginalSize = 40;
constexpr size_t kCurrentSize = 48;
constexpr size_t kDiskGeometry = 56;
constexpr size_t kDiskType = 60;
constexpr size_t kChecksum = 64;
constexpr size_t kUniqueId = 68;
constexpr size_t kSavedState = 84;
// The single saved-state byte at 84 leaves this field on an odd offset; its 427 bytes run from 85
// to the footer's end at 512.
constexpr size_t kReserved = 85;
}  // namespace footer_field

// Field offsets of the dynamic disk header (from the start of the header area).
namespace header_field {
constexpr size_t kCookie = 0;
constexpr size_t kDataOffset = 8;
constexpr size_t kTableOffset = 16;
constexpr size_t kHeaderVersion = 24;
constexpr size_t kMaxTableEntries = 28;
constexpr size_t kBlockSize = 32;
constexpr size_t kChecksum = 36;
constexpr size_t kParentUniqueId = 40;
constexpr size_t kParentTimeStamp = 56;
constexpr size_t kReserved1 = 60;
constexpr size_t kParentUnicodeName = 64;
// Eight entries of 24 bytes fill 576 to 767, so the reserved bytes at 768 start right behind the
// last one. The entry-relative offsets below are added to the start of one entry.
constexpr size_t kLocators = 576;
constexpr size_t kLocatorSize = 24;
constexpr size_t kReserved2 = 768;
// Within a locator entry.
constexpr size_t kPlatformCode = 0;
constexpr size_t kDataSpace = 4;
constexpr size_t kDataLength = 8;
constexpr size_t kLocatorReserved = 12;
constexpr size_t kPlatformDataOffset = 16;
}  // namespace header_field

// The rest of the header area, relative to its start (file offset - 0x200).
namespace area_field {
// The shared constants count from the start of the file, but the codecs receive a span that begins
// at 0x200. 0x600 therefore becomes 0x400, the first byte behind the 1,024-byte dynamic header.
constexpr size_t kLocator1Data = kLocator1DataOffset - kHeaderAreaOffset;
constexpr size_t kLocator2Data = kLocator2DataOffset - kHeaderAreaOffset;
constexpr size_t kAlternatePath = kAlternatePathOffset - kHeaderAreaOffset;
constexpr size_t kImageStatus = kImageStatusOffset - kHeaderAreaOffset;
constexpr size_t kStatusPadding = kImageStatus + 1;
constexpr size_t kSourceLength = kSourceLengthOffset - kHeaderAreaOffset;
constexpr size_t kSourceExtents = kSourceExtentsOffset - kHeaderAreaOffset;
constexpr size_t kReserved = kSourceExtents + kDiskExtentsSize;
// Ties the offsets to the area's size: 0xA0C + 392 + 108 = 3072. Resizing a field without
// adjusting the reserved tail stops the build here.
static_assert(kReserved + 108 == kHeaderAreaSize);
}  // namespace area_field

// Loads and stores integers in one byte order: disk order is big-endian, host
// order little-endian (the host is little-endian, checked in the header).
class Fields {
 public:
  explicit Fields(ByteOrder order) : big_(order == ByteOrder::kDisk) {}

  uint16_t Load16(const uint8_t* p) const {
    return big_ ? platform::LoadBigEndian16(p) : platform::LoadLittleEndian16(p);
  }
  uint32_t Load32(const uint8_t* p) const {
    return big_ ? platform::LoadBigEndian32(p) : platform::LoadLittleEndian32(p);
  }
  uint64_t Load64(const uint8_t* p) const {
    return big_ ? platform::LoadBigEndian64(p) : platform::LoadLittleEndian64(p);
  }
  void Store16(uint8_t* p, uint16_t v) const {
    big_ ? platform::StoreBigEndian16(p, v) : platform::StoreLittleEndian16(p, v);
  }
  void Store32(uint8_t* p, uint32_t v) const {
    big_ ? platform::StoreBigEndian32(p, v) : platform::StoreLittleEndian32(p, v);
  }
  void Store64(uint8_t* p, uint64_t v) const {
    big_ ? platform::StoreBigEndian64(p, v) : platform::StoreLittleEndian64(p, v);
  }

  // A GUID field: Data1, Data2 and Data3 in this order's form, Data4 as is.
  platform::Guid LoadGuid(const uint8_t* p) const {
    platform::Guid g;
    // Reads each integer part in the source order and stores it little-endian, which is the
    // in-memory GUID form. Disk bytes 01 02 03 04 load as 0x01020304 and become 04 03 02 01; in
    // host order the bytes come out unchanged.
    platform::StoreLittleEndian32(g.bytes, Load32(p));
    platform::StoreLittleEndian16(g.bytes + 4, Load16(p + 4));
    platform::StoreLittleEndian16(g.bytes + 6, Load16(p + 6));
    std::memcpy(g.bytes + 8, p + 8, 8);
    return g;
  }
  void StoreGuid(uint8_t* p, const platform::Guid& g) const {
    // The exact inverse of LoadGuid, so a GUID that is loaded and stored in the same order gives
    // back the same 16 bytes.
    Store32(p, platform::LoadLittleEndian32(g.bytes));
    Store16(p + 4, platform::LoadLittleEndian16(g.bytes + 4));
    Store16(p + 6, platform::LoadLittleEndian16(g.bytes + 6));
    std::memcpy(p + 8, g.bytes + 8, 8);
  }

 private:
  // Chosen once at construction, so one codec body serves both orders without testing the order at
  // each field.
  bool big_;
};

// The array's type sets the length copied, so the caller must make sure that N bytes are readable
// at the given place.
template <size_t N>
void LoadBytes(std::array<uint8_t, N>& out, const uint8_t* p) {
  std::memcpy(out.data(), p, N);
}
template <size_t N>
void StoreBytes(uint8_t* p, const std::array<uint8_t, N>& in) {
  std::memcpy(p, in.data(), N);
}

// Skips the four checksum bytes instead of requiring them to be zero, so the result is the same
// before and after the checksum is stored. Bytes summing to 0x10 give 0xFFFFFFEF. The longest
// input here, 1,024 bytes, sums to at most 261,120, so the sum can't wrap.
uint32_t ByteSumComplement(std::span<const uint8_t> bytes, size_t checksum_offset) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    sum += bytes[i];
  }
  return ~sum;
}

void Reverse(uint8_t* p, size_t n) { std::reverse(p, p + n); }

// The array reference takes exactly four characters and their terminator; a literal of another
// length does not compile. The terminator is dropped.
constexpr std::array<uint8_t, 4> Chars4(const char (&text)[5]) {
  return {static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1]),
          static_cast<uint8_t>(text[2]), static_cast<uint8_t>(text[3])};
}

// The boot program (16-bit real mode, loaded at 0000:7C00):
//   cli; xor ax,ax; mov ds,ax; mov es,ax; mov ss,ax; mov sp,7C00h; sti; cld
//   mov si,7C22h            ; the message below
// next: lodsb; test al,al; jz halt
//   mov ah,0Eh; mov bx,7; int 10h; jmp next   ; teletype output
// halt: hlt; jmp halt
// followed by the zero-terminated message; the rest of the 440 bytes is zero.
constexpr uint8_t kBootProgram[] = {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xD0,
                                    0xBC, 0x00, 0x7C, 0xFB, 0xFC, 0xBE, 0x22, 0x7C, 0xAC,
                                    0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00,
                                    0xCD, 0x10, 0xEB, 0xF2, 0xF4, 0xEB, 0xFD};
// The program loads its message from 7C22h, which is the load address 7C00h plus this size.
// Changing the program's length means changing that address in its bytes too.
static_assert(sizeof(kBootProgram) == 0x22);
constexpr char kBootMessage[] =
    "This disk is a Quorvane backup image and holds no operating system.\r\n";

// Runs at compile time, so the sector builder copies a finished table. The terminator has to go in
// with the message because the print loop stops at a zero byte.
constexpr std::array<uint8_t, 440> MakeBootCode() {
  std::array<uint8_t, 440> code{};
  size_t n = 0;
  for (uint8_t b : kBootProgram) code[n++] = b;
  for (char c : kBootMessage) code[n++] = static_cast<uint8_t>(c);  // terminator included
  return code;
}
constexpr std::array<uint8_t, 440> kBootCode = MakeBootCode();
static_assert(sizeof(kBootProgram) + sizeof(kBootMessage) <= 440);

}  // namespace

// Decodes without judging: the cookie, version and checksum are returned as found. To verify the
// checksum, compare the returned value with FooterChecksum over the same bytes.
Footer ParseFooter(std::span<const uint8_t, kFooterSize> bytes, ByteOrder order) {
  namespace f = footer_field;
  const Fields x(order);
  const uint8_t* p = bytes.data();
  Footer out;
  LoadBytes(out.cookie, p + f::kCookie);
  out.features = x.Load32(p + f::kFeatures);
  out.file_format_version = x.Load32(p + f::kFileFormatVersion);
  out.data_offset = x.Load64(p + f::kDataOffset);
  out.time_stamp = x.Load32(p + f::kTimeStamp);
  LoadBytes(out.creator_application, p + f::kCreatorApplication);
  out.creator_version = x.Load32(p + f::kCreatorVersion);
  LoadBytes(out.creator_host_os, p + f::kCreatorHostOs);
  out.original_size = x.Load64(p + f::kOriginalSize);
  out.current_size = x.Load64(p + f::kCurrentSize);
  out.disk_geometry = x.Load32(p + f::kDiskGeometry);
  out.disk_type = x.Load32(p + f::kDiskType);
  out.checksum = x.Load32(p + f::kChecksum);
  out.unique_id = x.LoadGuid(p + f::kUniqueId);
  out.saved_state = p[f::kSavedState];
  LoadBytes(out.reserved, p + f::kReserved);
  return out;
}

void BuildFooter(const Footer& in, std::span<uint8_t, kFooterSize> out, ByteOrder order) {
  namespace f = footer_field;
  const Fields x(order);
  uint8_t* p = out.data();
  std::memset(p, 0, kFooterSize);
  StoreBytes(p + f::kCookie, in.cookie);
  x.Store32(p + f::kFeatures, in.features);
  x.Store32(p + f::kFileFormatVersion, in.file_format_version);
  x.Store64(p + f::kDataOffset, in.data_offset);
  x.Store32(p + f::kTimeStamp, in.time_stamp);
  StoreBytes(p + f::kCreatorApplication, in.creator_application);
  x.Store32(p + f::kCreatorVersion, in.creator_version);
  StoreBytes(p + f::kCreatorHostOs, in.creator_host_os);
  x.Store64(p + f::kOriginalSize, in.original_size);
  x.Store64(p + f::kCurrentSize, in.current_size);
  x.Store32(p + f::kDiskGeometry, in.disk_geometry);
  x.Store32(p + f::kDiskType, in.disk_type);
  x.StoreGuid(p + f::kUniqueId, in.unique_id);
  p[f::kSavedState] = in.saved_state;
  StoreBytes(p + f::kReserved, in.reserved);
  // Has to come after every other field, since the sum covers the whole footer. The checksum in
  // the input record is not used.
  x.Store32(p + f::kChecksum, FooterChecksum(out));
}

FooterBytes BuildFooter(const Footer& footer, ByteOrder order) {
  // Can stay uninitialised because the span overload clears all 512 bytes before it stores the
  // fields.
  FooterBytes out;
  BuildFooter(footer, out, order);
  return out;
}

HeaderArea ParseHeaderArea(std::span<const uint8_t, kHeaderAreaSize> bytes, ByteOrder order) {
  namespace h = header_field;
  namespace a = area_field;
  const Fields x(order);
  const uint8_t* p = bytes.data();
  HeaderArea out;
  DynamicHeader& d = out.header;
  LoadBytes(d.cookie, p + h::kCookie);
  d.data_offset = x.Load64(p + h::kDataOffset);
  d.table_offset = x.Load64(p + h::kTableOffset);
  d.header_version = x.Load32(p + h::kHeaderVersion);
  d.max_table_entries = x.Load32(p + h::kMaxTableEntries);
  d.block_size = x.Load32(p + h::kBlockSize);
  d.checksum = x.Load32(p + h::kChecksum);
  d.parent_unique_id = x.LoadGuid(p + h::kParentUniqueId);
  d.parent_time_stamp = x.Load32(p + h::kParentTimeStamp);
  LoadBytes(d.reserved1, p + h::kReserved1);
  LoadBytes(d.parent_unicode_name, p + h::kParentUnicodeName);
  // Decodes all eight entries, used or not, so that rebuilding the area keeps whatever the unused
  // ones hold.
  for (size_t i = 0; i < d.locators.size(); ++i) {
    const uint8_t* e = p + h::kLocators + i * h::kLocatorSize;
    ParentLocator& l = d.locators[i];
    LoadBytes(l.platform_code, e + h::kPlatformCode);
    l.data_space = x.Load32(e + h::kDataSpace);
    l.data_length = x.Load32(e + h::kDataLength);
    LoadBytes(l.reserved, e + h::kLocatorReserved);
    l.data_offset = x.Load64(e + h::kPlatformDataOffset);
  }
  LoadBytes(d.reserved2, p + h::kReserved2);
  LoadBytes(out.locator1_data, p + a::kLocator1Data);
  LoadBytes(out.locator2_data, p + a::kLocator2Data);
  LoadBytes(out.alternate_parent_path, p + a::kAlternatePath);
  out.image_status = p[a::kImageStatus];
  LoadBytes(out.status_padding, p + a::kStatusPadding);
  // Bypasses the order-dependent loader because SwapHeader leaves this field alone: its bytes are
  // the same in a disk-order area and in a host-order working copy.
  out.source_volume_length =
      static_cast<int64_t>(platform::LoadLittleEndian64(p + a::kSourceLength));
  LoadBytes(out.source_disk_extents, p + a::kSourceExtents);
  LoadBytes(out.reserved, p + a::kReserved);
  return out;
}

void BuildHeaderArea(const HeaderArea& in, std::span<uint8_t, kHeaderAreaSize> out,
                     ByteOrder order) {
  namespace h = header_field;
  namespace a = area_field;
  const Fields x(order);
  uint8_t* p = out.data();
  std::memset(p, 0, kHeaderAreaSize);
  const DynamicHeader& d = in.header;
  StoreBytes(p + h::kCookie, d.cookie);
  x.Store64(p + h::kDataOffset, d.data_offset);
  x.Store64(p + h::kTableOffset, d.table_offset);
  x.Store32(p + h::kHeaderVersion, d.header_version);
  x.Store32(p + h::kMaxTableEntries, d.max_table_entries);
  x.Store32(p + h::kBlockSize, d.block_size);
  x.StoreGuid(p + h::kParentUniqueId, d.parent_unique_id);
  x.Store32(p + h::kParentTimeStamp, d.parent_time_stamp);
  StoreBytes(p + h::kReserved1, d.reserved1);
  StoreBytes(p + h::kParentUnicodeName, d.parent_unicode_name);
  for (size_t i = 0; i < d.locators.size(); ++i) {
    uint8_t* e = p + h::kLocators + i * h::kLocatorSize;
    const ParentLocator& l = d.locators[i];
    StoreBytes(e + h::kPlatformCode, l.platform_code);
    x.Store32(e + h::kDataSpace, l.data_space);
    x.Store32(e + h::kDataLength, l.data_length);
    StoreBytes(e + h::kLocatorReserved, l.reserved);
    x.Store64(e + h::kPlatformDataOffset, l.data_offset);
  }
  StoreBytes(p + h::kReserved2, d.reserved2);
  StoreBytes(p + a::kLocator1Data, in.locator1_data);
  StoreBytes(p + a::kLocator2Data, in.locator2_data);
  StoreBytes(p + a::kAlternatePath, in.alternate_parent_path);
  p[a::kImageStatus] = in.image_status;
  StoreBytes(p + a::kStatusPadding, in.status_padding);
  platform::StoreLittleEndian64(p + a::kSourceLength,
                                static_cast<uint64_t>(in.source_volume_length));
  StoreBytes(p + a::kSourceExtents, in.source_disk_extents);
  StoreBytes(p + a::kReserved, in.reserved);
  // Covers the first 1,024 bytes and nothing behind them, so a change to the path data or the
  // image status leaves this checksum as it was.
  x.Store32(p + h::kChecksum, HeaderChecksum(out.first<kDynamicHeaderSize>()));
}

HeaderAreaBytes BuildHeaderArea(const HeaderArea& area, ByteOrder order) {
  HeaderAreaBytes out;
  BuildHeaderArea(area, out, order);
  return out;
}

// Sizes, geometry, time stamp and unique ID stay zero for the caller to set, and a differencing
// disk needs its type changed as well. The checksum needs no setting, because BuildFooter computes
// it.
Footer NewFooter() {
  Footer f;
  f.cookie = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
  f.features = 2;
  f.file_format_version = 0x00010000;
  // Points at the dynamic header, which lies directly behind the 512-byte footer copy at the start
  // of the file.
  f.data_offset = kHeaderAreaOffset;
  f.creator_application = Chars4("ZRTA");
  f.creator_version = 0x00010001;
  f.creator_host_os = Chars4("Wi2k");
  f.disk_type = kDiskTypeDynamic;
  return f;
}

HeaderArea NewHeaderArea() {
  HeaderArea a;
  DynamicHeader& d = a.header;
  d.cookie = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};
  // All ones marks the offset as unused: the dynamic header has no further structure to point to.
  d.data_offset = 0xFFFFFFFFFFFFFFFFull;
  d.table_offset = kBatOffset;
  d.header_version = 0x00010000;
  // The number of table entries is left at zero because it depends on the disk's size; the caller
  // has to set it.
  d.block_size = kBlockSize;
  return a;
}

uint32_t FooterChecksum(std::span<const uint8_t, kFooterSize> bytes) {
  return ByteSumComplement(bytes, footer_field::kChecksum);
}

uint32_t HeaderChecksum(std::span<const uint8_t, kDynamicHeaderSize> bytes) {
  return ByteSumComplement(bytes, header_field::kChecksum);
}

uint32_t GetVHDTimeStamp(int64_t unix_seconds) {
  // 946684860 gives 60. The cast keeps the low 32 bits, so a time before 2000 wraps to a large
  // value: 946684799 gives 0xFFFFFFFF.
  return static_cast<uint32_t>(unix_seconds - kVhdEpoch);
}

// Tries 17, then 31, then 63 sectors per track until the cylinders fit in 1,024, and settles for
// 63 if they don't. Divisions round down, so the geometry can describe slightly fewer sectors than
// the disk has. For 204,800 sectors: 204800 / 17 = 12047, heads = 13070 / 1024 = 12, cylinders =
// 12047 / 12 = 1003.
uint32_t GetVHDGeometry(uint64_t total_sectors) {
  constexpr uint64_t kCap = 65535ull * 16 * 255;
  constexpr uint64_t kLarge = 65535ull * 16 * 63;
  // With the cap, the largest disk gives exactly 65,535 cylinders, so the value fits the 16 bits
  // it is shifted into below.
  uint64_t t = std::min(total_sectors, kCap);
  uint64_t sectors_per_track;
  uint64_t heads;
  uint64_t cylinders_times_heads;
  if (t >= kLarge) {
    sectors_per_track = 255;
    heads = 16;
    cylinders_times_heads = t / sectors_per_track;
  } else {
    sectors_per_track = 17;
    cylinders_times_heads = t / sectors_per_track;
    heads = std::max<uint64_t>((cylinders_times_heads + 1023) / 1024, 4);
    // The first test catches exact multiples of 1,024: 5120 gives 5 heads and so 1,024 cylinders,
    // one more than this step allows.
    if (cylinders_times_heads >= heads * 1024 || heads > 16) {
      sectors_per_track = 31;
      heads = 16;
      cylinders_times_heads = t / sectors_per_track;
    }
    // For 2,097,152 sectors, 17 would need 121 heads and 31 gives 67650, which is still too many.
    // 63 gives 33288 and so 2,080 cylinders, packed as 0x0820103F.
    if (cylinders_times_heads >= 16 * 1024) {
      sectors_per_track = 63;
      heads = 16;
      cylinders_times_heads = t / sectors_per_track;
    }
  }
  const uint64_t cylinders = cylinders_times_heads / heads;
  return static_cast<uint32_t>((cylinders << 16) | (heads << 8) | sectors_per_track);
}

void SwapFooter(std::span<uint8_t, kFooterSize> footer) {
  namespace f = footer_field;
  uint8_t* p = footer.data();
  // The GUID is listed here for its first four bytes; its two 16-bit parts follow below and its
  // last eight bytes stay put. Character fields and single bytes are left out. The swapped
  // checksum remains valid, since a byte sum doesn't depend on byte order. A new integer field has
  // to be added here as well as to the codecs.
  for (size_t offset : {f::kFeatures, f::kFileFormatVersion, f::kTimeStamp, f::kCreatorVersion,
                        f::kDiskGeometry, f::kDiskType, f::kChecksum, f::kUniqueId}) {
    Reverse(p + offset, 4);
  }
  for (size_t offset : {f::kDataOffset, f::kOriginalSize, f::kCurrentSize}) Reverse(p + offset, 8);
  Reverse(p + f::kUniqueId + 4, 2);
  Reverse(p + f::kUniqueId + 6, 2);
}

void SwapHeader(std::span<uint8_t, kHeaderAreaSize> header_area) {
  namespace h = header_field;
  uint8_t* p = header_area.data();
  for (size_t offset : {h::kDataOffset, h::kTableOffset}) Reverse(p + offset, 8);
  for (size_t offset : {h::kHeaderVersion, h::kMaxTableEntries, h::kBlockSize, h::kChecksum,
                        h::kParentUniqueId, h::kParentTimeStamp}) {
    Reverse(p + offset, 4);
  }
  Reverse(p + h::kParentUniqueId + 4, 2);
  Reverse(p + h::kParentUniqueId + 6, 2);
  // Entries are converted whether used or not, matching ParseHeaderArea, which loads all eight in
  // the requested order.
  for (size_t i = 0; i < 8; ++i) {
    uint8_t* e = p + h::kLocators + i * h::kLocatorSize;
    Reverse(e + h::kDataSpace, 4);
    Reverse(e + h::kDataLength, 4);
    Reverse(e + h::kPlatformDataOffset, 8);
  }
}

std::optional<uint64_t> BlockCountForDisk(uint64_t current_size) {
  // Adding kBlockSize - 1 for the rounding could wrap and yield a tiny count for a huge size.
  // Otherwise 0 gives 0 blocks, 0x200000 gives 1 and 0x200001 gives 2.
  if (current_size > UINT64_MAX - (kBlockSize - 1)) return std::nullopt;
  return (current_size + kBlockSize - 1) / kBlockSize;
}

std::optional<std::u16string> DecodePathField(std::span<const uint8_t, kPathFieldSize> field) {
  std::u16string text;
  for (size_t i = 0; i < kPathFieldSize / 2; ++i) {
    const char16_t unit = platform::LoadLittleEndian16(field.data() + 2 * i);
    // The first zero ends the text and whatever follows is ignored. A field that starts with zero
    // gives an empty string, which callers must tell apart from nullopt.
    if (unit == 0) return text;
    text.push_back(unit);
  }
  return std::nullopt;
}

bool EncodePathField(std::u16string_view text, std::span<uint8_t, kPathFieldSize> field) {
  if (text.size() > kPathFieldUnits) return false;
  // Clears what an earlier, longer path left behind and supplies the terminator: 255 characters
  // take 510 bytes, so the last two stay zero.
  std::fill(field.begin(), field.end(), uint8_t{0});
  for (size_t i = 0; i < text.size(); ++i) {
    platform::StoreLittleEndian16(field.data() + 2 * i, static_cast<uint16_t>(text[i]));
  }
  return true;
}

bool SetParentLocators(HeaderArea& area, std::u16string_view absolute_path,
                       std::u16string_view relative_path) {
  // Both lengths are checked before anything is written, so one path that is too long can't leave
  // the other half-applied. It is also why the two encode results can be ignored.
  if (absolute_path.size() > kPathFieldUnits || relative_path.size() > kPathFieldUnits) {
    return false;
  }
  (void)EncodePathField(absolute_path, area.locator1_data);
  (void)EncodePathField(relative_path, area.locator2_data);
  ParentLocator& absolute = area.header.locators[0];
  absolute = ParentLocator{};
  absolute.platform_code = Chars4("W2ku");
  absolute.data_space = kPathFieldSize;
  // Counted in bytes without the terminator, so a path of 20 characters gives 40, while the data
  // space is the whole 512-byte field.
  absolute.data_length = static_cast<uint32_t>(absolute_path.size() * 2);
  // Counted from the start of the file, not of the header area.
  absolute.data_offset = kLocator1DataOffset;
  ParentLocator& relative = area.header.locators[1];
  relative = ParentLocator{};
  relative.platform_code = Chars4("W2ru");
  relative.data_space = kPathFieldSize;
  relative.data_length = static_cast<uint32_t>(relative_path.size() * 2);
  relative.data_offset = kLocator2DataOffset;
  return true;
}

bool SetParentUnicodeName(DynamicHeader& header, std::u16string_view name) {
  if (name.size() > kPathFieldUnits) return false;
  // Without the clearing, a shorter name would keep the end of the previous one.
  header.parent_unicode_name.fill(0);
  for (size_t i = 0; i < name.size(); ++i) {
    platform::StoreLittleEndian16(header.parent_unicode_name.data() + 2 * i,
                                  static_cast<uint16_t>(name[i]));
  }
  return true;
}

std::span<const uint8_t, 440> MbrBootCode() { return kBootCode; }

std::array<uint8_t, kSector> BuildMbr(uint8_t partition_type, int64_t volume_length) {
  // The zeros also serve as the disk signature and the three unused partition entries.
  std::array<uint8_t, kSector> mbr{};
  std::copy(kBootCode.begin(), kBootCode.end(), mbr.begin());
  uint8_t* entry = mbr.data() + 446;  // partition entry 1; CHS fields stay zero
  entry[4] = partition_type;
  // Sector 4,096 is byte 0x200000, exactly one block in, so the volume starts with block 1 and
  // block 0 is left to the MBR.
  platform::StoreLittleEndian32(entry + 8, kPartitionFirstSector);
  // The entry counts 32 bits of sectors; volumes of 2 TiB and more keep the low bits.
  platform::StoreLittleEndian32(entry + 12,
                                static_cast<uint32_t>(static_cast<uint64_t>(volume_length) / 512));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return mbr;
}

std::array<uint8_t, kBlock0MetaSize> BuildBlock0(uint8_t partition_type, int64_t volume_length) {
  std::array<uint8_t, kBlock0MetaSize> block0{};
  block0[0] = 0xFF;  // sectors 0..7 of the block present
  const auto mbr = BuildMbr(partition_type, volume_length);
  // The sector bitmap comes first in a block's slot, so the MBR lands at byte 512 of this buffer.
  std::copy(mbr.begin(), mbr.end(), block0.begin() + kSectorBitmapSize);
  return block0;
}

uint8_t Block0PartitionType(std::span<const uint8_t, kBlock0MetaSize> block0) {
  // Byte 962, the same one BuildMbr sets as entry[4]. The boot signature is not checked.
  return block0[kSectorBitmapSize + 446 + 4];
}

int WriteHeaderFooter(platform::File& file, std::span<const uint8_t, kHeaderAreaSize> header_area,
                      std::span<const uint8_t, kFooterSize> footer, std::span<const uint8_t> bat,
                      std::span<const uint8_t> block0) {
  // A write that succeeds but stores fewer bytes than asked counts as a failure too.
  auto write_all = [&file](std::span<const uint8_t> data) {
    uint32_t written = 0;
    return platform::WriteFile(file, data, &written) && written == data.size();
  };
  // Cuts at the current position, so the caller must leave the file positioned behind its last
  // data block, as BlockStream::Finish does. Positioned earlier, the call would cut off blocks.
  if (!platform::SetEndOfFile(file)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:SetEndOfFile failed.");
    return 0;
  }
  if (!platform::SetFilePointerEx(file, 0, nullptr, platform::FILE_BEGIN)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:SetFilePointerEx failed.");
    return 0;
  }
  // From here each write relies on the position the last one left: footer copy at 0, header area
  // at 0x200, BAT at 0xE00, block 0 right behind the BAT. A failure returns at once and leaves
  // what was already written.
  if (!write_all(footer)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:WriteFile Footer failed.");
    return 0;
  }
  if (!write_all(header_area)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:WriteFile Header failed.");
    return 0;
  }
  if (!write_all(bat)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:WriteFile BAT failed.");
    return 0;
  }
  // An empty span leaves the bytes behind the BAT as they are. A span of the wrong size is refused
  // before writing and logged like a failed write.
  if (!block0.empty() && (block0.size() != kBlock0MetaSize || !write_all(block0))) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:WriteFile MBR failed.");
    return 0;
  }
  // The writes so far ended in the metadata at the front; the trailing footer belongs behind the
  // data blocks.
  if (!platform::SetFilePointerEx(file, 0, nullptr, platform::FILE_END)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:SetFilePointerEx2 failed.");
    return 0;
  }
  if (!write_all(footer)) {
    WriteLog(LOG_ERROR, u"WriteHeaderFooter:WriteFile Footer2 failed.");
    return 0;
  }
  return 1;
}

BlockStream::Result BlockStream::Put(platform::File& file,
                                     std::span<const uint8_t, kSectorBitmapSize> bitmap,
                                     std::span<const uint8_t, kBlockSize> data) {
  const int64_t end = next_ + int64_t{kSectorBitmapSize} + int64_t{kBlockSize};
  // The part of this block past the last 4 KiB boundary. With a first block at 0x201200, the end
  // is 0x401400, so 0x400 bytes are kept and the write stops at 0x401000. The next block ends at
  // 0x601600 and keeps 0x600.
  const size_t kept = static_cast<size_t>(end % int64_t{kAlignment});
  if (!platform::SetFilePointerEx(file, written_to_, nullptr, platform::FILE_BEGIN)) {
    return Result::kPositionFailed;
  }
  std::array<std::span<const uint8_t>, 3> pieces;
  size_t count = 0;
  // These bytes lie between written_to_ and next_, so they must come before the bitmap for
  // everything to land in its place.
  if (carried_ > 0) pieces[count++] = std::span<const uint8_t>(tail_.data(), carried_);
  pieces[count++] = bitmap;
  pieces[count++] = data.first(kBlockSize - kept);
  uint32_t written = 0;
  const bool wrote = platform::WriteFileGather(
      file, std::span<const std::span<const uint8_t>>(pieces.data(), count), &written);
  // The order of these checks decides the result: first whether the bitmap got through, then
  // whether the system reported an error, and last whether a write without an error was short.
  if (written < carried_ + kSectorBitmapSize) return Result::kBitmapFailed;
  if (!wrote) return Result::kDataFailed;
  if (written != carried_ + kSectorBitmapSize + kBlockSize - kept) return Result::kDataShort;
  // Waits until the write has succeeded, because tail_ was one of its sources. An earlier return
  // changes no member, so the stream still describes the state before this block.
  std::memcpy(tail_.data(), data.data() + kBlockSize - kept, kept);
  carried_ = kept;
  written_to_ = end - static_cast<int64_t>(kept);
  next_ = end;
  return Result::kWritten;
}

void BlockStream::Written() {
  // Drops the carried bytes without writing them, so they must already be in the file, put there
  // by Finish or by whoever wrote the block.
  next_ += int64_t{kSectorBitmapSize} + int64_t{kBlockSize};
  written_to_ = next_;
  carried_ = 0;
}

int BlockStream::Finish(platform::File& file) {
  // Positions even when nothing is carried, because the caller relies on the position being behind
  // the last block.
  if (!platform::SetFilePointerEx(file, written_to_, nullptr, platform::FILE_BEGIN)) return -1;
  if (carried_ == 0) return 1;
  uint32_t written = 0;
  if (!platform::WriteFile(file, std::span<const uint8_t>(tail_.data(), carried_), &written) ||
      written != carried_) {
    return 0;
  }
  // Reached only after a full write. After a failure the carried bytes are still held, and Finish
  // can be called again.
  written_to_ = next_;
  carried_ = 0;
  return 1;
}

}  // namespace qvn
