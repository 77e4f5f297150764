// Resync: every re-parenting is checked byte for byte against the volume the
// chain showed before it, and the kept image against its own header.
#include "engine/resync.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_rebuild.h"
#include "engine/shared_state.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"

namespace qvn {
namespace {

using test::DatedFolder;
using test::Pattern;
using test::TestBlock;

constexpr int64_t kLength = 10 * 1024 * 1024;  // blocks 1..5
// Eight sectors, which is one byte of a block's bitmap. A count of pieces is therefore also a
// count of bitmap bytes: 100 pieces are 800 sectors and 100 bytes.
constexpr uint32_t kPiece = 4096;

// |count| pieces of |source| from piece |first| on.
std::string Pieces(const std::string& source, uint32_t first, uint32_t count) {
  return source.substr(size_t{first} * kPiece, size_t{count} * kPiece);
}

// The tests read the volume through the chain, let the engine deal with one day's image and read
// again. The volume's bytes must stay the same, whatever happens to the image's parent links,
// bitmaps and size.
class ResyncTest : public ::testing::Test {
 protected:
  // Faults are disarmed first, so that one still armed cannot hit the closing of the engine's
  // image handle.
  void TearDown() override {
    platform::DisarmFaults();
    CloseVHDHandle();
  }

  // The engine gets the bare name C.qvn, so the day's folder has to be the current directory. In
  // these tests 0 means the image was dealt with and -1 that it still waits.
  int Deal(int day) {
    platform::ScopedCurrentDirectory keep;
    EXPECT_TRUE(platform::SetCurrentDirectory(chain_.Folder(day)));
    return test::DealLikeBackupRun(u"C.qvn");
  }
  // Searches the whole log, so a line left by an earlier step of the same test matches too.
  bool HasLine(std::u16string_view text) const {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.ends_with(text)) return true;
    }
    return false;
  }
  // Reads one 512-byte UTF-16 field from the file. Three are used: 0x600 holds the parent's
  // absolute path, 0x800 its relative path and 0xA00 the path of the alternate parent.
  std::u16string Field(int day, size_t offset) const {
    return test::PeekUtf16(store_.Get(chain_.Image(day)), offset, 512);
  }
  // The bitmap of block |k| of day |day|'s image; empty when absent.
  std::string Bitmap(int day, uint32_t k) const {
    const std::string bytes = store_.Get(chain_.Image(day));
    // The block table starts at 0xE00 with one big-endian 32-bit sector number per block, so block
    // 3's is at 0xE0C. All ones marks a block the file does not hold. The bitmap takes 512 bytes
    // at that sector, one bit for each of the block's 4096 sectors.
    const uint32_t sector = test::PeekBigEndian32(bytes, 0xE00 + 4 * k);
    if (sector == 0xFFFFFFFF) return {};
    return bytes.substr(uint64_t{sector} * 512, 512);
  }
  // Day 1 full (blocks 1, 2), day 2 a differential, day 3 a differential
  // whose alternate parent is day 2.
  void BuildDifferentials() {
    // An entry is block, data, first sector and sector count: {1, base1_, 0, 4096} fills the whole
    // of block 1.
    chain_.Backup(1, METHOD_FULL, {{1, base1_, 0, 4096}, {2, Pattern(2, kBlockSize), 0, 4096}});
    chain_.Backup(
        2, METHOD_DIFFERENTIAL,
        {{1, Pieces(q_, 0, 100), 0, 800},
         {2, Pieces(q_, 0, 5), 0, 40},  // day 3 leaves these to the base
         {3, Pieces(r_, 0, 10) + std::string(10 * kPiece, '\0') + Pieces(r_, 20, 5), 0, 200},
         {4, s_, 4, 4}});  // sectors 4..7 of piece 0: bitmap byte 0x0F
    // Day 3: block 1 pieces 0..99 as day 2 (dropped), 100..149 as the base
    // (dropped: the base is their nearest holder), 150..199 new; block 3
    // pieces 0..9 as day 2, 10..19 new; block 4 piece 0 whole (own 0xFF
    // against day 2's 0x0F: kept) and piece 1 (no ancestor holds it: kept);
    // block 5 no ancestor holds. Block 2 and block 3's pieces 20..24, which day 2
    // holds and day 3 does not, must keep reading as the base after day 3
    // lies on day 2.
    std::string block1 = Pieces(q_, 0, 100) + Pieces(base1_, 100, 50) + Pattern(31, 50 * kPiece);
    std::string block3 = Pieces(r_, 0, 10) + Pattern(33, 10 * kPiece);
    // Sectors 4 to 7 repeat what day 2 holds and only 0 to 3 are new, yet the whole piece is kept,
    // since pieces are not split.
    std::string block4 = Pattern(34, 4 * 512) + s_ + Pattern(36, kPiece);
    chain_.Backup(3, METHOD_DIFFERENTIAL,
                  {{1, block1, 0, 1600},
                   {3, block3, 0, 160},
                   {4, block4, 0, 16},
                   {5, Pattern(35, 3 * kPiece), 8, 24}});
  }

