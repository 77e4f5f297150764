/*
 * Opens chains of disk images, from the newest image down to its base, and checks which entries
 * end up open, what is returned and what is logged. The tests write image files into dated folders
 * and the Catalog folder, make the newest image's folder current, and call CreateVHDHandle with a
 * path and an in-out mode. The open chain is state shared by the whole process, read through
 * ChainEntry and BatEntry with entry 0 as the newest image, and it is released by CloseVHDHandle.
 * Relative parent paths are resolved against the current directory, so a test has to enter the
 * folder before it opens. The last test checks, without opening anything, which path strings count
 * as references to an image.
 */
#include "engine/image_chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

using test::DatedFolder;
using test::ImageBuilder;
using test::operator""_MiB;

// Relative to a recovery point's folder: three levels up, then into Catalog. The reader resolves
// it against the current directory, not against the location of the image that holds it.
const std::u16string kBaseRef = u"..\\..\\..\\Catalog\\QVNHOST.base.qvn";

// Parent path from one dated folder to the image in another, one level up and down again.
std::u16string Sibling(int n) { return u"..\\" + DatedFolder(n) + u"\\C.qvn"; }

class ImageChainTest : public ::testing::Test {
 protected:
  // The chain outlives the fixture, so it is closed here even when an ASSERT ends a test early.
  // Tests that have already closed it are not disturbed, as a second close does nothing.
  void TearDown() override { CloseVHDHandle(); }

  // The base in the Catalog folder and images 1..n, image i in folder i with
  // parent i - 1 (image 1's parent the base), status 3, each with one block.
  void PutChain(int n, uint8_t newest_status = IMAGE_INCREMENTAL) {
    // The volume's first block is number 1. Block 0 lies in front of it and is added by the
    // builder, which is why a 10 MiB volume makes a 12 MiB disk.
    store_.Put(std::u16string(test::kCatalogDir) + u"\\QVNHOST.base.qvn",
               ImageBuilder().Dynamic(10_MiB).Block(1, "base").Block(2, "two").Build());
    // Image i holds one sector of block 1, at sector i, filled with the letter 'a' + i: image 1
    // has 'b' at volume byte 512, image 2 has 'c' at byte 1024. No two images overlap, so the data
    // read back tells which image it came from.
    for (int i = 1; i <= n; ++i) {
      PutImage(i, ImageBuilder()
                      .Dynamic(10_MiB)
                      .Parent(i == 1 ? kBaseRef : Sibling(i - 1))
                      .Status(i == n ? newest_status : uint8_t{IMAGE_INCREMENTAL})
                      .Sectors(1, std::string(512, static_cast<char>('a' + i)), i, 1)
                      .Build());
    }
  }
  void PutImage(int n, const std::string& bytes) {
    store_.Put(store_.RecoveryPoint(DatedFolder(n)) + u"\\C.qvn", bytes);
  }
  // Folder n may be overwritten at will: putting an image there again replaces the file, which the
  // table-driven tests rely on.
  std::u16string Folder(int n) { return store_.RecoveryPoint(DatedFolder(n)); }
  void EnterFolder(int n) { ASSERT_TRUE(platform::SetCurrentDirectory(Folder(n))); }

  // The log's messages without their time stamps, e.g. "Error: CreateVHDHandle: ...".
  std::vector<std::u16string> Logged() const {
    std::vector<std::u16string> out;
    for (const std::u16string& line : host_.LogLines()) {
      // The stamp takes the first 23 characters, and the padding after it varies, so leading
      // spaces are dropped as well.
      std::u16string message = line.size() > 23 ? line.substr(23) : line;
      message.erase(0, message.find_first_not_of(u' '));
      out.push_back(message);
    }
    return out;
  }

  int Open(std::u16string_view path, uint32_t mode) {
    // The reader writes the mode it settled on back through the pointer. Keeping it in a member
    // lets a test compare it after the call.
    mode_ = mode;
    return CreateVHDHandle(path, &mode_);
  }

  // The order of declaration matters: store_ is constructed from host_, so host_ must come first.
  test::EngineHost host_;
  test::StoreFixture store_{host_};
  uint32_t mode_ = 0;
};

