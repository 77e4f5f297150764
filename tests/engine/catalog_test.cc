/*
 * Exercises the catalog and the finishing of a backup image end to end, inside a fixture store
 * whose paths look like D:\QVNImageBackup. Most tests write a working C.qvn.new in a recovery
 * point folder, pass it to FillFullImage, then compare the bytes of the resulting images with the
 * names and GUIDs in the catalog. Names in the catalog are relative, so the current directory is
 * shared state: it has to be a recovery point folder whenever such a name is opened. Runs within
 * one test build on each other through the catalog, which makes the order of days and methods part
 * of each expectation. The failure tests inject faults into single platform calls and check that
 * the catalog still names images that exist.
 */
#include "engine/catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/image_chain.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

using test::DatedFolder;
using test::operator""_MiB;

// The volume is 10 MiB, while the virtual disk made for it is 12 MiB: block 0 (2 MiB) holds the
// partition table and the volume starts at block 1.
constexpr int64_t kLength = 10 * 1024 * 1024;
// Relative to a recovery point folder: three levels up lead from
// D:\QVNImageBackup\RecoveryPoint\QVNHOST\<folder> to D:\QVNImageBackup. The part before the file
// name is 17 characters long, which is why the tests cut names with substr(16), keeping the
// backslash, or substr(17), the bare file name.
const std::u16string kCatalogRef = u"..\\..\\..\\Catalog\\QVNHOST.cat";

// A GUID field of a written file (VHD order) in in-memory order.
platform::Guid IdAt(const std::string& file, size_t offset) {
  // Position i of the file goes to order[i] in memory, which reverses the first three GUID fields
  // and leaves the last eight bytes alone. File bytes AA 11 22 33 become 33 22 11 AA, the form
  // GuidText prints as aa112233.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  platform::Guid g;
  for (int i = 0; i < 16; ++i) g.bytes[order[i]] = static_cast<uint8_t>(file[offset + i]);
  return g;
}
bool Same(const platform::Guid& a, const platform::Guid& b) {
  return std::memcmp(a.bytes, b.bytes, 16) == 0;
}
// The form in which the catalog and the parent fields name a recovery point's image: one level up,
// then into the dated folder. It resolves only while the current directory is a folder beside that
// one.
std::u16string Sibling(int n) { return u"..\\" + DatedFolder(n) + u"\\C.qvn"; }

// What a caller of FillFullImage can observe afterwards, copied out because the VolumeBackupInfo
// is local to Finish. An image_name still set after success marks an image that has to be merged
// or re-parented; an empty one means nothing is left to do.
struct Finished {
  int result = 0;
  std::u16string image_name;
  bool handle_open = false;
};

// Gives each test its own host and store, and the helpers that run one backup and read back what
// it left. Tests start without a catalog, so those needing a base make a full run first.
class CatalogTest : public ::testing::Test {
 protected:
  // Closes the chain a test may have opened with CreateVHDHandle. TearDown runs before the members
  // are destroyed, so the images are released while the store and host still exist.
  void TearDown() override { CloseVHDHandle(); }

  // Changes the process-wide current directory, and nothing restores it. Later relative names,
  // such as C.qvn or those read from the catalog, resolve against the folder entered last.
  std::u16string Enter(std::u16string_view folder) {
    const std::u16string path = store_.RecoveryPoint(folder);
    EXPECT_TRUE(platform::SetCurrentDirectory(path));
    return path;
  }

  // Writes C.qvn.new in |folder| as the image writer does and finishes it.
  Finished Finish(std::u16string_view folder, int32_t method, bool custom = false,
                  const std::vector<test::TestBlock>& blocks = {}) {
    // The folder has to be entered first: both the working image and FillFullImage use names
    // relative to it.
    Enter(folder);
    VolumeBackupInfo info;
    info.Method = method;
    info.IsCustom = custom ? 1 : 0;
    test::WorkingImage image = test::WriteWorkingImage(info, u'C', kLength, blocks);
    Finished out;
    out.result = FillFullImage(info, image.span(), kCatalogRef);
    out.image_name = info.ImageName.data();
    out.handle_open = info.ImageHandle.valid();
    return out;
  }
  Finished Finish(int day, int32_t method) { return Finish(DatedFolder(day), method); }

  // Drops the first 23 characters of a log line and the blanks after them, so that messages
  // compare without their prefix. Lines of 23 characters or fewer keep their text and lose only
  // leading blanks.
  std::vector<std::u16string> Logged() const {
    std::vector<std::u16string> out;
    for (const std::u16string& line : host_.LogLines()) {
      std::u16string message = line.size() > 23 ? line.substr(23) : line;
      message.erase(0, message.find_first_not_of(u' '));
      out.push_back(message);
    }
    return out;
  }

  CatalogFile Catalog() const { return CatalogFile(store_.CatalogPath()); }
  // Every non-empty name of the catalog names a file (seen from the current folder).
  void ExpectCatalogNamesExist() const {
    // Empty names are skipped because a section may validly have none, as the Last sections do
    // after a custom full run. The others are looked up as stored, so call this only from inside a
    // recovery point folder.
    for (auto section : {kLastBackup, kLastIncrFullBackup, kLastFullBackup, kBaseBackup}) {
      const std::u16string name = Catalog().ReadName(section, u'C');
      if (name.empty()) continue;
      EXPECT_NE(platform::GetFileAttributes(name), platform::INVALID_FILE_ATTRIBUTES)
          << platform::ToUtf8(name);
    }
  }

  // Declared before store_, which is constructed from it. Members are destroyed in reverse order,
  // so the store goes first.
  test::EngineHost host_;
  test::StoreFixture store_{host_};
};

