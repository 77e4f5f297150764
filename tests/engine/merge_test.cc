// Merge, the image rebuild and the rename exchange: every merge is checked
// byte for byte against the volume the chain showed before it.
#include "engine/merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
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

using platform::FaultCall;
using test::DatedFolder;
using test::Pattern;
using test::TestBlock;

// Five blocks: block 4 holds the last three sectors of the volume.
constexpr int64_t kLength = 6 * 1024 * 1024 + 3 * 512;
// Blocks are 2 MiB, or 4096 sectors. Blocks 1 to 3 carry the first 6 MiB of the volume and block 4
// the rest; block 0 holds the MBR and no volume data, which is why the loops that fill a full
// image start at 1.
constexpr uint32_t kBlocks = 5;

// Holds one chain of dated images and the day of its newest one. A test builds the chain, reads
// the volume, runs the merge through Deal and hands the earlier volume to ExpectMerged. Deal,
// InFolder and ExpectMerged all work on newest_, so it must be set first, by BuildChain or by
// hand.
class MergeTest : public ::testing::Test {
 protected:
  // An ASSERT that fails leaves the test body at once, possibly with the chain still open, and
  // faults set with ArmFault have no scope to end them. Both are cleared here, before the
  // fixture's members are destroyed.
  void TearDown() override {
    platform::DisarmFaults();
    CloseVHDHandle();
  }

  // Day 1: a full image (base and empty child); days 2..images: incrementals
  // of random whole pieces. The newest is marked for merging with |status|.
  void BuildChain(int images, uint8_t status = IMAGE_INCR_MERGE) {
    std::vector<TestBlock> full;
    for (uint32_t k = 1; k < kBlocks; ++k)
      full.push_back({k, Pattern(100 + k, kBlockSize), 0, 4096});
    chain_.Backup(1, METHOD_FULL, full);
    for (int day = 2; day <= images; ++day) {
      chain_.Backup(day, METHOD_INCREMENTAL, test::RandomPieces(day * 7919, kBlocks, 2));
    }
    chain_.SetStatus(images, status);
    newest_ = images;
  }

  // The merge is given a bare file name, so the newest image's folder has to be the current
  // directory; the earlier directory comes back on return. Gives 0 when the merge is done and -1
  // when it is not. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  int Deal() {
    platform::ScopedCurrentDirectory keep;
    EXPECT_TRUE(platform::SetCurrentDirectory(chain_.Folder(newest_)));
    return test::DealLikeBackupRun(u"C.qvn");
  }

  std::u16string InFolder(std::u16string_view file) const {
    return chain_.Folder(newest_) + u"\\" + std::u16string(file);
  }
  // Searches everything logged since the test began, not just the last call, so a text looked for
  // after several calls must be one that the earlier calls did not log.
  bool HasLine(std::u16string_view text) const {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.find(text) != std::u16string::npos) return true;
    }
    return false;
  }

  // The volume after a merge equals the volume before, and the chain is now
  // the image, the child of the base and the base.
  void ExpectMerged(const std::string& before, uint8_t status) {
    int last = -1;
    const std::string after = chain_.ReadVolume(newest_, &last);
    // Entries count from 0: the image, the child of the base, the base.
    EXPECT_EQ(last, 2);
    ASSERT_EQ(after.size(), before.size());
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print two volumes of 6 MiB on a
    // mismatch.
    EXPECT_TRUE(after == before) << "first difference at " << test::FirstDifference(after, before);
    const std::string bytes = store_.Get(chain_.Image(newest_));
    // 0xC00 holds the status byte. The parent's path is stored twice, relative at 0x800 and
    // absolute at 0x600, and both must now lead to the day 1 folder.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0xC00]), status);
    EXPECT_EQ(test::PeekUtf16(bytes, 0x800, 512), u"..\\" + DatedFolder(1) + u"\\C.qvn");
    const std::u16string absolute = test::PeekUtf16(bytes, 0x600, 512);
    EXPECT_TRUE(absolute.ends_with(u"\\" + DatedFolder(1) + u"\\C.qvn"))
        << platform::ToUtf8(absolute);
    // The Parent Unique Id names the child of the base.
    const std::string child = store_.Get(chain_.Image(1));
    // In the VHD layout the Unique Id is at byte 68 of the footer, and the parent's copy is at
    // byte 40 of the dynamic header, which starts at 0x200. So bytes 0x228 to 0x237 are compared.
    EXPECT_EQ(bytes.substr(0x200 + 40, 16), child.substr(68, 16));
    // The rebuilt file is a new one that took over the name, so the attribute has to be set on it
    // too.
    EXPECT_NE(platform::GetFileAttributes(chain_.Image(newest_)) & platform::FILE_ATTRIBUTE_SYSTEM,
              0u);
    EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.new")));
    EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.old")));
  }

  // Each member is built from those before it, so this order must stay; destruction runs the other
  // way round.
  test::EngineHost host_;
  test::StoreFixture store_{host_};
  test::ChainFixture chain_{host_, store_, kLength};
  int newest_ = 0;
};