TEST_F(ImageChainTest, ReadsAChainDownToTheBase) {
  PutChain(2);
  EnterFolder(2);
  // The result is the index of the last entry, not a count: image 2 is entry 0, image 1 is entry 1
  // and the base is entry 2.
  ASSERT_EQ(Open(u"C.qvn", kChainModeRead), 2);
  EXPECT_EQ(mode_, kChainModeRead);
  for (int i = 0; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const VHDHandle& entry = ChainEntry(i);
    EXPECT_TRUE(entry.file.valid());
    ASSERT_NE(entry.bat, nullptr);
    ASSERT_NE(entry.block_buffer, nullptr);
    // Six entries of 4 bytes take 24 bytes, and the table is held in whole sectors, hence 512. The
    // six blocks are 12 MiB divided by 2 MiB.
    EXPECT_EQ(entry.bat_size, 512u);
    EXPECT_EQ(entry.block_count, 6u);
    // Footer and header are kept in host order.
    EXPECT_EQ(ParseFooter(entry.footer, ByteOrder::kHost).current_size, 12_MiB);
    EXPECT_EQ(ParseHeaderArea(entry.header_area, ByteOrder::kHost).header.max_table_entries, 6u);
    EXPECT_NE(BatEntry(entry, 0), kBatAbsent);
    EXPECT_NE(BatEntry(entry, 1), kBatAbsent);
    EXPECT_EQ(BatEntry(entry, 6), kBatAbsent);  // beyond the table
  }
  // BAT entries are sector numbers. A block takes a 512-byte sector bitmap plus 2 MiB of data,
  // 0x200200 bytes or 4097 sectors, so the base's block 2 starts that far after its block 1.
  EXPECT_EQ(BatEntry(ChainEntry(2), 2), BatEntry(ChainEntry(2), 1) + 0x200200 / 512);
  // The increment never wrote block 2, so a reader has to go down to the base for it.
  EXPECT_EQ(BatEntry(ChainEntry(0), 2), kBatAbsent);
  EXPECT_FALSE(ChainEntry(3).file.valid());
  EXPECT_TRUE(Logged().empty());

  // The volume as the chain shows it: the newest holder of each sector wins.
  const std::string volume = test::ReadVolumeThroughChain(2);
  // Sector 0 of block 1 is in neither increment and falls through to the base. The next two
  // sectors come from images 1 and 2, and block 2 again from the base.
  EXPECT_EQ(volume.substr(0, 4), "base");
  EXPECT_EQ(volume.substr(512, 3), "bbb");
  EXPECT_EQ(volume.substr(1024, 3), "ccc");
  EXPECT_EQ(volume.substr(2_MiB, 3), "two");
}

TEST_F(ImageChainTest, ChainsOfOne) {
  PutChain(1);
  // A base named directly.
  ASSERT_TRUE(platform::SetCurrentDirectory(test::kCatalogDir));
  // An image without a parent ends the chain at once, so the last index is 0.
  EXPECT_EQ(Open(u"QVNHOST.base.qvn", kChainModeRead), 0);
  // A flattened standalone file (status 0, no parent).
  store_.Put(u"D:\\C.vhd", ImageBuilder().Dynamic(10_MiB).Block(3, "x").Build());
  EXPECT_EQ(Open(u"D:\\C.vhd", kChainModeRead), 0);
  ASSERT_NE(ChainEntry(0).bat, nullptr);
  CloseVHDHandle();
  // Status 3 without parent is not a base.
  store_.Put(u"D:\\X.qvn", ImageBuilder().Dynamic(10_MiB).Status(IMAGE_INCREMENTAL).Build());
  // Having no parent is accepted only together with a base status. An increment without one is
  // incomplete, and the failed open leaves nothing behind.
  EXPECT_EQ(Open(u"D:\\X.qvn", kChainModeRead), kChainFailed);
  EXPECT_EQ(Logged().back(), u"Error: CreateVHDHandle: no parent for non-base vhd: D:\\X.qvn");
  EXPECT_FALSE(ChainEntry(0).file.valid());
}