TEST(StoreNamesTest, Forms) {
  EXPECT_EQ(CatalogFilePath(u"D:", u"PC"), u"D:\\QVNImageBackup\\Catalog\\PC.cat");
  EXPECT_EQ(CatalogFilePath(u"\\\\srv\\share", u"PC"),
            u"\\\\srv\\share\\QVNImageBackup\\Catalog\\PC.cat");
  EXPECT_EQ(CatalogReference(u"PC"), u"..\\..\\..\\Catalog\\PC.cat");
  EXPECT_EQ(RecoveryPointRoot(u"D:", u"PC"), u"D:\\QVNImageBackup\\RecoveryPoint\\PC");
  // The C library counts years from 1900 and months from 0, so 124 and 2 stand for March 2024.
  // Single-digit values show the zero padding on which both the fixed length of 24 and the sort
  // order depend.
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(RecoveryPointFolderName(t), u"Backup 2024-03-05 070809");
  EXPECT_EQ(RecoveryPointFolderName(t).size(), 24u);
  t.tm_hour = 23;
  // 230809 on the 5th still sorts before 000000 on the 6th, because the date precedes the time in
  // the text.
  EXPECT_LT(RecoveryPointFolderName(t), u"Backup 2024-03-06 000000");  // text order is time order
  platform::Guid g;
  // In-memory order: the first three fields are little-endian, so 33 22 11 AA must print as
  // aa112233, while the last eight bytes print in the order they are stored.
  const uint8_t bytes[16] = {0x33, 0x22, 0x11, 0xAA, 0x55, 0x44, 0x77, 0x66,
                             0x88, 0x99, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
  std::memcpy(g.bytes, bytes, 16);
  EXPECT_EQ(GuidText(g), u"aa112233-4455-6677-8899-bbccddeef001");
  EXPECT_EQ(BaseImageFileName(u"PC", g), u"PC.aa112233-4455-6677-8899-bbccddeef001.qvn");
  // The key spelling is part of the stored format: another spelling would no longer find the
  // values in existing catalogs.
  EXPECT_EQ(CatalogKey(u'E', u"BASELENTH"), u"E_BASELENTH");
}

TEST_F(CatalogTest, ValuesAndTheirStoredForm) {
  const CatalogFile catalog = Catalog();
  // Defaults of a missing file and missing keys.
  EXPECT_EQ(catalog.ReadName(kLastBackup, u'C'), u"");
  EXPECT_TRUE(Same(catalog.ReadGuid(kBaseBackup, u'C'), platform::Guid{}));
  EXPECT_EQ(catalog.ReadIncrTimes(u'C'), 0u);
  // A missing type reads as 7, the same value that is written further down. Reading it back
  // therefore can't prove that it was stored; only the check of the catalog's text for C_TYPE
  // does.
  EXPECT_EQ(catalog.ReadPartitionType(u'C'), 7);
  EXPECT_EQ(catalog.ReadBaseLength(u'C'), 0);

  platform::Guid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(catalog.WriteName(kLastBackup, u'C', Sibling(1)));
  ASSERT_TRUE(catalog.WriteGuid(kLastBackup, u'C', id));
  ASSERT_TRUE(catalog.WriteIncrTimes(u'C', 11));
  ASSERT_TRUE(catalog.WritePartitionType(u'C', 7));
  // A negative length shows that the sign survives the eight stored bytes.
  ASSERT_TRUE(catalog.WriteBaseLength(u'C', -kLength));
  EXPECT_EQ(catalog.ReadName(kLastBackup, u'C'), Sibling(1));
  EXPECT_EQ(catalog.ReadName(kLastBackup, u'D'), u"");  // each letter has its own keys
  EXPECT_TRUE(Same(catalog.ReadGuid(kLastBackup, u'C'), id));
  EXPECT_EQ(catalog.ReadIncrTimes(u'C'), 11u);
  EXPECT_EQ(catalog.ReadBaseLength(u'C'), -kLength);

  // Struct values: two upper-case hex digits per byte and the byte sum.
  const std::u16string text = store_.CatalogText();
  EXPECT_NE(text.find(u"[BaseBackup]"), std::u16string::npos);
  EXPECT_NE(text.find(u"C_TYPE=0707"), std::u16string::npos);
  // 11 is stored as the little-endian bytes 0B 00 00 00, followed by their sum 0B.
  EXPECT_NE(text.find(u"C_INCRTIMES=0B0000000B"), std::u16string::npos);
  // The bytes 1 to 16 add up to 136, which is 88 in hex.
  EXPECT_NE(text.find(u"C_GUID=0102030405060708090A0B0C0D0E0F1088"), std::u16string::npos);
  // -10485760 is FFFFFFFFFF600000 in hex, stored low byte first as 00 00 60 and five times FF. The
  // sum is 0x60 + 5 * 0xFF = 0x55B, of which only the low byte 5B is kept.
  EXPECT_NE(text.find(u"C_BASELENTH=000060FFFFFFFFFF5B"), std::u16string::npos);
  EXPECT_NE(text.find(u"C_NAME=" + Sibling(1)), std::u16string::npos);
}

TEST_F(CatalogTest, FullRunMakesTheBaseAndAnEmptyChild) {
  const std::string data(3 * 512, 'd');
  // Blocks 1 and 5 are the first and last of the volume, so block 0, the gap between them and the
  // end of the volume are all covered.
  const Finished full =
      Finish(DatedFolder(1), METHOD_FULL, false, {{1, data, 0, 3}, {5, "tail", 0, 4096}});
  ASSERT_EQ(full.result, 0);
  EXPECT_EQ(full.image_name, u"");
  EXPECT_FALSE(full.handle_open);
  // The working name has to be gone: the full image moved to the Catalog folder as the base, and
  // the child that took over this name was renamed to C.qvn.
  EXPECT_EQ(platform::GetFileAttributes(u"C.qvn.new"), platform::INVALID_FILE_ATTRIBUTES);

  const CatalogFile catalog = Catalog();
  const std::u16string base_ref = catalog.ReadName(kBaseBackup, u'C');
  ASSERT_TRUE(base_ref.starts_with(u"..\\..\\..\\Catalog\\QVNHOST."));
  const std::string base = store_.Get(std::u16string(test::kCatalogDir) + base_ref.substr(16));
  const std::string child = store_.Get(store_.RecoveryPoint(DatedFolder(1)) + u"\\C.qvn");
  ASSERT_FALSE(base.empty());
  ASSERT_FALSE(child.empty());

  // The base: Disk Type 3, status IMAGE_BASE, named by its lower-case Unique Id.
  const platform::Guid base_id = IdAt(base, 68);
  EXPECT_EQ(base_ref, u"..\\..\\..\\Catalog\\QVNHOST." + GuidText(base_id) + u".qvn");
  EXPECT_EQ(GuidText(base_id), platform::ToLower(GuidText(base_id)));
  EXPECT_EQ(test::PeekBigEndian32(base, 60), 3u);
  EXPECT_EQ(base[0xC00], IMAGE_BASE);
  // Six blocks of 2 MiB: block 0 plus five for the 10 MiB volume. The length at 0xC04 is that of
  // the volume alone.
  EXPECT_EQ(test::PeekBigEndian64(base, 48), 12_MiB);
  EXPECT_EQ(test::PeekBigEndian32(base, 0x200 + 28), 6u);
  EXPECT_EQ(test::PeekUtf16(base, 0x800, 512), u"");
  EXPECT_EQ(test::PeekLittleEndian64(base, 0xC04), static_cast<uint64_t>(kLength));
  // 512 + 0x201000 covers the footer copy, the header area, the block table and block 0, and ends
  // at 0x201200. Each of the two data blocks adds 0x200200, its 512-byte bitmap and 2 MiB of data,
  // and the closing footer adds 512.
  EXPECT_EQ(base.size(), 512 + 0x201000 + 2 * 0x200200 + 512);
  EXPECT_EQ(base.substr(0, 512), base.substr(base.size() - 512));
  // The checksum leaves out its own four bytes, hence the last argument, which gives the position
  // of the field itself.
  EXPECT_EQ(test::PeekBigEndian32(base, 64), test::ReferenceChecksum(base, 0, 512, 64));
  EXPECT_EQ(test::PeekBigEndian32(base, 0x200 + 36),
            test::ReferenceChecksum(base, 0x200, 1024, 0x200 + 36));
  EXPECT_NE(platform::GetFileAttributes(std::u16string(test::kCatalogDir) + base_ref.substr(16)) &
                platform::FILE_ATTRIBUTE_SYSTEM,
            0u);

  // The child: only block 0, differencing, parent fields naming the base.
  EXPECT_EQ(child.size(), 512 + 0x201000 + 512);  // B + 0x201000 + 512
  EXPECT_EQ(child.substr(0, 512), child.substr(child.size() - 512));
  EXPECT_EQ(test::PeekBigEndian32(child, 64), test::ReferenceChecksum(child, 0, 512, 64));
  EXPECT_EQ(test::PeekBigEndian32(child, 0x200 + 36),
            test::ReferenceChecksum(child, 0x200, 1024, 0x200 + 36));
  EXPECT_EQ(test::PeekBigEndian32(child, 60), 4u);
  EXPECT_EQ(child[0xC00], IMAGE_BASE_CHILD);
  EXPECT_TRUE(Same(IdAt(child, 0x200 + 40), base_id));
  // The parent time stamp in the child's header must equal the one in the base's footer. The
  // child's own stamp is one higher, so the two images never carry the same time.
  EXPECT_EQ(test::PeekBigEndian32(child, 0x200 + 56), test::PeekBigEndian32(base, 24));
  EXPECT_EQ(test::PeekBigEndian32(child, 24), test::PeekBigEndian32(base, 24) + 1);
  // The parent location is stored in several forms: the bare file name here, the absolute path at
  // 0x600 and the relative name at 0x800. All of them must point at the same image.
  EXPECT_EQ(test::PeekUtf16(child, 0x200 + 64, 512), base_ref.substr(17));
  EXPECT_EQ(test::PeekUtf16(child, 0x600, 512),
            u"D:\\QVNImageBackup\\Catalog\\" + base_ref.substr(17));
  EXPECT_EQ(test::PeekUtf16(child, 0x800, 512), base_ref);
  EXPECT_EQ(test::PeekUtf16(child, 0xA00, 512), base_ref);
  EXPECT_EQ(child.substr(0x200 + 576, 4), "W2ku");
  EXPECT_EQ(test::PeekBigEndian32(child, 0x200 + 576 + 8), (base_ref.size() + 9) * 2);
  EXPECT_EQ(child.substr(0x200 + 600, 4), "W2ru");
  // The relative locator must point at the name stored at 0x800. If that name moves within the
  // header area, this offset has to follow.
  EXPECT_EQ(test::PeekBigEndian64(child, 0x200 + 600 + 16), 0x800u);
  // The block table counts in sectors: 0x1000 / 512 = 8, the sector right after the table. The
  // other 127 entries stay at FFFFFFFF, so reads of those blocks fall through to the base.
  EXPECT_EQ(test::PeekBigEndian32(child, 0xE00), (0xE00 + 512) / 512);
  for (size_t i = 1; i < 128; ++i) ASSERT_EQ(test::PeekBigEndian32(child, 0xE00 + 4 * i), ~0u) << i;
  EXPECT_EQ(static_cast<uint8_t>(child[0xE00 + 512]), 0xFF);
  // Block 0 starts at 0x1000 with its bitmap sector, followed by the partition table sector at
  // 0x1200. 446 + 4 is the type byte of the first partition entry.
  EXPECT_EQ(child[0xE00 + 1024 + 446 + 4], 7);
  EXPECT_EQ(child.substr(0xC0C, 4), std::string("\1\0\0\0", 4));  // the volume's extents

  // The catalog: all three Last names the child, the base recorded.
  const platform::Guid child_id = IdAt(child, 68);
  for (auto section : {kLastBackup, kLastIncrFullBackup, kLastFullBackup}) {
    SCOPED_TRACE(platform::ToUtf8(section));
    EXPECT_EQ(catalog.ReadName(section, u'C'), Sibling(1));
    EXPECT_TRUE(Same(catalog.ReadGuid(section, u'C'), child_id));
  }
  EXPECT_TRUE(Same(catalog.ReadGuid(kBaseBackup, u'C'), base_id));
  EXPECT_EQ(catalog.ReadIncrTimes(u'C'), 0u);
  EXPECT_EQ(catalog.ReadPartitionType(u'C'), 7);
  EXPECT_EQ(catalog.ReadBaseLength(u'C'), kLength);

  // The chain reads back as the volume that was written.
  uint32_t mode = kChainModeRead;
  // Opens the child by its relative name, which works because Finish left the current directory in
  // its folder. The child holds only block 0, so the volume data read below has to come from the
  // base, found through the child's parent fields.
  ASSERT_EQ(CreateVHDHandle(u"C.qvn", &mode), 1);
  const std::string volume = test::ReadVolumeThroughChain(1);
  EXPECT_EQ(volume.substr(0, data.size()), data);
  EXPECT_EQ(volume[data.size()], '\0');
  // Block 5 of the disk is block 4 of the volume, since the volume starts one block later than the
  // disk.
  EXPECT_EQ(volume.substr(4 * 2_MiB, 4), "tail");

  // A second full run makes another base under another id.
  ASSERT_EQ(Finish(DatedFolder(2), METHOD_FULL).result, 0);
  EXPECT_NE(Catalog().ReadName(kBaseBackup, u'C'), base_ref);
}

TEST_F(CatalogTest, MethodsPlaceTheImageInItsChain) {
  ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
  const std::u16string base_ref = Catalog().ReadName(kBaseBackup, u'C');
  const platform::Guid base_id = Catalog().ReadGuid(kBaseBackup, u'C');
  const std::u16string image2 = store_.RecoveryPoint(DatedFolder(2)) + u"\\C.qvn";

  // One run and the state expected after it. parent and alternate are the names at 0x800 and 0xA00
  // of the new image, counter is the catalog's incremental count, and the last three fields are
  // the names its Last sections then hold.
  struct Step {
    int day;
    int32_t method;
    uint8_t status;
    std::u16string parent, alternate;
    uint32_t counter;
    bool keeps_name;
    std::u16string last, last_incr_full, last_full;
  };
  // The steps depend on their order, as each starts from the catalog the previous one left. A
  // differential moves all three Last names, a cumulative moves LastBackup and LastIncrFull, and
  // an incremental moves LastBackup only. On day 5 LastBackup is day 4 but LastIncrFull is still
  // day 3, and that difference is what calls for the merge.
  const Step steps[] = {
      // A differential after a full: child of the base, re-parented later onto LastFull.
      {2, METHOD_DIFFERENTIAL, IMAGE_DIFF_RESYNC, base_ref, Sibling(1), 0, false, Sibling(2),
       Sibling(2), Sibling(2)},
      // A cumulative right after it: the three Last names are equal.
      {3, METHOD_CUMULATIVE, IMAGE_CUMUL_RESYNC, Sibling(2), Sibling(2), 0, false, Sibling(3),
       Sibling(3), Sibling(2)},
      // The first incremental: counter 1.
      {4, METHOD_INCREMENTAL, IMAGE_INCREMENTAL, Sibling(3), Sibling(3), 1, false, Sibling(4),
       Sibling(3), Sibling(2)},
      // A cumulative after an incremental must be merged first.
      {5, METHOD_CUMULATIVE, IMAGE_CUMUL_MERGE, Sibling(4), Sibling(3), 0, true, Sibling(5),
       Sibling(5), Sibling(2)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.day);
    const Finished f = Finish(s.day, s.method);
    ASSERT_EQ(f.result, 0);
    // The name reported here can differ from the one on disk: even when C.qvn.new is kept for the
    // merge, the file is already C.qvn, as the read below shows.
    EXPECT_EQ(f.image_name, s.keeps_name ? u"C.qvn.new" : u"");
    const std::string image = store_.Get(store_.RecoveryPoint(DatedFolder(s.day)) + u"\\C.qvn");
    EXPECT_EQ(image[0xC00], s.status);
    EXPECT_EQ(test::PeekBigEndian32(image, 60), 4u);
    EXPECT_EQ(test::PeekUtf16(image, 0x800, 512), s.parent);
    EXPECT_EQ(test::PeekUtf16(image, 0xA00, 512), s.alternate);
    EXPECT_EQ(test::PeekUtf16(image, 0x200 + 64, 512), s.parent.substr(s.parent.rfind(u'\\') + 1));
    // The base lives in the Catalog folder and the other parents in recovery point folders.
    // substr(17) and substr(3) cut off the relative part before the matching absolute prefix is
    // added.
    const std::u16string absolute =
        s.parent == base_ref ? u"D:\\QVNImageBackup\\Catalog\\" + base_ref.substr(17)
                             : u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\" + s.parent.substr(3);
    EXPECT_EQ(test::PeekUtf16(image, 0x600, 512), absolute);
    const CatalogFile catalog = Catalog();
    EXPECT_EQ(catalog.ReadIncrTimes(u'C'), s.counter);
    EXPECT_EQ(catalog.ReadName(kLastBackup, u'C'), s.last);
    EXPECT_EQ(catalog.ReadName(kLastIncrFullBackup, u'C'), s.last_incr_full);
    EXPECT_EQ(catalog.ReadName(kLastFullBackup, u'C'), s.last_full);
    EXPECT_TRUE(Same(catalog.ReadGuid(kLastBackup, u'C'), IdAt(image, 68)));
    EXPECT_EQ(catalog.ReadName(kBaseBackup, u'C'), base_ref);
    // The base's id was taken before the loop and applies only where the base is the parent. The
    // other images point at the image of an earlier day.
    if (s.method == METHOD_DIFFERENTIAL) {
      EXPECT_TRUE(Same(IdAt(image, 0x200 + 40), base_id));
    }
  }
  // The parent's id is the catalog's id of the image named.
  const std::string image3 = store_.Get(store_.RecoveryPoint(DatedFolder(3)) + u"\\C.qvn");
  EXPECT_TRUE(Same(IdAt(image3, 0x200 + 40), IdAt(store_.Get(image2), 68)));
}

TEST_F(CatalogTest, IncrementalCounter) {
  ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
  // Eleven in a row and the Last names all equal: reset, but no merge needed.
  ASSERT_TRUE(Catalog().WriteIncrTimes(u'C', 11));
  Finished f = Finish(2, METHOD_INCREMENTAL);
  EXPECT_EQ(f.image_name, u"");
  EXPECT_EQ(Catalog().ReadIncrTimes(u'C'), 0u);
  // With 10 stored, the next run is still a plain incremental and raises the counter to 11. It
  // also moves LastBackup away from LastIncrFull, which the merge in the following run needs.
  ASSERT_TRUE(Catalog().WriteIncrTimes(u'C', 10));
  f = Finish(3, METHOD_INCREMENTAL);
  EXPECT_EQ(store_.Get(store_.RecoveryPoint(DatedFolder(3)) + u"\\C.qvn")[0xC00],
            IMAGE_INCREMENTAL);
  EXPECT_EQ(Catalog().ReadIncrTimes(u'C'), 11u);
  // The twelfth reads 11: merged, counter 0.
  f = Finish(4, METHOD_INCREMENTAL);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.image_name, u"C.qvn.new");
  EXPECT_EQ(store_.Get(store_.RecoveryPoint(DatedFolder(4)) + u"\\C.qvn")[0xC00], IMAGE_INCR_MERGE);
  EXPECT_EQ(Catalog().ReadIncrTimes(u'C'), 0u);
}