// Runs the merge at every chain length around the limit of the 14-entry table, with a new host
// each time. Day 1 gives two files, the base and its child, so a chain of N images has N + 1
// entries and the base has index N.
TEST(MergeChains, TwoToFifteenImages) {
  for (int images = 2; images <= 15; ++images) {
    SCOPED_TRACE(testing::Message() << images << " images");
    test::EngineHost host;
    test::StoreFixture store(host);
    test::ChainFixture chain(host, store, kLength);
    std::vector<TestBlock> full;
    for (uint32_t k = 1; k < kBlocks; ++k)
      full.push_back({k, Pattern(100 + k, kBlockSize), 0, 4096});
    chain.Backup(1, METHOD_FULL, full);
    for (int day = 2; day <= images; ++day) {
      chain.Backup(day, METHOD_INCREMENTAL, test::RandomPieces(images * 100 + day, kBlocks, 3));
    }
    chain.SetStatus(images, IMAGE_INCR_MERGE);
    // The reader's table of 14 entries takes the base too: up to 13 images
    // and the base are read through it; longer chains are known from the
    // volume the images were written from.
    int last = -1;
    const std::string before = chain.ReadVolume(images, &last);
    if (images <= 13) {
      // With 13 images the base is entry 13, the last of the 14 places; with 14 images it no
      // longer fits.
      ASSERT_EQ(last, images);
      ASSERT_TRUE(before == chain.expected());
    } else {
      ASSERT_EQ(last, kChainTooLong);
    }
    const std::string file_before = store.Get(chain.Image(images));
    // With two images this is the child of the base itself, which must stay unchanged as well.
    const std::string between_before = store.Get(chain.Image(images - 1));

    ASSERT_TRUE(platform::SetCurrentDirectory(chain.Folder(images)));
    const int result = test::DealLikeBackupRun(u"C.qvn");
    const std::string after = chain.ReadVolume(images, &last);
    // The merge needs the child of the base in the table, but not the base. With 14 images the
    // child is entry 13 and just fits; with 15 it would be entry 14.
    if (images == 15) {
      // 14 entries end before the child of the base: not merged this time.
      EXPECT_EQ(result, -1);
      EXPECT_EQ(store.Get(chain.Image(images)), file_before);
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(last, 2);
    // Compared with the known contents rather than with the earlier read, since 14 images were too
    // many for the reader before the merge.
    EXPECT_TRUE(after == chain.expected())
        << "first difference at " << test::FirstDifference(after, chain.expected());
    EXPECT_EQ(chain.Status(images), IMAGE_INCREMENTAL);
    // Only the image changed; the images in between stay on disk as they were.
    EXPECT_TRUE(store.Get(chain.Image(images - 1)) == between_before);
  }
}

TEST_F(MergeTest, NewestHolderOfEachPieceWins) {
  // n = 3: block 2 held by entry 0 in pieces 0..3 and by entry 2 in pieces
  // 2..9; entry 1 holds block 3 only; block 1 only the base holds.
  chain_.Backup(1, METHOD_FULL,
                {{1, Pattern(1, kBlockSize), 0, 4096}, {2, Pattern(2, kBlockSize), 0, 4096}});
  // The last two numbers are first sector and sector count. A piece is 8 sectors, or 4 KiB, so
  // sectors 16 to 79 are pieces 2 to 9.
  chain_.Backup(2, METHOD_INCREMENTAL, {{2, Pattern(22, 8 * 4096), 16, 64}});
  chain_.Backup(3, METHOD_INCREMENTAL, {{3, Pattern(33, 4096), 0, 8}});
  // Sectors 0 to 31 are pieces 0 to 3, so pieces 2 and 3 are held twice and the newer copy must
  // win.
  chain_.Backup(4, METHOD_INCREMENTAL, {{2, Pattern(42, 4 * 4096), 0, 32}});
  chain_.SetStatus(4, IMAGE_INCR_MERGE);
  newest_ = 4;
  const std::string before = chain_.ReadVolume(4);
  ASSERT_TRUE(before == chain_.expected());
  const std::string original = store_.Get(chain_.Image(4));
  ASSERT_EQ(Deal(), 0);
  ExpectMerged(before, IMAGE_INCREMENTAL);

  const std::string bytes = store_.Get(chain_.Image(4));
  // Five BAT entries of 4 bytes take 20 bytes, rounded up to one sector.
  const uint32_t bat_size = 512;
  // The BAT starts at 0xE00 and is big-endian; 0xFFFFFFFF marks a block the image does not hold,
  // which a reader then takes from the parent.
  EXPECT_EQ(test::PeekBigEndian32(bytes, 0xE00 + 4 * 1), 0xFFFFFFFFu) << "block 1 is the base's";
  const uint32_t block2 = test::PeekBigEndian32(bytes, 0xE00 + 4 * 2);
  ASSERT_NE(block2, 0xFFFFFFFFu);
  // The first data block lies behind block 0's whole slot.
  EXPECT_EQ(uint64_t{block2} * 512, uint64_t{bat_size} + 0x201000);
  const std::string bitmap = bytes.substr(uint64_t{block2} * 512, 512);
  // One bitmap byte covers the 8 sectors of one piece, so pieces 0 to 9 give ten bytes of 0xFF.
  // The other 502 stay clear, and those sectors are read from the base.
  EXPECT_EQ(bitmap.substr(0, 10), std::string(10, '\xFF'));
  EXPECT_EQ(bitmap.substr(10), std::string(502, '\0'));
  const std::string data = bytes.substr(uint64_t{block2} * 512 + 512, kBlockSize);
  EXPECT_EQ(data.substr(0, 4 * 4096), Pattern(42, 4 * 4096));
  // Pieces 4 to 9 come from entry 2. Its data starts at piece 2, so its own first two pieces,
  // hidden by entry 0, are skipped.
  EXPECT_EQ(data.substr(4 * 4096, 6 * 4096), Pattern(22, 8 * 4096).substr(2 * 4096));
  EXPECT_EQ(data.substr(10 * 4096), std::string(kBlockSize - 10 * 4096, '\0'));
  EXPECT_NE(test::PeekBigEndian32(bytes, 0xE00 + 4 * 3), 0xFFFFFFFFu);
  // Block 0 is entry 0's bitmap and MBR; the footer is the image's own.
  EXPECT_EQ(bytes.substr(0xE00 + bat_size, 1024), original.substr(0xE00 + bat_size, 1024));
  EXPECT_EQ(bytes.substr(0, 512), original.substr(0, 512)) << "the footer stays as it was";
  EXPECT_EQ(bytes.substr(bytes.size() - 512), bytes.substr(0, 512));
  // The parent's id in the header has changed, so the checksum must be computed anew. It covers
  // the 1024 bytes from 0x200; the last argument is the position of the checksum field itself,
  // 0x224.
  EXPECT_EQ(test::ReferenceChecksum(bytes, 0x200, 1024, 0x200 + 36),
            test::PeekBigEndian32(bytes, 0x224));
}

// The rebuild is the same as for an incremental image and only the final status differs:
// IMAGE_CUMUL_MERGE becomes IMAGE_CUMUL_RESYNC, not IMAGE_INCREMENTAL.
TEST_F(MergeTest, CumulativeImageGoesOnToResync) {
  BuildChain(4, IMAGE_CUMUL_MERGE);
  const std::string before = chain_.ReadVolume(4);
  ASSERT_EQ(Deal(), 0);
  ExpectMerged(before, IMAGE_CUMUL_RESYNC);
}

// With two images the newest already rests on the child of the base, so there is nothing to copy:
// the status byte is changed in place and no working file is left.
TEST(MergeChains, ImageOnTheChildOfTheBaseIsSettled) {
  for (uint8_t status : {IMAGE_INCR_MERGE, IMAGE_CUMUL_MERGE}) {
    SCOPED_TRACE(static_cast<int>(status));
    test::EngineHost host;
    test::StoreFixture store(host);
    test::ChainFixture chain(host, store, kLength);
    chain.Backup(1, METHOD_FULL, {{1, Pattern(1, kBlockSize), 0, 4096}});
    chain.Backup(2, METHOD_INCREMENTAL, {{1, Pattern(2, 4096), 8, 8}});
    chain.SetStatus(2, status);
    std::string file = store.Get(chain.Image(2));
    // Takes the system attribute off, so that finding it afterwards proves the call set it.
    ASSERT_TRUE(platform::SetFileAttributes(chain.Image(2), platform::FILE_ATTRIBUTE_NORMAL));
    ASSERT_TRUE(platform::SetCurrentDirectory(chain.Folder(2)));
    EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), 0);
    const uint8_t settled = status == IMAGE_INCR_MERGE ? IMAGE_INCREMENTAL : IMAGE_CUMUL_RESYNC;
    EXPECT_EQ(chain.Status(2), settled);
    file[0xC00] = static_cast<char>(settled);
    EXPECT_EQ(store.Get(chain.Image(2)), file) << "only the status byte changes";
    EXPECT_NE(platform::GetFileAttributes(chain.Image(2)) & platform::FILE_ATTRIBUTE_SYSTEM, 0u);
    EXPECT_FALSE(store.Exists(chain.Folder(2) + u"\\C.qvn.new"));
    EXPECT_TRUE(chain.ReadVolume(2) == chain.expected());
  }
}