TEST_F(ImageChainTest, StatusRules) {
  struct Case {
    const char* name;
    std::function<void()> put;  // puts folder 3's C.qvn (and what it needs)
    int result;
    uint32_t mode_out;
    std::u16string line;  // "" = no line
  };
  // Rewrites folder 3's image with the given status and parents. The alternate path is the one
  // followed by the two resync cases.
  auto newest = [this](uint8_t status, std::u16string parent, std::u16string alternate = u"") {
    PutImage(
        3,
        ImageBuilder().Dynamic(10_MiB).Parent(parent).Alternate(alternate).Status(status).Build());
  };
  // The results follow from where the walk stops. A merge ends at the child of the base: from
  // folder 3 over folder 1 that is index 1, over folders 2 and 1 it is index 2. A resync goes on
  // to the base: straight to it gives 1, over folders 2 and 1 gives 3. Folder 9 is never written,
  // so the resync cases can succeed only through the alternate parent.
  const Case cases[] = {
      {"settled 3", [&] { newest(IMAGE_INCREMENTAL, Sibling(2)); }, -1, 0, u""},
      {"settled 0", [&] { newest(IMAGE_BASE, Sibling(2)); }, -1, 0, u""},
      {"settled 1", [&] { newest(IMAGE_BASE_CHILD, kBaseRef); }, -1, 0, u""},
      {"settled 2", [&] { newest(IMAGE_RESYNCED, Sibling(2)); }, -1, 0, u""},
      {"wrong status", [&] { newest(9, Sibling(2)); }, -1, 0,
       u"Error: CreateVHDHandle: wrong status: C.qvn"},
      {"merge onto base", [&] { newest(IMAGE_INCR_MERGE, kBaseRef); }, -1, 4,
       u"Info: CreateVHDHandle: no need merge: C.qvn"},
      {"merge", [&] { newest(IMAGE_INCR_MERGE, Sibling(1)); }, 1, 4, u""},
      {"cumulative merge", [&] { newest(IMAGE_CUMUL_MERGE, Sibling(2)); }, 2, 4, u""},
      {"differential resync", [&] { newest(IMAGE_DIFF_RESYNC, Sibling(9), kBaseRef); }, 1, 2, u""},
      {"cumulative resync", [&] { newest(IMAGE_CUMUL_RESYNC, Sibling(9), Sibling(2)); }, 3, 3, u""},
  };
  // Must come before the loop, since the cases write only folder 3 and link to folders 1 and 2 and
  // the base.
  PutChain(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.put();
    EnterFolder(3);
    // Starting from NORMAL, a SYSTEM attribute found after the open can only have been set by that
    // open.
    ASSERT_TRUE(platform::SetFileAttributes(u"C.qvn", platform::FILE_ATTRIBUTE_NORMAL));
    // The log keeps growing over the cases, so new lines are counted from here.
    const size_t logged = Logged().size();
    EXPECT_EQ(Open(u"C.qvn", kChainModeStatus), c.result);
    // The mode is compared only when a chain was opened; for a failed open mode_out plays no part.
    if (c.result >= 0) {
      EXPECT_EQ(mode_, c.mode_out);
    }
    const auto lines = Logged();
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), logged);
    } else {
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_EQ(lines.back(), c.line);
    }
    // The case names steer the checks: the "settled" prefix and the exact names tested further
    // down. Renaming a case changes what is checked for it. A settled image needs no work, and the
    // open marks its file as SYSTEM.
    const bool settled = std::string(c.name).starts_with("settled");
    EXPECT_EQ(platform::GetFileAttributes(u"C.qvn"),
              settled ? platform::FILE_ATTRIBUTE_SYSTEM : platform::FILE_ATTRIBUTE_NORMAL);
    if (c.result == kChainFailed) {
      EXPECT_FALSE(ChainEntry(0).file.valid());
    }
    if (std::string(c.name) == "merge") {
      // Entry 1 is the child of the base: footer and header only.
      EXPECT_TRUE(ChainEntry(1).file.valid());
      EXPECT_EQ(ChainEntry(1).bat, nullptr);
      EXPECT_EQ(ParseFooter(ChainEntry(1).footer, ByteOrder::kHost).current_size, 12_MiB);
      EXPECT_FALSE(ChainEntry(2).file.valid());
    }
    if (std::string(c.name) == "cumulative resync") {
      // Entry 1 is the alternate parent (folder 2), not the relative one (folder 9).
      EXPECT_EQ(ChainEntry(3).block_count, 6u);
    }
    // Releases the handle on folder 3's image before the next case replaces that file.
    CloseVHDHandle();
  }
}