  // The store is built on the host and the chain on both, so these three declarations must keep
  // their order.
  test::EngineHost host_;
  test::StoreFixture store_{host_};
  test::ChainFixture chain_{host_, store_, kLength};
  const std::string base1_ = Pattern(1, kBlockSize);
  const std::string q_ = Pattern(21, kBlockSize);
  const std::string r_ = Pattern(23, kBlockSize);
  const std::string s_ = Pattern(24, 4 * 512);
};

// Day 3 starts as a child of the base with day 2 as its alternate, and ends as a child of day 2
// with the base as its alternate. The links are checked first, then which pieces are left.
TEST_F(ResyncTest, DifferentialKeepsOnlyWhatItsAlternateChainLacks) {
  BuildDifferentials();
  ASSERT_EQ(chain_.Status(3), IMAGE_DIFF_RESYNC);
  const std::u16string base_reference = Field(3, 0x800);
  ASSERT_TRUE(base_reference.starts_with(u"..\\..\\..\\Catalog\\"));
  ASSERT_EQ(Field(3, 0xA00), u"..\\" + DatedFolder(2) + u"\\C.qvn");
  const std::string before = chain_.ReadVolume(3);
  ASSERT_TRUE(before == chain_.expected());

  EXPECT_EQ(Deal(3), 0);
  int last = -1;
  const std::string after = chain_.ReadVolume(3, &last);
  EXPECT_EQ(last, 2) << "day 3, day 2, base";
  EXPECT_TRUE(after == before) << "first difference at " << test::FirstDifference(after, before);
  EXPECT_EQ(chain_.Status(3), IMAGE_RESYNCED);
  EXPECT_EQ(Field(3, 0x800), u"..\\" + DatedFolder(2) + u"\\C.qvn");
  EXPECT_EQ(Field(3, 0xA00), base_reference);
  const std::u16string absolute = Field(3, 0x600);
  EXPECT_TRUE(absolute.ends_with(u"RecoveryPoint\\QVNHOST\\" + DatedFolder(2) + u"\\C.qvn"))
      << platform::ToUtf8(absolute);
  const std::string bytes = store_.Get(chain_.Image(3));
  // In a VHD the header at 0x200 holds the parent's unique id at offset 40, and a footer holds the
  // file's own at 68. The two must agree for day 2 to count as the parent.
  EXPECT_EQ(bytes.substr(0x200 + 40, 16), store_.Get(chain_.Image(2)).substr(68, 16));
  EXPECT_EQ(test::PeekBigEndian32(bytes, 60), 4u) << "differencing";
  EXPECT_EQ(test::PeekUtf16(bytes, 0x200 + 64, 512), u"C.qvn") << "Parent Unicode Name";
  // Changed header fields need new checksums. Both are worked out here independently: over the
  // 512-byte footer copy with its sum at 64, and over the 1024-byte header with its sum at 0x224.
  EXPECT_EQ(test::ReferenceChecksum(bytes, 0, 512, 64), test::PeekBigEndian32(bytes, 64));
  EXPECT_EQ(test::ReferenceChecksum(bytes, 0x200, 1024, 0x224),
            test::PeekBigEndian32(bytes, 0x224));
  EXPECT_FALSE(store_.Exists(chain_.Folder(3) + u"\\C.qvn.new"));
  EXPECT_FALSE(store_.Exists(chain_.Folder(3) + u"\\C.qvn.old"));

  // One character per piece: 0 to 149 are dropped (100 match day 2, 50 match the base), 150 to 199
  // stay, and the other 312 were not held before either.
  EXPECT_EQ(Bitmap(3, 1),
            std::string(150, '\0') + std::string(50, '\xFF') + std::string(312, '\0'));
  // Day 3 did not hold block 2, but day 2 has its pieces 0 to 4. With day 2 now beneath, day 3
  // must carry the base's bytes for those five, or the volume would change.
  EXPECT_EQ(Bitmap(3, 2), std::string(5, '\xFF') + std::string(507, '\0'));
  // Pieces 10 to 19 are day 3's own and 20 to 24 are added to hide day 2's data, which makes the
  // run of 15.
  EXPECT_EQ(Bitmap(3, 3), std::string(10, '\0') + std::string(15, '\xFF') + std::string(487, '\0'));
  EXPECT_EQ(Bitmap(3, 4), std::string(2, '\xFF') + std::string(510, '\0'));
  EXPECT_EQ(Bitmap(3, 5), std::string(1, '\0') + std::string(3, '\xFF') + std::string(508, '\0'));

  // Re-parenting day 2 onto the empty child of the base changes no byte
  // that day 3 shows through it.
  EXPECT_EQ(Deal(2), 0);
  EXPECT_TRUE(chain_.ReadVolume(3, &last) == before);
  // The chain is one image longer now: day 3, day 2, the empty child, base.
  EXPECT_EQ(last, 3);
}