// Each case stops the merge for a different reason, and each must give -1, leave the image byte
// for byte as it was and leave no working file.
TEST(MergeChains, RefusalsLeaveTheImageAsItWas) {
  struct Case {
    const char* name;
    std::u16string line;
  };
  const Case cases[] = {
      {"direct parent missing", u"Error: Merge: parent isn't exist, cannot merge: C.qvn."},
      {"absolute parent path of another form", u"Warning: Merge: parent info is wrong: C.qvn."},
      {"exit event", u"Info: Merge: service exit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EngineHost host;
    test::StoreFixture store(host);
    test::ChainFixture chain(host, store, kLength);
    chain.Backup(1, METHOD_FULL, {{1, Pattern(1, kBlockSize), 0, 4096}});
    for (int day = 2; day <= 4; ++day)
      chain.Backup(day, METHOD_INCREMENTAL, test::RandomPieces(day, kBlocks, 2));
    chain.SetStatus(4, IMAGE_INCR_MERGE);
    const std::string before = chain.ReadVolume(4);
    const std::string name(c.name);
    if (name == "direct parent missing") {
      ASSERT_TRUE(platform::DeleteFile(chain.Image(3)));
    } else if (name == "absolute parent path of another form") {
      // Writes an ASCII path as UTF-16LE by filling the low bytes of a zeroed field. The header
      // checksum covers 0x200 to 0x5FF, so a change at 0x600 needs no new checksum, and the volume
      // can still be read afterwards.
      std::string bytes = store.Get(chain.Image(4));
      const std::u16string path = u"D:\\elsewhere\\C.qvn";
      std::string field(512, '\0');
      for (size_t i = 0; i < path.size(); ++i) field[2 * i] = static_cast<char>(path[i]);
      bytes.replace(0x600, 512, field);
      store.Put(chain.Image(4), bytes);
    } else {
      ASSERT_TRUE(platform::SetEvent(Engine().exit_event));
    }
    const std::string file = store.Get(chain.Image(4));
    ASSERT_TRUE(platform::SetCurrentDirectory(chain.Folder(4)));
    EXPECT_EQ(test::DealLikeBackupRun(u"C.qvn"), -1);
    // The event belongs to the engine's shared state, so it is cleared whichever case ran.
    platform::ResetEvent(Engine().exit_event);
    EXPECT_EQ(store.Get(chain.Image(4)), file);
    EXPECT_FALSE(store.Exists(chain.Folder(4) + u"\\C.qvn.new"));
    bool found = false;
    // Only the end of a line is compared, because lines start with the time of writing.
    for (const std::u16string& line : host.LogLines()) found |= line.ends_with(c.line);
    EXPECT_TRUE(found) << platform::ToUtf8(c.line);
    // With the direct parent deleted the volume cannot be read back, so this comparison is left to
    // the other two cases.
    if (name != "direct parent missing") {
      bool failed_exit = false;
      for (const std::u16string& line : host.LogLines()) {
        failed_exit |= line.ends_with(u"Warning: Merge: failed exit C.qvn.");
      }
      EXPECT_TRUE(failed_exit);
      EXPECT_TRUE(chain.ReadVolume(4) == before);
    }
  }
}

TEST_F(MergeTest, FailedRebuildStepDeletesTheWorkingFile) {
  struct Case {
    FaultCall call;
    const char16_t* pattern;
    // How many matching calls succeed before the one that fails. For writes to the working file
    // this follows their order: 0 is block 0's bitmap, 1 the MBR, 2 the first data block's bitmap,
    // 3 its data.
    int skip;
    const char16_t* line;
  };
  const Case cases[] = {
      {FaultCall::kCreateFile, u"*C.qvn.new", 0, u"Error: Merge:CreateFile failed."},
      {FaultCall::kWriteFile, u"*C.qvn.new", 0, u"Error: Merge:WriteFile bitmap failed."},
      {FaultCall::kWriteFile, u"*C.qvn.new", 1, u"Error: Merge:WriteFile MBR failed."},
      {FaultCall::kWriteFile, u"*C.qvn.new", 2, u"Error: Merge:WriteFile bitmap2 failed."},
      {FaultCall::kWriteFile, u"*C.qvn.new", 3, u"Error: Merge:WriteFile buf failed."},
      {FaultCall::kReadFile, u"*03 000000\\C.qvn", 0, u"Error: Merge:ReadFile bitmap2 failed."},
      {FaultCall::kReadFile, u"*03 000000\\C.qvn", 1, u"Error: Merge:ReadFile buf failed."},
      {FaultCall::kSetFilePointer, u"*03 000000\\C.qvn", 0,
       u"Error: Merge:SetFilePointerEx4 failed."},
      {FaultCall::kFlushFile, u"*C.qvn.new", 0, u"Error: Merge:FlushFileBuffers failed."},
  };
  BuildChain(4);
  const std::string file = store_.Get(chain_.Image(4));
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(4)));
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.line));
    uint32_t mode = kChainModeStatus;
    const int n = CreateVHDHandle(u"C.qvn", &mode);
    // Days 4, 3 and 2 lie above the child of the base, which makes that child entry 3. The chain
    // is opened before the fault is set, so only calls made by Merge itself count towards skip.
    ASSERT_EQ(n, 3);
    {
      platform::ScopedFault fault(c.call, c.pattern, platform::ERROR_ACCESS_DENIED, 1, c.skip);
      EXPECT_EQ(Merge(u"C.qvn", n), -1);
    }
    CloseVHDHandle();
    EXPECT_EQ(store_.Get(chain_.Image(4)), file);
    EXPECT_FALSE(store_.Exists(chain_.Folder(4) + u"\\C.qvn.new"));
    EXPECT_TRUE(HasLine(c.line));
    // When the working file could not even be created, Merge logs just that error; after any later
    // failure its last line is the "failed exit" one.
    const bool created = c.call != FaultCall::kCreateFile;
    const std::vector<std::u16string> lines = host_.LogLines();
    EXPECT_EQ(lines.back().ends_with(u"Warning: Merge: failed exit C.qvn."), created);
  }
}