TEST_F(ImageChainTest, TooLongChains) {
  // 15 images: base and 14 children.
  PutChain(14);
  EnterFolder(14);
  // Images 14 down to 1 fill entries 0 to 13, which leaves no place for the base. Unlike
  // kChainFailed, this result keeps the entries already opened, so the caller has to close them.
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainTooLong);
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(ChainEntry(i).file.valid()) << i;
  EXPECT_EQ(Logged().back(), u"Info: CreateVHDHandle: two many parent: C.qvn");
  CloseVHDHandle();

  // A differential's alternate chain stops after entry 6.
  PutImage(20, ImageBuilder()
                   .Dynamic(10_MiB)
                   .Parent(kBaseRef)
                   .Alternate(Sibling(8))
                   .Status(IMAGE_DIFF_RESYNC)
                   .Build());
  EnterFolder(20);
  const size_t logged = Logged().size();
  // Image 20 is entry 0 and its alternate chain follows: folders 8, 7, 6, 5, 4 and 3 fill entries
  // 1 to 6, and folder 2 would be the seventh. The mode is reported even though the chain was cut
  // short.
  EXPECT_EQ(Open(u"C.qvn", kChainModeStatus), kChainTooLong);
  EXPECT_EQ(mode_, kChainModeResyncDiff);
  EXPECT_TRUE(ChainEntry(6).file.valid());
  EXPECT_FALSE(ChainEntry(7).file.valid());
  const auto lines = Logged();
  ASSERT_EQ(lines.size(), logged + 2);
  EXPECT_EQ(lines[logged], u"Info: CreateVHDHandle: Diff mode");
  EXPECT_EQ(lines[logged + 1], u"Info: CreateVHDHandle: two many parent: C.qvn");
}

TEST_F(ImageChainTest, MissingParents) {
  PutChain(3);
  // Without its folder as the current directory the image's parent is not found.
  ASSERT_TRUE(platform::SetCurrentDirectory(u"D:\\"));
  const std::u16string full = Folder(3) + u"\\C.qvn";
  // The path to the image itself is absolute and works, but its parent path is looked up from D:\.
  // A missing direct parent has a result of its own and leaves the newest image open and readable
  // with its BAT.
  EXPECT_EQ(Open(full, kChainModeRead), kChainParentMissing);
  EXPECT_TRUE(ChainEntry(0).file.valid());
  EXPECT_NE(ChainEntry(0).bat, nullptr);
  EXPECT_EQ(Logged().back(), u"Warning: CreateVHDHandle: direct parent isn't exist: " + full);
  CloseVHDHandle();

  EnterFolder(3);
  // Image 3 still finds image 2, but image 2's parent is gone. A gap further down makes the whole
  // chain useless, so this is a plain failure and everything is closed.
  ASSERT_TRUE(platform::DeleteFile(Folder(1) + u"\\C.qvn"));
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainFailed);
  EXPECT_EQ(Logged().back(), u"Error: CreateVHDHandle: indirect parent isn't exist: C.qvn");
  EXPECT_FALSE(ChainEntry(0).file.valid());

  // Now the direct parent is missing again, this time with the right current directory, and the
  // result goes back to the milder one.
  ASSERT_TRUE(platform::DeleteFile(Folder(2) + u"\\C.qvn"));
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainParentMissing);
  EXPECT_TRUE(ChainEntry(0).file.valid());
}

TEST_F(ImageChainTest, ParentMustMatchAndOneBase) {
  PutChain(1);
  // The child describes a 20 MiB volume and its parent a 10 MiB one, so their blocks cannot belong
  // to the same disk.
  PutImage(2, ImageBuilder().Dynamic(20_MiB).Parent(Sibling(1)).Status(3).Build());
  EnterFolder(2);
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainFailed);
  EXPECT_EQ(Logged().back(), u"Error: CreateVHDHandle: parent info doesn't equal with self: C.qvn");

  // A "base" in the Catalog folder that itself names a Catalog parent.
  store_.Put(std::u16string(test::kCatalogDir) + u"\\QVNHOST.two.qvn",
             ImageBuilder().Dynamic(10_MiB).Parent(kBaseRef).Status(IMAGE_BASE).Build());
  PutImage(2, ImageBuilder()
                  .Dynamic(10_MiB)
                  .Parent(u"..\\..\\..\\Catalog\\QVNHOST.two.qvn")
                  .Status(3)
                  .Build());
  // Folder 2 is still the current directory. The walk reaches an image in Catalog, where a chain
  // must end, and finds that it names another parent there.
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainFailed);
  EXPECT_EQ(Logged().back(), u"Error: CreateVHDHandle: two bases?: C.qvn");
}