// Day 4 takes two calls: the first merges, the second moves the image onto day 2. In the second
// round of the loop the rebuilt image saves too little, so the merged one is kept and only its
// links are settled.
TEST_F(ResyncTest, CumulativeTakesTheRebuiltImageOnlyWhenSmallEnough) {
  for (const bool repeats_alternate : {true, false}) {
    SCOPED_TRACE(repeats_alternate ? "mostly the alternate's data" : "mostly new data");
    test::EngineHost host;
    test::StoreFixture store(host);
    test::ChainFixture chain(host, store, kLength);
    const std::string w = Pattern(41, kBlockSize), x = Pattern(42, kBlockSize);
    chain.Backup(1, METHOD_FULL, {{1, base1_, 0, 4096}, {2, Pattern(2, kBlockSize), 0, 4096}});
    chain.Backup(2, METHOD_DIFFERENTIAL, {{1, w, 0, 4096}, {3, x, 0, 4096}});
    chain.Backup(3, METHOD_INCREMENTAL, {{4, Pattern(43, 8 * kPiece), 80, 64}});
    std::string block1 = Pattern(44, 10 * kPiece) + w.substr(10 * kPiece);
    chain.Backup(4, METHOD_CUMULATIVE,
                 {{1, block1, 0, 4096},
                  {2, Pattern(45, 2 * kPiece), 0, 16},
                  {3, repeats_alternate ? x : Pattern(46, kBlockSize), 0, 4096}});
    ASSERT_EQ(chain.Status(4), IMAGE_CUMUL_MERGE);
    const std::string before = chain.ReadVolume(4);
    ASSERT_TRUE(before == chain.expected());

    ASSERT_TRUE(platform::SetCurrentDirectory(chain.Folder(4)));
    ASSERT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);  // the merge onto day 2
    ASSERT_EQ(chain.Status(4), IMAGE_CUMUL_RESYNC);
    // Taken between the two calls, because the merged image is the one whose size the rebuilt
    // image has to beat.
    const std::string merged = store.Get(chain.Image(4));
    EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);  // the re-parenting

    int last = -1;
    const std::string after = chain.ReadVolume(4, &last);
    EXPECT_EQ(last, 2);
    EXPECT_TRUE(after == before) << "first difference at " << test::FirstDifference(after, before);
    EXPECT_EQ(chain.Status(4), IMAGE_RESYNCED);
    EXPECT_EQ(test::PeekUtf16(store.Get(chain.Image(4)), 0x800, 512),
              u"..\\" + DatedFolder(2) + u"\\C.qvn");
    const std::string now = store.Get(chain.Image(4));
    bool line = false;
    for (const std::u16string& l : host.LogLines()) {
      line |= l.ends_with(
          u"Info: Resync: incr vhd is larger than diff vhd, use diff vhd directly: C.qvn.");
    }
    // A block 3 equal to day 2's drops out, which leaves three of four blocks, about 75 per cent
    // and under the nine-tenths limit. A new block 3 stays, so all four blocks remain and the
    // rebuild gains nothing.
    if (repeats_alternate) {
      // Blocks 1 (10 pieces), 2 and 4 remain of four: replaced.
      EXPECT_LT(now.size(), merged.size());
      EXPECT_FALSE(line);
    } else {
      EXPECT_EQ(now.size(), merged.size());
      EXPECT_TRUE(line);
      EXPECT_EQ(test::PeekUtf16(now, 0xA00, 512), test::PeekUtf16(merged, 0x800, 512));
    }
    EXPECT_FALSE(store.Exists(chain.Folder(4) + u"\\C.qvn.new"));
    EXPECT_NE(platform::GetFileAttributes(chain.Image(4)) & platform::FILE_ATTRIBUTE_SYSTEM, 0u);
  }
}