TEST_F(MergeTest, ExchangeFailuresKeepTheImageAndTheWorkingFile) {
  BuildChain(5);
  const std::string before = chain_.ReadVolume(5);
  const std::string file = store_.Get(chain_.Image(5));

  // The image cannot become the old file: nothing moved, the working file waits.
  {
    platform::ScopedFault fault(FaultCall::kMoveFile, u"*\\C.qvn",
                                platform::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Deal(), -1);
  }
  EXPECT_EQ(store_.Get(chain_.Image(5)), file);
  EXPECT_TRUE(IsWorkingFileComplete(InFolder(u"C.qvn.new")));
  EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.old")));

  // The working file cannot take the image's name: the old file goes back.
  {
    platform::ScopedFault fault(FaultCall::kMoveFile, u"*C.qvn.new", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Deal(), -1);
  }
  EXPECT_TRUE(HasLine(u"Info: Merge: .qvn.new is ready, rename it directly: C.qvn."));
  EXPECT_EQ(store_.Get(chain_.Image(5)), file);
  EXPECT_TRUE(IsWorkingFileComplete(InFolder(u"C.qvn.new")));
  EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.old")));

  // The next call finds the working file ready and only exchanges; the old
  // file goes only once the folder's new name is flushed, which fails here.
  {
    platform::ScopedFault fault(FaultCall::kFlushFile, u"*\\" + DatedFolder(5),
                                platform::ERROR_DISK_FULL);
    EXPECT_EQ(Deal(), -1);
  }
  EXPECT_TRUE(store_.Exists(InFolder(u"C.qvn.old")));
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(5)));
  EXPECT_EQ(FinishInterruptedExchange(u"C.qvn"), 1);
  ExpectMerged(before, IMAGE_INCREMENTAL);
}