TEST_F(ImageChainTest, CloseTwiceAndReopen) {
  PutChain(2);
  EnterFolder(2);
  ASSERT_EQ(Open(u"C.qvn", kChainModeRead), 2);
  CloseVHDHandle();
  // Goes over the whole table, not just the three entries that were in use, so stale pointers or
  // sizes in any slot would show.
  for (const VHDHandle& entry : ImageChain().entries) {
    EXPECT_FALSE(entry.file.valid());
    EXPECT_EQ(entry.bat, nullptr);
    EXPECT_EQ(entry.block_buffer, nullptr);
    EXPECT_EQ(entry.bat_size, 0u);
  }
  CloseVHDHandle();  // nothing left to free or close
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), 2);
}

// Values read from an image that would lead a reader outside its buffers or
// its file: each damaged image gives -1 with a line, never a crash.
TEST_F(ImageChainTest, DamagedImagesFailWithALine) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // applied to folder 2's image
    std::u16string line;
  };
  const std::u16string prefix = u"Error: CreateVHDHandle: damaged image, ";
  // Overwrites n bytes in place, keeping the file's length and the offsets behind it. Filling 512
  // bytes leaves a path field of 256 UTF-16 units without a zero.
  auto fill = [](std::string& b, size_t at, size_t n, char c) { b.replace(at, n, n, c); };
  // Offsets are from the start of the file: footer at 0, header at 0x200 with its locators from
  // byte 576 in steps of 24, BAT at 0xE00. A size of 4 TiB would need 2,097,152 table entries, 8
  // MiB of BAT, more than the file has. Twelve MiB means exactly 6 entries, so 7 and 5 both fail.
  // The path edits are UTF-16: one turns the leading "..\" into "C:\", the other into "...". BAT
  // entry 1 is set to a sector near 8 GiB, then to sector 1, which lies in the header.
  const Case cases[] = {
      {"current size overflows", [](std::string& b) { test::PokeBigEndian64(b, 48, UINT64_MAX); },
       prefix + u"Current Size: C.qvn"},
      {"current size zero", [](std::string& b) { test::PokeBigEndian64(b, 48, 0); },
       prefix + u"Current Size: C.qvn"},
      {"BAT beyond the file",
       [](std::string& b) { test::PokeBigEndian64(b, 48, uint64_t{4} << 40); },
       prefix + u"Current Size: C.qvn"},
      {"more table entries than blocks",
       [](std::string& b) { test::PokeBigEndian32(b, 0x200 + 28, 7); },
       prefix + u"Max Table Entries: C.qvn"},
      {"fewer table entries than blocks",
       [](std::string& b) { test::PokeBigEndian32(b, 0x200 + 28, 5); },
       prefix + u"Max Table Entries: C.qvn"},
      {"locator length past its area",
       [](std::string& b) { test::PokeBigEndian32(b, 0x200 + 576 + 24 + 8, 0x1000); },
       prefix + u"parent locator: C.qvn"},
      {"locator offset inside the header",
       [](std::string& b) { test::PokeBigEndian64(b, 0x200 + 576 + 16, 0x200); },
       prefix + u"parent locator: C.qvn"},
      {"relative path without terminator", [&](std::string& b) { fill(b, 0x800, 512, 'A'); },
       prefix + u"parent path: C.qvn"},
      {"absolute path without terminator", [&](std::string& b) { fill(b, 0x600, 512, 'A'); },
       prefix + u"absolute parent path: C.qvn"},
      {"absolute parent", [&](std::string& b) { b.replace(0x800, 6, "C\0:\0\\\0", 6); },
       prefix + u"parent path: C.qvn"},
      {"parent not a reference", [&](std::string& b) { b.replace(0x804, 2, ".\0", 2); },
       prefix + u"parent path: C.qvn"},
      {"BAT entry beyond the file",
       [](std::string& b) { test::PokeBigEndian32(b, 0xE00 + 4, 0x00FFFFFF); },
       prefix + u"BAT entry: C.qvn"},
      {"BAT entry inside the metadata",
       [](std::string& b) { test::PokeBigEndian32(b, 0xE00 + 4, 1); },
       prefix + u"BAT entry: C.qvn"},
      {"short header", [](std::string& b) { b.resize(1024); },
       u"Error: CreateVHDHandle:ReadFile header failed."},
      {"short footer", [](std::string& b) { b.resize(100); },
       u"Error: CreateVHDHandle:ReadFile footer failed."},
  };
  // Gives folder 2 a sound parent and base, so that only the damage can make the open fail.
  PutChain(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, as the damage is done in place and would otherwise add up.
    std::string bytes = ImageBuilder()
                            .Dynamic(10_MiB)
                            .Parent(Sibling(1))
                            .Status(IMAGE_INCREMENTAL)
                            .Block(1, "data")
                            .Build();
    c.damage(bytes);
    PutImage(2, bytes);
    EnterFolder(2);
    EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainFailed);
    EXPECT_EQ(Logged().back(), c.line);
    EXPECT_FALSE(ChainEntry(0).file.valid());
  }

  // A damaged parent fails the chain the same way; an unterminated alternate
  // path fails the re-parenting mode that follows it.
  std::string parent = ImageBuilder().Dynamic(10_MiB).Parent(kBaseRef).Status(3).Build();
  fill(parent, 0x800, 512, 'B');
  PutImage(1, parent);
  PutImage(2, ImageBuilder().Dynamic(10_MiB).Parent(Sibling(1)).Status(3).Build());
  EXPECT_EQ(Open(u"C.qvn", kChainModeRead), kChainFailed);
  EXPECT_EQ(Logged().back(), prefix + u"parent path: C.qvn");
  std::string diff =
      ImageBuilder().Dynamic(10_MiB).Parent(kBaseRef).Status(IMAGE_DIFF_RESYNC).Build();
  // The ordinary parent path stays valid, so only the alternate one can cause the failure.
  fill(diff, 0xA00, 512, 'C');
  PutImage(2, diff);
  EXPECT_EQ(Open(u"C.qvn", kChainModeStatus), kChainFailed);
  EXPECT_EQ(Logged().back(), prefix + u"alternate parent path: C.qvn");
}