// A differential whose recovery point folder path is too long for the
// directory buffer: the rebuilt image could not be re-parented, so the old
// one is kept and settled with its own parent path as the alternate.
TEST_F(ResyncTest, FailedPathCheckKeepsTheOldImage) {
  BuildDifferentials();
  const std::u16string long_name = DatedFolder(3) + std::u16string(220, u'x');
  const std::u16string root = std::u16string(test::kStoreRoot) + u"\\RecoveryPoint\\QVNHOST\\";
  // Only the folder's name changes, after the chain was built. It keeps its place beside the other
  // days, so the relative parent paths still hold.
  std::filesystem::rename(host_.LinuxPath(chain_.Folder(3)), host_.LinuxPath(root + long_name));
  const std::u16string folder = root + long_name;
  const std::u16string image = folder + u"\\C.qvn";
  const std::string file = store_.Get(image);
  ASSERT_TRUE(platform::SetCurrentDirectory(folder));
  uint32_t mode = kChainModeRead;
  ASSERT_EQ(CreateVHDHandle(u"C.qvn", &mode), 1);
  const std::string before = test::ReadVolumeThroughChain(1);
  CloseVHDHandle();

  EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
  EXPECT_TRUE(HasLine(u"Warning: Resync: parent info is wrong: C.qvn."));
  EXPECT_TRUE(HasLine(u"Info: Resync: cannot generate incr vhd, use diff vhd directly: C.qvn."));
  // The whole file is compared. Only the alternate field, filled from the parent field at 0x800,
  // and the state byte at 0xC00 may differ from before.
  std::string expected = file;
  expected.replace(0xA00, 512, file.substr(0x800, 512));
  expected[0xC00] = static_cast<char>(IMAGE_RESYNCED);
  EXPECT_TRUE(store_.Get(image) == expected);
  EXPECT_FALSE(store_.Exists(folder + u"\\C.qvn.new"));
  mode = kChainModeRead;
  ASSERT_EQ(CreateVHDHandle(u"C.qvn", &mode), 1);
  EXPECT_TRUE(test::ReadVolumeThroughChain(1) == before);
  CloseVHDHandle();
}