TEST_F(MergeTest, AWorkingFileInUseIsAnotherProcesssWork) {
  BuildChain(5);
  const std::string image = store_.Get(chain_.Image(5));
  // A complete working file that a live process holds: its rebuild, between
  // its last write and its exchange.
  store_.Put(InFolder(u"C.qvn.new"), image);
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(5)));
  {
    const platform::File hold = platform::HoldFile(u"C.qvn.new");
    ASSERT_TRUE(hold.valid());
    EXPECT_EQ(DealVHDFile(u"C.qvn"), -1);
    EXPECT_TRUE(HasLine(u"Info: DealVHDFile: .qvn.new is in use, try again later: C.qvn"));
    EXPECT_TRUE(store_.Get(InFolder(u"C.qvn.new")) == image);
    EXPECT_TRUE(store_.Get(chain_.Image(5)) == image);
  }
  // Its process gone, the working file is taken as any complete one.
  EXPECT_EQ(DealVHDFile(u"C.qvn"), 0);
  EXPECT_FALSE(store_.Exists(InFolder(u"C.qvn.new")));
}

TEST_F(MergeTest, InterruptionBetweenTheRenamesIsFinished) {
  BuildChain(5);
  const std::string before = chain_.ReadVolume(5);
  // The second rename and the rename back both fail: the image exists only
  // as the old file, beside the complete working file.
  platform::ArmFault(FaultCall::kMoveFile, u"*C.qvn.new", platform::ERROR_ACCESS_DENIED);
  platform::ArmFault(FaultCall::kMoveFile, u"*C.qvn.old", platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Deal(), -1);
  // The faults must be gone before the recovery, which needs the same renames.
  platform::DisarmFaults();
  ASSERT_FALSE(store_.Exists(chain_.Image(5)));
  ASSERT_TRUE(store_.Exists(InFolder(u"C.qvn.old")));
  ASSERT_TRUE(IsWorkingFileComplete(InFolder(u"C.qvn.new")));
  // A reader now finds the image missing, never a broken chain.
  EXPECT_TRUE(chain_.ReadVolume(5).empty());

  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(5)));
  // 1 means that an interrupted exchange was found and settled.
  EXPECT_EQ(FinishInterruptedExchange(u"C.qvn"), 1);
  EXPECT_TRUE(HasLine(u"Info: FinishInterruptedExchange: .qvn.new is ready, rename it: C.qvn."));
  ExpectMerged(before, IMAGE_INCREMENTAL);
}