// Two shapes of parent path are accepted: a file in a sibling folder, and a file directly in
// Catalog three levels up, with that name matched by case. Drive letters, shares, device paths,
// forward slashes, colons and dot components in place of names are refused, which keeps a path
// read from an image within the store's layout.
TEST(ImageReferenceTest, Forms) {
  const struct {
    std::u16string_view path;
    bool ok;
  } cases[] = {
      {u"", true},
      {u"..\\Backup 2024-01-01 000000\\C.qvn", true},
      {u"..\\Custom - mine\\C.qvn", true},
      {u"..\\..\\..\\Catalog\\PC.0123.qvn", true},
      {u"C.qvn", false},
      {u"..\\C.qvn", false},
      {u"..\\..\\C.qvn", false},
      {u"..\\a\\b\\C.qvn", false},
      {u"..\\.\\C.qvn", false},
      {u"..\\..\\..\\Catalog\\..", false},
      {u"..\\..\\..\\Catalog\\x\\y", false},
      {u"..\\..\\..\\catalog\\PC.qvn", false},
      {u"C:\\x\\C.qvn", false},
      {u"\\\\server\\share\\C.qvn", false},
      {u"\\\\.\\C:", false},
      {u"..\\x\\C:", false},
      {u"..\\x/y\\C.qvn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.path));
    EXPECT_EQ(IsImageReference(c.path), c.ok);
  }
  // "..\a\" is 5 characters, so 250 more make 255, which with the terminator just fills a 512-byte
  // path field. One more character no longer fits.
  EXPECT_TRUE(IsImageReference(u"..\\a\\" + std::u16string(250, u'x')));
  EXPECT_FALSE(IsImageReference(u"..\\a\\" + std::u16string(251, u'x')));
}

}  // namespace
}  // namespace qvn
