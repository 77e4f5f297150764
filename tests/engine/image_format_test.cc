/*
 * Pins the byte layout of the image file: sizes and offsets derived from the volume length, codecs
 * for the footer and header area, checksums, path fields and the boot record. The codec tests
 * compare the engine's output with files made by test::ImageBuilder, then parse those bytes back,
 * so writing and reading are held to the same layout. The pure functions are tested on values
 * alone. WriteHeaderFooter needs a real file, so its fixture prepares one through the platform
 * layer, and the tests examine either the finished bytes or the log line of one injected failure.
 */
#include "engine/image_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/image_chain.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"

namespace qvn {
namespace {

using test::operator""_MiB;
using test::operator""_GiB;

// Gives a view into the string, not a copy, and checks no bounds. The string must outlive the
// span, and offset + size must lie within it. Callers add first<N>() where a codec wants a
// fixed-size span.
std::span<const uint8_t> Bytes(const std::string& s, size_t offset, size_t size) {
  return {reinterpret_cast<const uint8_t*>(s.data()) + offset, size};
}
std::string Str(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Copies the bytes as they stand, with no group swapped, so the later memcmp calls can compare a
// parsed GUID directly with the array it came from.
platform::Guid GuidOf(std::array<uint8_t, 16> bytes) {
  platform::Guid g;
  std::memcpy(g.bytes, bytes.data(), 16);
  return g;
}

// All sixteen bytes differ from one another, here and in kParentId, so a swapped group or a mix-up
// of the two ids shows in a comparison.
constexpr std::array<uint8_t, 16> kId = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                         1,    2,    3,    4,    5,    6,    7,    8};
constexpr std::array<uint8_t, 16> kParentId = {0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0x78, 0x56,
                                               9,    10,   11,   12,   13,   14,   15,   16};

TEST(ImageFormatTest, WorkedFiguresOfTheTable) {
  // 10 GiB: E = 5,121, B = 20,992, block 0 at sector 48, first data block at 2,122,240.
  const uint64_t e = BlockCountForVolume(10_GiB);
  // 10 GiB / 2 MiB = 5,120 blocks, plus the entry for block 0. The table takes 5,121 × 4 = 20,484
  // bytes, padded to 41 sectors = 20,992. It starts at 0xE00, which is sector 7, so block 0
  // follows at sector 7 + 41 = 48.
  EXPECT_EQ(e, 5121u);
  EXPECT_EQ(BatSizeForBlocks(e), 20992u);
  EXPECT_EQ(Block0Sector(20992), 48u);
  EXPECT_EQ(FirstDataBlockOffset(20992), 2122240u);
  EXPECT_EQ(BlockCountForDisk(10_GiB + 2_MiB), e);  // the reader's derivation agrees
  // An exact multiple of 2 MB gets L / 2 MB + 1 entries; a partial block counts.
  EXPECT_EQ(BlockCountForVolume(10_MiB), 6u);
  // One sector past 10 MiB opens a sixth data block, and block 0 makes seven entries.
  EXPECT_EQ(BlockCountForVolume(10_MiB + 512), 7u);
  // E × 4 not a multiple of 512 is padded up to B.
  EXPECT_EQ(BatSizeForBlocks(6), 512u);
  // 129 entries need 516 bytes, four more than one sector holds, so the table grows to two
  // sectors.
  EXPECT_EQ(BatSizeForBlocks(129), 1024u);
  // The terms are the start of the table, the table itself, block 0's sector bitmap and its 2 MiB
  // of data. The first data block's slot starts right behind them.
  EXPECT_EQ(FirstDataBlockOffset(512), 0xE00u + 512 + 512 + 2_MiB);
  EXPECT_EQ(BlockCountForDisk(UINT64_MAX), std::nullopt);
}

TEST(ImageFormatTest, GeometryRule) {
  struct Case {
    uint64_t sectors;
    uint32_t cylinders, heads, sectors_per_track;
  };
  // The sector counts sit on both sides of the rule's limits. 65535 × 16 × 63 = 66059280, so one
  // sector fewer still gets 63 sectors per track, and 66059279 / 1008 rounds down to 65534
  // cylinders. From 66059280 on the track has 255 sectors, and 66059280 / 4080 = 16191. 65535 × 16
  // × 255 = 267382800 is the largest disk that can be expressed; larger ones keep that same
  // geometry.
  const Case cases[] = {
      {(10_GiB + 2_MiB) / 512, 20809, 16, 63},
      {(100_MiB + 2_MiB) / 512, 421, 16, 31},
      {(10_MiB + 2_MiB) / 512, 361, 4, 17},
      {66059279, 65534, 16, 63},
      {66059280, 16191, 16, 255},
      {267382800, 65535, 16, 255},
      {267382801, 65535, 16, 255},
      {uint64_t{1} << 40, 65535, 16, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const uint32_t g = GetVHDGeometry(c.sectors);
    // The result packs cylinders into the high 16 bits, heads into the next 8 and sectors per
    // track into the low 8.
    EXPECT_EQ(g >> 16, c.cylinders);
    EXPECT_EQ((g >> 8) & 0xFF, c.heads);
    EXPECT_EQ(g & 0xFF, c.sectors_per_track);
    EXPECT_EQ(g, test::ReferenceGeometry(c.sectors));
  }
  EXPECT_EQ((10_MiB + 2_MiB) / 512, 24576u);
}

TEST(ImageFormatTest, TimeStampAndSwap64) {
  // Time stamps count seconds from 2000-01-01 00:00:00 UTC, which is 946684800 in Unix time, so
  // that instant maps to 0.
  EXPECT_EQ(GetVHDTimeStamp(946684800), 0u);
  EXPECT_EQ(GetVHDTimeStamp(946684800 + 86400), 86400u);
  EXPECT_EQ(GetVHDTimeStamp(1704067200), 757382400u);  // 2024-01-01 00:00:00 UTC
  EXPECT_EQ(Swap64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(Swap64(Swap64(0xDEADBEEF00C0FFEEull)), 0xDEADBEEF00C0FFEEull);
}

// The engine's codecs produce the bytes a hand-written file holds.
TEST(ImageFormatTest, CodecsMatchHandWrittenBytes) {
  const std::string file = test::ImageBuilder()
                               .Dynamic(10_MiB)
                               .Parent(u"..\\Backup 2024-01-02 030405\\C.qvn",
                                       u"D:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup "
                                       u"2024-01-02 030405\\C.qvn",
                                       kParentId)
                               .Alternate(u"..\\..\\..\\Catalog\\PC.x.qvn")
                               .Status(IMAGE_CUMUL_RESYNC)
                               .UniqueId(kId)
                               .TimeStamp(0x2D5A1234)
                               .ParentTimeStamp(0x2D5A1000)
                               .SourceExtent(1, 0x100000, 10_MiB)
                               .Build();

  Footer footer = NewFooter();
  footer.time_stamp = 0x2D5A1234;
  // The disk is 2 MiB longer than the 10 MiB volume because block 0, with the boot record, comes
  // before the volume's data.
  footer.original_size = footer.current_size = 12_MiB;
  footer.disk_geometry = GetVHDGeometry(12_MiB / 512);
  footer.disk_type = kDiskTypeDifferencing;
  footer.unique_id = GuidOf(kId);
  EXPECT_EQ(Str(BuildFooter(footer)), file.substr(0, 512));

  HeaderArea area = NewHeaderArea();
  // Five data blocks for 10 MiB plus block 0.
  area.header.max_table_entries = 6;
  area.header.parent_unique_id = GuidOf(kParentId);
  area.header.parent_time_stamp = 0x2D5A1000;
  ASSERT_TRUE(SetParentUnicodeName(area.header, u"C.qvn"));
  ASSERT_TRUE(SetParentLocators(
      area, u"D:\\QVNImageBackup\\RecoveryPoint\\PC\\Backup 2024-01-02 030405\\C.qvn",
      u"..\\Backup 2024-01-02 030405\\C.qvn"));
  ASSERT_TRUE(EncodePathField(u"..\\..\\..\\Catalog\\PC.x.qvn", area.alternate_parent_path));
  area.image_status = IMAGE_CUMUL_RESYNC;
  area.source_volume_length = 10_MiB;
  // The extents are taken from the built file as raw bytes. 0xC0C in the file is 0xA0C in the
  // header area, which starts at 0x200, so the comparison below checks where they are placed, not
  // how they are encoded.
  std::memcpy(area.source_disk_extents.data(), file.data() + 0xC0C, kDiskExtentsSize);
  EXPECT_EQ(Str(BuildHeaderArea(area)), file.substr(0x200, 3072));

  // And parsing gives the fields back.
  const Footer parsed = ParseFooter(Bytes(file, 0, 512).first<512>());
  EXPECT_EQ(parsed.current_size, 12_MiB);
  EXPECT_EQ(parsed.disk_type, 4u);
  EXPECT_EQ(std::memcmp(parsed.unique_id.bytes, kId.data(), 16), 0);
  EXPECT_EQ(parsed.checksum, test::PeekBigEndian32(file, 64));
  const HeaderArea parsed_area = ParseHeaderArea(Bytes(file, 0x200, 3072).first<3072>());
  EXPECT_EQ(parsed_area.header.max_table_entries, 6u);
  EXPECT_EQ(std::memcmp(parsed_area.header.parent_unique_id.bytes, kParentId.data(), 16), 0);
  // Locator offsets count from the start of the file, not of the header area: 0x800 is 0x600 into
  // the area.
  EXPECT_EQ(parsed_area.header.locators[1].data_offset, 0x800u);
  EXPECT_EQ(DecodePathField(parsed_area.locator2_data), u"..\\Backup 2024-01-02 030405\\C.qvn");
  EXPECT_EQ(parsed_area.image_status, IMAGE_CUMUL_RESYNC);
  EXPECT_EQ(parsed_area.source_volume_length, static_cast<int64_t>(10_MiB));
}

TEST(ImageFormatTest, SwapsConvertBetweenOrders) {
  const std::string file =
      test::ImageBuilder().Dynamic(100_MiB).Parent(u"..\\A\\C.qvn", u"D:\\x", kParentId).Build();
  FooterBytes footer;
  std::memcpy(footer.data(), file.data(), 512);
  HeaderAreaBytes area;
  std::memcpy(area.data(), file.data() + 0x200, 3072);

  // Host order is what the typed codec writes in host order, and back.
  FooterBytes host_footer = footer;
  // The swap works in place and is its own inverse, so the second call further down must restore
  // the original bytes exactly.
  SwapFooter(host_footer);
  EXPECT_NE(host_footer, footer);
  EXPECT_EQ(host_footer, BuildFooter(ParseFooter(footer), ByteOrder::kHost));
  EXPECT_EQ(ParseFooter(host_footer, ByteOrder::kHost).current_size, 102_MiB);
  SwapFooter(host_footer);
  EXPECT_EQ(host_footer, footer);

  HeaderAreaBytes host_area = area;
  SwapHeader(host_area);
  EXPECT_EQ(host_area, BuildHeaderArea(ParseHeaderArea(area), ByteOrder::kHost));
  // Locator data and own fields are never converted.
  EXPECT_EQ(std::memcmp(host_area.data() + 0x400, area.data() + 0x400, 3072 - 0x400), 0);
  SwapHeader(host_area);
  EXPECT_EQ(host_area, area);
}

TEST(ImageFormatTest, ChecksumsFollowTheByteSumRule) {
  std::string file = test::ImageBuilder().Dynamic(10_MiB).Build();
  const auto footer = Bytes(file, 0, 512).first<512>();
  const auto header = Bytes(file, 0x200, 1024).first<1024>();
  EXPECT_EQ(FooterChecksum(footer), test::PeekBigEndian32(file, 64));
  EXPECT_EQ(HeaderChecksum(header), test::PeekBigEndian32(file, 0x200 + 36));
  // One changed field changes the sum; the Checksum field itself does not count.
  test::PokeBigEndian32(file, 64, 0);
  // The checksum is the complement of the byte sum, so clearing the stored field does not make the
  // computed value zero.
  EXPECT_NE(FooterChecksum(Bytes(file, 0, 512).first<512>()), 0u);
  EXPECT_EQ(FooterChecksum(Bytes(file, 0, 512).first<512>()),
            test::ReferenceChecksum(file, 0, 512, 64));
  const uint32_t before = FooterChecksum(Bytes(file, 0, 512).first<512>());
  // Byte 63 is the low byte of the big-endian disk type, which goes from 3 to 4. The byte sum
  // rises by one, so its complement falls by one.
  file[60 + 3] = 4;
  EXPECT_EQ(FooterChecksum(Bytes(file, 0, 512).first<512>()), before - 1);
}

TEST(ImageFormatTest, PathFieldsKeepATerminator) {
  std::array<uint8_t, 512> field{};
  // The field holds 256 UTF-16 units. 255 characters fit with the terminating zero, whose first
  // byte is at 510; 256 characters would leave no room for it, so the call is refused before
  // anything is written.
  EXPECT_TRUE(EncodePathField(std::u16string(255, u'a'), field));
  EXPECT_EQ(DecodePathField(field), std::u16string(255, u'a'));
  EXPECT_EQ(field[510], 0);
  EXPECT_FALSE(EncodePathField(std::u16string(256, u'b'), field));
  EXPECT_EQ(field[0], 'a');  // untouched
  field.fill(0x41);          // no zero unit anywhere
  EXPECT_EQ(DecodePathField(field), std::nullopt);
  field.fill(0);
  EXPECT_EQ(DecodePathField(field), u"");

  HeaderArea area;
  // The first path is too long for its field. The call must fail without recording a length, so
  // the header never points at a path that was not stored.
  EXPECT_FALSE(SetParentLocators(area, std::u16string(256, u'x'), u"..\\A\\C.qvn"));
  EXPECT_EQ(area.header.locators[0].data_length, 0u);
  EXPECT_TRUE(SetParentLocators(area, u"D:\\a", u"..\\A\\C.qvn"));
  // Lengths are in bytes and leave out the terminator: 4 units give 8, and the 10 units of the
  // relative path give 20.
  EXPECT_EQ(area.header.locators[0].data_length, 8u);
  EXPECT_EQ(area.header.locators[1].data_length, 20u);
  EXPECT_EQ(area.header.locators[2].data_offset, 0u);
}

TEST(ImageFormatTest, MasterBootRecord) {
  const auto mbr = BuildMbr(7, 10_MiB);
  // The boot program comes first; signature and bytes 444..445 are zero.
  EXPECT_EQ(std::memcmp(mbr.data(), MbrBootCode().data(), 440), 0);
  EXPECT_EQ(mbr[0], 0xFA);
  for (int i = 440; i < 446; ++i) EXPECT_EQ(mbr[i], 0) << i;
  const uint8_t* e = mbr.data() + 446;
  EXPECT_EQ(e[0], 0);
  EXPECT_EQ(e[1] | e[2] | e[3] | e[5] | e[6] | e[7], 0);
  EXPECT_EQ(e[4], 7);
  // The partition starts behind block 0's 2 MiB, which is 4096 sectors, and 10 MiB is 20480
  // sectors.
  EXPECT_EQ(platform::LoadLittleEndian32(e + 8), 4096u);
  EXPECT_EQ(platform::LoadLittleEndian32(e + 12), 20480u);
  for (int i = 462; i < 510; ++i) EXPECT_EQ(mbr[i], 0) << i;
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  // 2 TiB and more: the low 32 bits of the sector count.
  const auto big = BuildMbr(7, (int64_t{1} << 41) + 1_MiB);
  // 2^41 bytes are 2^32 sectors, which vanish from the 32-bit field; the extra 1 MiB leaves 2048.
  EXPECT_EQ(platform::LoadLittleEndian32(big.data() + 446 + 12), 2048u);

  const auto block0 = BuildBlock0(0x42, 10_MiB);
  // Block 0 opens with its sector bitmap, one bit per sector. 0xFF marks the first eight sectors
  // as held, and the boot record follows at byte 512.
  EXPECT_EQ(block0[0], 0xFF);
  for (int i = 1; i < 512; ++i) ASSERT_EQ(block0[i], 0) << i;
  EXPECT_EQ(Block0PartitionType(block0), 0x42);
  EXPECT_EQ(block0[512 + 510], 0x55);
}

// Supplies a file in the state WriteHeaderFooter expects: block data already in place and the file
// position at the end of what is to be kept. The position is an input, since the file is cut there
// before the closing footer is written.
class WriteHeaderFooterTest : public ::testing::Test {
 protected:
  // A file with two blocks' worth of bytes written, positioned at their end
  // plus some stray bytes that the write must cut off.
  platform::File Prepare() {
    platform::File file =
        platform::CreateFile(path_, platform::GENERIC_WRITE | platform::GENERIC_READ, 0,
                             platform::CREATE_ALWAYS, platform::FILE_FLAG_NO_BUFFERING);
    EXPECT_TRUE(file.valid());
    std::fill(block_.begin(), block_.end(), uint8_t{0x5A});
    // The stray bytes go one block slot (2 MiB + 512) past the first data block. The file is then
    // positioned back to write the block that stays, which leaves the position 4096 bytes behind
    // FirstDataBlockOffset(512), with the stray bytes beyond it.
    EXPECT_TRUE(platform::SetFilePointerEx(file, FirstDataBlockOffset(512) + 0x200200, nullptr,
                                           platform::FILE_BEGIN));
    uint32_t written = 0;
    EXPECT_TRUE(platform::WriteFile(file, block_, &written));
    EXPECT_TRUE(
        platform::SetFilePointerEx(file, FirstDataBlockOffset(512), nullptr, platform::FILE_BEGIN));
    EXPECT_TRUE(platform::WriteFile(file, block_, &written));
    return file;
  }

  test::EngineHost host_;
  const std::u16string path_ = u"D:\\C.qvn.new";
  // Unbuffered files take only sector-aligned buffers, offsets and lengths, hence the alignment
  // here and on the buffers in the tests, and a size that is a multiple of 512.
  alignas(512) std::array<uint8_t, 512 * 8> block_{};
};

TEST_F(WriteHeaderFooterTest, LaysDownTheMetadata) {
  Footer footer = NewFooter();
  footer.current_size = footer.original_size = 10_MiB + 2_MiB;
  alignas(512) FooterBytes footer_bytes = BuildFooter(footer);
  alignas(512) HeaderAreaBytes area_bytes = BuildHeaderArea(NewHeaderArea());
  alignas(512) std::array<uint8_t, 512> bat;
  // A non-zero fill tells the table apart from the zeros around it, so a table written at the
  // wrong offset fails the comparison.
  bat.fill(0xFF);
  alignas(512) auto block0 = BuildBlock0(7, 10_MiB);

  platform::File file = Prepare();
  ASSERT_EQ(WriteHeaderFooter(file, area_bytes, footer_bytes, bat, block0), 1);
  file.Close();
  const std::string bytes = test::ReadFileBytes(host_.LinuxPath(path_));
  // Cut at the position (the stray block is gone): one block slot and the footer.
  ASSERT_EQ(bytes.size(), FirstDataBlockOffset(512) + 4096 + 512);
  EXPECT_EQ(bytes.substr(0, 512), Str(footer_bytes));
  EXPECT_EQ(bytes.substr(bytes.size() - 512), Str(footer_bytes));
  EXPECT_EQ(bytes.substr(512, 3072), Str(area_bytes));
  EXPECT_EQ(bytes.substr(0xE00, 512), Str(bat));
  EXPECT_EQ(bytes.substr(0xE00 + 512, 1024), Str(block0));
  // Only 1024 bytes of block 0 are written. The rest of its slot was skipped by seeking and reads
  // as zeros.
  EXPECT_EQ(bytes.substr(0xE00 + 512 + 1024, 16), std::string(16, '\0'));
  // The block data written earlier must survive: the metadata ends before this offset.
  EXPECT_EQ(bytes[FirstDataBlockOffset(512)], 0x5A);
}

TEST_F(WriteHeaderFooterTest, EachFailingStepLogsItsLine) {
  struct Case {
    platform::FaultCall call;
    // Calls of the same kind that succeed before the one that fails. The writes run footer,
    // header, table, block 0, closing footer, so skip 2 hits the table.
    int skip;
    bool with_block0;
    const char16_t* line;
  };
  // The last case passes no block 0. That write is then left out, and the fourth write, skip 3, is
  // the closing footer instead of the boot record.
  const Case cases[] = {
      {platform::FaultCall::kSetEndOfFile, 0, true, u"WriteHeaderFooter:SetEndOfFile failed."},
      {platform::FaultCall::kSetFilePointer, 0, true,
       u"WriteHeaderFooter:SetFilePointerEx failed."},
      {platform::FaultCall::kWriteFile, 0, true, u"WriteHeaderFooter:WriteFile Footer failed."},
      {platform::FaultCall::kWriteFile, 1, true, u"WriteHeaderFooter:WriteFile Header failed."},
      {platform::FaultCall::kWriteFile, 2, true, u"WriteHeaderFooter:WriteFile BAT failed."},
      {platform::FaultCall::kWriteFile, 3, true, u"WriteHeaderFooter:WriteFile MBR failed."},
      {platform::FaultCall::kSetFilePointer, 1, true,
       u"WriteHeaderFooter:SetFilePointerEx2 failed."},
      {platform::FaultCall::kWriteFile, 4, true, u"WriteHeaderFooter:WriteFile Footer2 failed."},
      {platform::FaultCall::kWriteFile, 3, false, u"WriteHeaderFooter:WriteFile Footer2 failed."},
  };
  alignas(512) FooterBytes footer_bytes = BuildFooter(NewFooter());
  alignas(512) HeaderAreaBytes area_bytes = BuildHeaderArea(NewHeaderArea());
  alignas(512) std::array<uint8_t, 512> bat{};
  alignas(512) auto block0 = BuildBlock0(7, 10_MiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.line));
    platform::File file = Prepare();
    // The log grows across the cases, so each one counts from its own starting length and must add
    // exactly one line.
    const size_t before = host_.LogLines().size();
    int result;
    {
      // Armed only after Prepare, whose own seeks and writes would otherwise use up the skip
      // count. The inner scope disarms it before the log is read.
      platform::ScopedFault fault(c.call, u"", platform::ERROR_DISK_FULL, 1, c.skip);
      result = WriteHeaderFooter(
          file, area_bytes, footer_bytes, bat,
          c.with_block0 ? std::span<const uint8_t>(block0) : std::span<const uint8_t>());
    }
    EXPECT_EQ(result, 0);
    const auto lines = host_.LogLines();
    ASSERT_EQ(lines.size(), before + 1);
    // Only the end of the line is compared, because the text in front of it varies with the time
    // of the run.
    EXPECT_TRUE(lines.back().ends_with(std::u16string(u"  Error: ") + c.line));
  }
}

}  // namespace
}  // namespace qvn