TEST_F(CatalogTest, CustomRunsLeaveTheLastNames) {
  ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
  ASSERT_EQ(Finish(2, METHOD_DIFFERENTIAL).result, 0);
  // The whole text is kept, not single keys, so that any change made by the custom run shows up,
  // including one to the counter or a GUID.
  const std::u16string before = store_.CatalogText();
  const std::u16string base_ref = Catalog().ReadName(kBaseBackup, u'C');

  // A custom differential: alternate parent the base, catalog untouched, re-parented now.
  Finished f = Finish(u"Custom - mine", METHOD_DIFFERENTIAL, true);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.image_name, u"C.qvn.new");
  const std::string image = store_.Get(store_.RecoveryPoint(u"Custom - mine") + u"\\C.qvn");
  // An ordinary differential would have the image of day 2, the last full one, as its alternate
  // parent. A custom run takes the base instead.
  EXPECT_EQ(test::PeekUtf16(image, 0xA00, 512), base_ref);
  EXPECT_EQ(store_.CatalogText(), before);

  // A custom run that became a full backup makes a new base and empties the Last names.
  f = Finish(u"Custom - full", METHOD_FULL, true);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.image_name, u"");
  EXPECT_NE(Catalog().ReadName(kBaseBackup, u'C'), base_ref);
  // The base section now names the new base, while the earlier points belong to the old one. Empty
  // Last names keep a later run from continuing a chain that doesn't end at the recorded base.
  for (auto section : {kLastBackup, kLastIncrFullBackup, kLastFullBackup}) {
    EXPECT_EQ(Catalog().ReadName(section, u'C'), u"");
  }
  ExpectCatalogNamesExist();
}