TEST_F(ResyncTest, KeptWithoutRebuild) {
  struct Case {
    const char* name;
    std::u16string line;
  };
  const Case cases[] = {
      {"alternate parent missing", u"Info: Resync: parent isn't existed, use diff vhd: C.qvn."},
      {"cumulative with an absolute path of another form",
       u"Warning: Resync: parent info is wrong4: C.qvn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineHost host;
    test::StoreFixture store(host);
    test::ChainFixture chain(host, store, kLength);
    chain.Backup(1, METHOD_FULL, {{1, base1_, 0, 4096}});
    chain.Backup(2, METHOD_DIFFERENTIAL, {{1, q_, 0, 4096}});
    const std::string name(c.name);
    int day = 3;
    if (name == "alternate parent missing") {
      chain.Backup(3, METHOD_DIFFERENTIAL, {{2, r_, 0, 4096}});
      // Deleted after day 3 was written, so day 3 still names it as the alternate. The volume
      // stays readable, as day 3's present parent is the base.
      ASSERT_TRUE(platform::DeleteFile(chain.Image(2)));
    } else {
      chain.Backup(3, METHOD_CUMULATIVE, {{2, r_, 0, 4096}});
      ASSERT_EQ(chain.Status(3), IMAGE_CUMUL_RESYNC);
      std::string bytes = store.Get(chain.Image(3));
      std::string field(512, '\0');
      const std::u16string path = u"D:\\C.qvn";
      // UTF-16 little-endian by hand: the low byte goes to the even offset and the odd one stays
      // zero, which is enough for ASCII.
      for (size_t i = 0; i < path.size(); ++i) field[2 * i] = static_cast<char>(path[i]);
      bytes.replace(0x600, 512, field);
      store.Put(chain.Image(3), bytes);
    }
    const std::string file = store.Get(chain.Image(day));
    const std::string before = chain.ReadVolume(day);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(platform::SetCurrentDirectory(chain.Folder(day)));
    EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
    bool found = false;
    for (const std::u16string& l : host.LogLines()) found |= l.ends_with(c.line);
    EXPECT_TRUE(found) << platform::ToUtf8(c.line);
    std::string expected = file;
    expected.replace(0xA00, 512, file.substr(0x800, 512));
    expected[0xC00] = static_cast<char>(IMAGE_RESYNCED);
    EXPECT_TRUE(store.Get(chain.Image(day)) == expected);
    EXPECT_NE(platform::GetFileAttributes(chain.Image(day)) & platform::FILE_ATTRIBUTE_SYSTEM, 0u);
    EXPECT_TRUE(chain.ReadVolume(day) == before);
  }
}

// The failures run one after another on the same image. Each must leave its bytes as they were, so
// that the next call meets the same state; the last failure also leaves the working file that the
// final call takes up.
TEST_F(ResyncTest, FailuresLeaveTheImageWaiting) {
  BuildDifferentials();
  const std::string file = store_.Get(chain_.Image(3));
  // The exit event between blocks.
  ASSERT_TRUE(platform::SetEvent(Engine().exit_event));
  EXPECT_EQ(Deal(3), -1);
  // Left set, the event would end the later calls as well.
  ASSERT_TRUE(platform::ResetEvent(Engine().exit_event));
  EXPECT_TRUE(HasLine(u"Info: Resync: service exit."));
  EXPECT_TRUE(HasLine(u"Warning: Resync: failed exit C.qvn."));
  EXPECT_EQ(store_.Get(chain_.Image(3)), file);
  EXPECT_FALSE(store_.Exists(chain_.Folder(3) + u"\\C.qvn.new"));

  // A failed read of an ancestor's block.
  {
    // The pattern picks day 2's image by the end of its folder name. ERROR_ACCESS_DENIED is the 5
    // in the expected line. The braces end the fault before the next step.
    platform::ScopedFault fault(platform::FaultCall::kReadFile, u"*02 000000\\C.qvn",
                                platform::ERROR_ACCESS_DENIED, 1, 3);
    EXPECT_EQ(Deal(3), -1);
  }
  EXPECT_TRUE(HasLine(u"Error: Resync:ReadFile bitmap3 failed, 5."));
  EXPECT_EQ(store_.Get(chain_.Image(3)), file);
  EXPECT_FALSE(store_.Exists(chain_.Folder(3) + u"\\C.qvn.new"));

  // The size of the image cannot be had: the complete working file stays.
  {
    platform::ScopedFault fault(platform::FaultCall::kFindFirstFile, u"*\\C.qvn",
                                platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Deal(3), -1);
  }
  EXPECT_TRUE(HasLine(u"Error: Resync:GetCompressedFileSize failed."));
  EXPECT_EQ(store_.Get(chain_.Image(3)), file);
  EXPECT_TRUE(IsWorkingFileComplete(chain_.Folder(3) + u"\\C.qvn.new"));

  // The next call takes the waiting working file.
  const std::string before = chain_.ReadVolume(3);
  EXPECT_EQ(Deal(3), 0);
  EXPECT_TRUE(HasLine(u"Info: Resync: .qvn.new is ready: C.qvn."));
  EXPECT_EQ(chain_.Status(3), IMAGE_RESYNCED);
  EXPECT_TRUE(chain_.ReadVolume(3) == before);
}

TEST(ResyncSizeRule, NineTenthsOfTheOldSize) {
  // The results fit a limit in whole numbers that divides first: 1000009 / 10 * 9 is 900000, so
  // 900005 is too large and 900000 just fits. An old size of 9 gives a limit of 0, which rejects
  // even 1.
  EXPECT_FALSE(RebuiltIsSmallEnough(1000009, 900005));
  EXPECT_TRUE(RebuiltIsSmallEnough(1000009, 900000));
  EXPECT_TRUE(RebuiltIsSmallEnough(10, 9));
  EXPECT_FALSE(RebuiltIsSmallEnough(9, 1));
}

TEST(CompareBlockTest, EqualOnlyWhenEveryByteIs) {
  std::array<uint8_t, 4096> a{}, b{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(CompareBlock(a, b), 0);
  // A single flipped bit must be noticed at the first byte, at the last and in between. Only zero
  // or not zero is checked, so the sign of the result is left open.
  for (size_t at : {0u, 7u, 100u, 256u, 3840u, 4095u}) {
    SCOPED_TRACE(at);
    std::array<uint8_t, 4096> c = b;
    c[at] ^= 1;
    EXPECT_NE(CompareBlock(a, c), 0);
  }
}

}  // namespace
}  // namespace qvn