// The recovery on every combination of the three names.
TEST_F(MergeTest, FinishInterruptedExchangeStates) {
  // The smallest file the readiness test takes: footer, header area without
  // BAT entries, trailing footer.
  const FooterBytes footer = BuildFooter(NewFooter());
  HeaderArea area = NewHeaderArea();
  area.header.max_table_entries = 0;
  const HeaderAreaBytes header = BuildHeaderArea(area);
  std::string complete(footer.begin(), footer.end());
  complete.append(header.begin(), header.end());
  complete.append(footer.begin(), footer.end());
  const std::string incomplete(1024, 'i');
  const std::string old_bytes(1024, 'o');
  const std::string image_bytes(1024, 'm');
  struct Case {
    const char* name;
    const std::string* image;
    const std::string* old_file;
    const std::string* working;
    int result;
    const std::string* image_after;  // null: no image
    bool old_after, working_after;
    const char16_t* held = nullptr;  // a file a live process holds meanwhile
  };
  const Case cases[] = {
      {"interrupted between the renames", nullptr, &old_bytes, &complete, 1, &complete, false,
       false},
      {"working file incomplete", nullptr, &old_bytes, &incomplete, 1, &old_bytes, false, true},
      {"working file missing", nullptr, &old_bytes, nullptr, 1, &old_bytes, false, false},
      {"after the second rename", &image_bytes, &old_bytes, nullptr, 1, &image_bytes, false, false},
      {"exchange not begun", &image_bytes, nullptr, &complete, 0, &image_bytes, false, true},
      {"nothing there", nullptr, nullptr, &complete, 0, nullptr, false, true},
      // An exchange under way: its process holds the old file (the chain
      // table) and the working file (the rebuild's hold).
      {"the old file held", nullptr, &old_bytes, &complete, 0, nullptr, true, true, u"C.qvn.old"},
      {"the working file held", nullptr, &old_bytes, &complete, 0, nullptr, true, true,
       u"C.qvn.new"},
  };
  const std::u16string folder = store_.RecoveryPoint(DatedFolder(9));
  ASSERT_TRUE(platform::SetCurrentDirectory(folder));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char16_t* f : {u"C.qvn", u"C.qvn.old", u"C.qvn.new"}) platform::DeleteFile(f);
    if (c.image) store_.Put(folder + u"\\C.qvn", *c.image);
    if (c.old_file) store_.Put(folder + u"\\C.qvn.old", *c.old_file);
    if (c.working) store_.Put(folder + u"\\C.qvn.new", *c.working);
    const platform::File hold = c.held ? platform::HoldFile(c.held) : platform::File();
    EXPECT_EQ(FinishInterruptedExchange(u"C.qvn"), c.result);
    EXPECT_EQ(store_.Exists(folder + u"\\C.qvn"), c.image_after != nullptr);
    if (c.image_after) {
      EXPECT_EQ(store_.Get(folder + u"\\C.qvn"), *c.image_after);
    }
    EXPECT_EQ(store_.Exists(folder + u"\\C.qvn.old"), c.old_after);
    EXPECT_EQ(store_.Exists(folder + u"\\C.qvn.new"), c.working_after);
  }
  // A rename that fails leaves the files as they were.
  for (const char16_t* f : {u"C.qvn", u"C.qvn.old", u"C.qvn.new"}) platform::DeleteFile(f);
  store_.Put(folder + u"\\C.qvn.old", old_bytes);
  store_.Put(folder + u"\\C.qvn.new", complete);
  {
    platform::ScopedFault fault(FaultCall::kMoveFile, u"*", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(FinishInterruptedExchange(u"C.qvn"), -1);
  }
  EXPECT_FALSE(store_.Exists(folder + u"\\C.qvn"));
  EXPECT_EQ(store_.Get(folder + u"\\C.qvn.old"), old_bytes);
  EXPECT_EQ(store_.Get(folder + u"\\C.qvn.new"), complete);
}

TEST(WorkingNames, FitSixteenUnits) {
  EXPECT_EQ(WorkingFileName(u"C.qvn"), u"C.qvn.new");
  EXPECT_EQ(OldFileName(u"C.qvn"), u"C.qvn.old");
  // 11 units and ".new" make 15, which with a terminator fills sixteen; a name of 12 units no
  // longer fits and gives an empty name instead of a cut one.
  EXPECT_EQ(WorkingFileName(u"ABCDEFGHIJK"), u"ABCDEFGHIJK.new");
  EXPECT_EQ(WorkingFileName(u"ABCDEFGHIJKL"), u"");
}

}  // namespace
}  // namespace qvn