TEST_F(CatalogTest, CatalogPreconditions) {
  // One refused run: prepare brings the store into the wanted state, and lines are the exact log
  // messages the run may add, in order.
  struct Case {
    const char* name;
    int32_t method;
    // Returns void because the ASSERT macros inside return from the function they stand in. A
    // failed one ends only prepare, not the test.
    std::function<void()> prepare;
    std::vector<std::u16string> lines;
  };
  const std::u16string folder2 = store_.RecoveryPoint(DatedFolder(2));
  // The cases share one store and run in this order: the first three rely on there being no
  // catalog yet, and the last removes the one left by the case before it.
  const Case cases[] = {
      {"incremental without catalog",
       METHOD_INCREMENTAL,
       [] {},
       {u"Error: FillFullImage: no last backup."}},
      {"differential without base",
       METHOD_DIFFERENTIAL,
       [] {},
       {u"Error: FillFullImage: no base backup."}},
      {"wrong method", 7, [] {}, {u"Error: FillFullImage: wrong method."}},
      {"deleted image",
       METHOD_INCREMENTAL,
       [&] {
         // A full run enters the same image in all three Last sections, and deleting it makes each
         // of them useless. This is why the same warning is expected three times before the error.
         ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
         ASSERT_TRUE(platform::DeleteFile(store_.RecoveryPoint(DatedFolder(1)) + u"\\C.qvn"));
       },
       {u"Warning: FillFullImage: " + Sibling(1) + u" is deleted?",
        u"Warning: FillFullImage: " + Sibling(1) + u" is deleted?",
        u"Warning: FillFullImage: " + Sibling(1) + u" is deleted?",
        u"Error: FillFullImage: no last backup."}},
      {"name outside the store",
       METHOD_DIFFERENTIAL,
       [&] {
         std::filesystem::remove(host_.LinuxPath(store_.CatalogPath()));
         ASSERT_TRUE(Catalog().WriteName(kBaseBackup, u'C', u"C:\\WINDOWS\\system32\\x.qvn"));
       },
       {u"Warning: FillFullImage: wrong name in catalog: C:\\WINDOWS\\system32\\x.qvn",
        u"Error: FillFullImage: no base backup."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Counted after prepare, whose own run may log, so that only the messages of the refused run
    // are compared.
    const size_t logged = Logged().size();
    const std::u16string before = store_.CatalogText();
    const Finished f = Finish(2, c.method);
    EXPECT_EQ(f.result, -1);
    EXPECT_TRUE(f.handle_open);  // the writer closes and deletes it
    EXPECT_EQ(f.image_name, u"C.qvn.new");
    const auto lines = Logged();
    ASSERT_EQ(lines.size(), logged + c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[logged + i], c.lines[i]);
    // A refused run leaves even an unusable name in the catalog; it only reports it.
    EXPECT_EQ(store_.CatalogText(), before);
    EXPECT_FALSE(store_.Exists(folder2 + u"\\C.qvn"));
  }

  // A base name whose image carries another id than the catalog's (a record
  // cut between its two values) is no base to build on.
  std::filesystem::remove(host_.LinuxPath(store_.CatalogPath()));
  ASSERT_EQ(Finish(3, METHOD_FULL).result, 0);
  const std::u16string base = Catalog().ReadName(kBaseBackup, u'C');
  // Only the GUID is replaced. The name still leads to an existing base file, so a check for
  // existence alone would accept it.
  ASSERT_TRUE(Catalog().WriteGuid(kBaseBackup, u'C', platform::NewGuid()));
  const size_t logged = Logged().size();
  EXPECT_EQ(Finish(2, METHOD_DIFFERENTIAL).result, -1);
  const auto lines = Logged();
  ASSERT_EQ(lines.size(), logged + 2);
  EXPECT_EQ(lines[logged],
            u"Warning: FillFullImage: " + base + u" holds another image than its catalog GUID.");
  EXPECT_EQ(lines[logged + 1], u"Error: FillFullImage: no base backup.");
}

TEST_F(CatalogTest, CurrentDirectoryThatCannotGiveTheParentPaths) {
  std::filesystem::create_directories(host_.LinuxPath(u"D:\\a\\b"));
  // The prefix has 40 characters, so the path is 40 + 120 + 1 + 120 = 281 long, over the 260 of a
  // classic Windows path, while each folder name alone is short enough to be created.
  const std::u16string deep = u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\" +
                              std::u16string(120, u'x') + u"\\" + std::u16string(120, u'y');
  std::filesystem::create_directories(host_.LinuxPath(deep));
  const struct {
    std::u16string folder;
    std::u16string line;
  } cases[] = {
      {u"D:\\a\\b",
       u"Error: FillFullImage: current directory isn't a recovery point folder: D:\\a\\b"},
      {deep, u"Error: FillFullImage:GetCurrentDirectory failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.folder));
    // Finish isn't used here because it would enter a folder of the store; these runs need their
    // own current directory.
    ASSERT_TRUE(platform::SetCurrentDirectory(c.folder));
    VolumeBackupInfo info;
    info.Method = METHOD_FULL;
    test::WorkingImage image = test::WriteWorkingImage(info, u'C', kLength);
    EXPECT_EQ(FillFullImage(info, image.span(), kCatalogRef), -1);
    EXPECT_EQ(Logged().back(), c.line);
    EXPECT_TRUE(info.ImageHandle.valid());
    // FillFullImage leaves the handle open when it returns -1, so the caller has to close it, here
    // before the file is read back.
    info.ImageHandle.Close();
    // Nothing written: the working file is as the writer left it, no catalog.
    EXPECT_EQ(store_.Get(c.folder + u"\\C.qvn.new").size(), 0u);
    EXPECT_FALSE(store_.Exists(store_.CatalogPath()));
  }
}

TEST_F(CatalogTest, FailedRenameLeavesTheCatalogNamingWhatIsOnDisk) {
  ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
  ASSERT_EQ(Finish(2, METHOD_DIFFERENTIAL).result, 0);
  const std::u16string before = store_.CatalogText();
  const std::u16string base_ref = Catalog().ReadName(kBaseBackup, u'C');
  const struct {
    const char* name;
    int32_t method;
    bool occupied;  // a C.qvn already there; else the rename itself fails
  } cases[] = {
      {"differential, name taken", METHOD_DIFFERENTIAL, true},
      {"full, name taken", METHOD_FULL, true},
      {"full, rename fails", METHOD_FULL, false},
  };
  int day = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string folder = store_.RecoveryPoint(DatedFolder(day));
    // The file has to be there before the run: the final rename must fail on an existing C.qvn and
    // not replace it, which the content check at the end of the loop confirms.
    if (c.occupied) store_.Put(folder + u"\\C.qvn", "someone else's");
    Finished f;
    if (c.occupied) {
      f = Finish(day, c.method);
    } else {
      // The base's move passes; the rename of the child fails.
      platform::ScopedFault fault(platform::FaultCall::kMoveFile, u"",
                                  platform::ERROR_ACCESS_DENIED, 1, 1);
      f = Finish(day, c.method);
    }
    ++day;
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(Logged().back(), u"Error: FillFullImage: rename .qvn.new to .qvn failed.");
    // The catalog is written only after the rename. In the other order, this failure would leave
    // it naming an image or a base from a run that didn't finish.
    EXPECT_EQ(store_.CatalogText(), before);
    EXPECT_EQ(Catalog().ReadName(kBaseBackup, u'C'), base_ref);
    ExpectCatalogNamesExist();
    if (c.occupied) {
      EXPECT_EQ(store_.Get(folder + u"\\C.qvn"), "someone else's");
    }
  }
}

TEST_F(CatalogTest, MetadataFailuresGiveMinusTwo) {
  // Three points of failure in the order a full run reaches them. handle_open tells whether the
  // caller still has a handle to close: yes after a failed footer write, no once the base is being
  // moved or its child created.
  const struct {
    const char* name;
    platform::FaultCall call;
    std::u16string pattern;
    std::u16string line;
    bool handle_open;
  } cases[] = {
      {"metadata", platform::FaultCall::kWriteFile, u"",
       u"Error: WriteHeaderFooter:WriteFile Footer failed.", true},
      {"move of the base", platform::FaultCall::kMoveFile, u"",
       u"Error: GenerateBaseChild: move base to catalog folder failed: C.qvn.new, "
       u"..\\..\\..\\Catalog\\QVNHOST.",
       false},
      {"child file", platform::FaultCall::kCreateFile, u"*C.qvn.new",
       u"Error: GenerateBaseChild:CreateFile failed.", false},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enter(DatedFolder(day++));
    VolumeBackupInfo info;
    info.Method = METHOD_FULL;
    test::WorkingImage image = test::WriteWorkingImage(info, u'C', kLength);
    int result;
    {
      // The fault covers FillFullImage alone. The working image is written before it, otherwise
      // the writer's own file calls would use up the fault.
      platform::ScopedFault fault(c.call, c.pattern, platform::ERROR_DISK_FULL);
      result = FillFullImage(info, image.span(), kCatalogRef);
    }
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(Logged().back().starts_with(c.line)) << platform::ToUtf8(Logged().back());
    EXPECT_EQ(info.ImageHandle.valid(), c.handle_open);
    EXPECT_FALSE(store_.Exists(store_.CatalogPath()));
  }
}

TEST_F(CatalogTest, FlushesPutEveryImageOnItsDiskBeforeItsName) {
  ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
  std::u16string before = store_.CatalogText();
  // One flush per image: the full image (the new base) and its child for a
  // full run, the image alone for the others; the folders after the names.
  const struct {
    const char* name;
    int32_t method;
    std::u16string pattern;
    int skip;
    int result;
    std::u16string line;
  } cases[] = {
      {"the image", METHOD_DIFFERENTIAL, u"*C.qvn.new", 0, -2,
       u"Error: FillFullImage:FlushFileBuffers failed."},
      {"no second flush of it", METHOD_DIFFERENTIAL, u"*C.qvn.new", 1, 0, u""},
      {"the point's folder", METHOD_DIFFERENTIAL, u"*000000", 0, -1,
       u"Error: FillFullImage: flush folder failed, 112: "},
      {"the full image", METHOD_FULL, u"*C.qvn.new", 0, -2,
       u"Error: FillFullImage:FlushFileBuffers failed."},
      {"the Catalog folder after the base's move", METHOD_FULL, u"*\\Catalog*", 0, -2,
       u"Error: GenerateBaseChild: flush folder failed, 112: "},
      {"the base's child", METHOD_FULL, u"*C.qvn.new", 1, -2,
       u"Error: GenerateBaseChild:FlushFileBuffers failed."},
  };
  int day = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished f;
    {
      platform::ScopedFault fault(platform::FaultCall::kFlushFile, c.pattern,
                                  platform::ERROR_DISK_FULL, 1, c.skip);
      f = Finish(day++, c.method);
    }
    EXPECT_EQ(f.result, c.result);
    if (c.result == 0) {
      // A differential's image is not post-processed here: settled or left to Update.
      EXPECT_TRUE(store_.Exists(std::u16string(platform::GetCurrentDirectory()) + u"\\C.qvn"));
      // This run succeeded and changed the catalog, so the cases after it have to be compared with
      // the new text.
      before = store_.CatalogText();
      continue;
    }
    EXPECT_TRUE(Logged().back().starts_with(c.line)) << platform::ToUtf8(Logged().back());
    // A point whose image may not be on the disk is never recorded.
    EXPECT_EQ(store_.CatalogText(), before);
    (void)platform::SetCurrentDirectory(store_.RecoveryPoint(DatedFolder(1)));
    ExpectCatalogNamesExist();
  }
}

// Every section's name and GUID belong to one image: the GUID is the footer
// Unique Id of the file the name names.
void ExpectNamesAndIdsAgree(const CatalogFile& catalog) {
  // An ASSERT in this helper ends only the helper; the calling test goes on.
  for (auto section : {kLastBackup, kLastIncrFullBackup, kLastFullBackup, kBaseBackup}) {
    const std::u16string name = catalog.ReadName(section, u'C');
    if (name.empty()) continue;
    SCOPED_TRACE(platform::ToUtf8(name));
    // Resolves the stored relative name against the current directory, so this too must be called
    // from a recovery point folder.
    const auto linux = platform::ToLinuxPath(name);
    ASSERT_TRUE(linux.has_value());
    const std::string image = test::ReadFileBytes(*linux);
    // The first 512 bytes are the leading footer copy, from which the id at offset 68 is read. The
    // check keeps a short or unreadable file from being indexed past its end.
    ASSERT_GE(image.size(), 512u);
    EXPECT_TRUE(Same(IdAt(image, 68), catalog.ReadGuid(section, u'C')));
  }
}

TEST_F(CatalogTest, ARunsCatalogChangesAreOneReplacement) {
  ASSERT_EQ(Finish(1, METHOD_FULL).result, 0);
  int day = 2;
  // Whichever replacement of the catalog fails (as a run killed there would
  // leave it), the catalog names each image with its own id: the old
  // images, or the new one and its new base.
  for (const int32_t method : {METHOD_INCREMENTAL, METHOD_FULL}) {
    // Tries the fault at twelve successive positions. Where a run makes fewer replacements than
    // skip, the fault never strikes and the run must simply succeed.
    for (int skip = 0; skip < 12; ++skip) {
      SCOPED_TRACE(std::to_string(method) + " at replacement " + std::to_string(skip));
      const std::u16string before = store_.CatalogText();
      Finished f;
      {
        // The pattern picks out the moves of temporary files by which the catalog is replaced,
        // leaving the base's move and the image's rename alone.
        platform::ScopedFault fault(platform::FaultCall::kMoveFile, u"*.tmp",
                                    platform::ERROR_DISK_FULL, 1, skip);
        f = Finish(day++, method);
      }
      // A failed catalog replacement does not fail the run: the image is finished, it just isn't
      // recorded.
      ASSERT_EQ(f.result, 0);
      ExpectNamesAndIdsAgree(Catalog());
      // All or nothing: the run's first replacement fails it whole.
      EXPECT_EQ(store_.CatalogText() == before, skip == 0);
    }
  }
}

TEST_F(CatalogTest, ExistingBaseNameMovesNothingAndKeepsTheImage) {
  const std::u16string folder = Enter(DatedFolder(1));
  // In-memory order, so the first eight bytes read 11223344-5566-7788 as text. They have to match
  // the file name in base_path below, or the two bases wouldn't collide.
  const std::array<uint8_t, 16> raw = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                       1,    2,    3,    4,    5,    6,    7,    8};
  platform::Guid id;
  std::memcpy(id.bytes, raw.data(), 16);
  const std::string full =
      test::ImageBuilder().Dynamic(kLength).UniqueId(raw).Block(1, "x").Build();
  store_.Put(folder + u"\\C.qvn.new", full);
  const std::u16string base_path =
      std::u16string(test::kCatalogDir) + u"\\QVNHOST.11223344-5566-7788-0102-030405060708.qvn";
  store_.Put(base_path, "an older base");

  VolumeBackupInfo info;
  const std::u16string name = u"C.qvn.new";
  std::copy(name.begin(), name.end(), info.ImageName.begin());
  info.VolumeLength = kLength;
  AlignedBuffer bat = AllocateAligned(512);
  // The buffers are cut out of the built image just as they lie in the file: footer at 0, header
  // area from 0x200 to 0xE00, block table at 0xE00, then the bitmap sector of block 0 and its
  // first data sector.
  std::memcpy(bat.get(), full.data() + 0xE00, 512);
  alignas(512) std::array<uint8_t, 1024> block0;
  std::memcpy(block0.data(), full.data() + 0xE00 + 512, 1024);
  alignas(512) HeaderAreaBytes area;
  std::memcpy(area.data(), full.data() + 0x200, 3072);
  alignas(512) FooterBytes footer;
  std::memcpy(footer.data(), full.data(), 512);
  platform::Guid child_id;
  NewBase base;
  platform::File hold;
  // 0 means the base's name is taken. Nothing has been moved by then, so the full image stays
  // where it was, still usable under its working name.
  EXPECT_EQ(
      GenerateBaseChild(u"QVNHOST", u"D:\\QVNImageBackup", info, &child_id,
                        std::span<uint8_t>(bat.get(), 512), block0, area, footer, &base, &hold),
      0);
  EXPECT_EQ(Logged().back(),
            u"Error: GenerateBaseChild: base already exists: "
            u"..\\..\\..\\Catalog\\QVNHOST.11223344-5566-7788-0102-030405060708.qvn");
  EXPECT_EQ(store_.Get(folder + u"\\C.qvn.new"), full);  // still the full image
  EXPECT_EQ(store_.Get(base_path), "an older base");

  // Without that file the same call moves the image and writes the child.
  ASSERT_TRUE(platform::DeleteFile(base_path));
  // Uses the same buffers again, so the refused call must have left them fit to describe the full
  // image.
  ASSERT_EQ(
      GenerateBaseChild(u"QVNHOST", u"D:\\QVNImageBackup", info, &child_id,
                        std::span<uint8_t>(bat.get(), 512), block0, area, footer, &base, &hold),
      1);
  EXPECT_EQ(store_.Get(base_path), full);
  EXPECT_EQ(base.name, u"..\\..\\..\\Catalog\\QVNHOST.11223344-5566-7788-0102-030405060708.qvn");
  EXPECT_TRUE(Same(base.id, id));
  // The child still has its working name here: renaming it to C.qvn is left to the caller.
  const std::string child = store_.Get(folder + u"\\C.qvn.new");
  EXPECT_EQ(child.size(), 512 + 0x201000 + 512);
  EXPECT_TRUE(Same(IdAt(child, 68), child_id));
  EXPECT_FALSE(Same(child_id, id));
}

}  // namespace
}  // namespace qvn
