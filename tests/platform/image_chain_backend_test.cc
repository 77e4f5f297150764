// The filter daemon's image-chain backend without FUSE: reads of a chain
// built by hand against the independent reference reader, writes that keep
// the attached file a valid differencing disk, the way to each parent (the
// absolute locator, else the relative one), and the images it refuses.
#include "platform/filter/image_chain_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "tests/support/image_builder.h"
#include "tests/support/temp_host.h"

namespace platform::filter {
namespace {

namespace fs = std::filesystem;
using qvn::test::ImageBuilder;
using qvn::test::operator""_MiB;
using qvn::test::PokeBigEndian32;
using qvn::test::ReadFileBytes;
using qvn::test::ReferenceVolume;
using qvn::test::WriteFileBytes;

// Every image in the chain is built with this size except the "parent size" case, which adds 2 MiB
// so that it no longer matches its parent.
constexpr uint64_t kVolume = 6_MiB;
// The backend serves a whole disk, with the volume starting 2 MiB in. Disk offset = kPartition +
// volume offset, so volume byte 0 is disk byte 0x200000 and the 6 MiB volume ends exactly at the 8
// MiB that Length() must report.
constexpr int64_t kPartition = 0x200000;

// Values run from 1 to 251, never 0, so a range read back as zeros can't pass for data. With seed
// 1, byte 0 is 7 % 251 + 1 = 8 and byte 512 is (67072 + 7 + 1) % 251 + 1 = 64: neighbouring
// sectors differ, which shows up data served from the wrong sector.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 512) % 251 + 1);
  return s;
}

// A child names its parent by this id, so the last argument of Parent() has to equal the parent's
// UniqueId() for the two to link.
std::array<uint8_t, 16> Id(uint8_t n) {
  std::array<uint8_t, 16> id{};
  id.fill(n);
  return id;
}

class ImageChainBackendTest : public ::testing::Test {
 protected:
  // Builds base (1) <- child (2) <- top (3). LinuxPath gives the Linux folder behind D:\, so the
  // files Put writes there are the ones the absolute locators name.
  void SetUp() override {
    folder_ = host_.LinuxPath(u"D:\\");
    fs::create_directories(folder_ + "/S/A");
    fs::create_directories(folder_ + "/S/B");
    fs::create_directories(folder_ + "/S/T");
    base_ = ImageBuilder()
                .Dynamic(kVolume)
                .UniqueId(Id(1))
                .Block(1, Bytes(2_MiB, 1))
                .Block(2, Bytes(1_MiB, 2))
                .Build();
    child_ = ImageBuilder()
                 .Dynamic(kVolume)
                 .UniqueId(Id(2))
                 .Parent(u"..\\A\\base.qvn", u"D:\\S\\A\\base.qvn", Id(1))
                 .Sectors(1, Bytes(8 * 512, 3), 16, 8)
                 .Sectors(3, Bytes(64 * 512, 4), 0, 64)
                 .Build();
    // The top image starts with no data of its own, so everything read from the volume comes from
    // its ancestors until a test writes.
    top_ = ImageBuilder()
               .Dynamic(kVolume)
               .UniqueId(Id(3))
               .Parent(u"..\\B\\C.qvn", u"D:\\S\\B\\C.qvn", Id(2))
               .Build();
    Put("S/A/base.qvn", base_);
    Put("S/B/C.qvn", child_);
    Put("S/T/top.vhd", top_);
  }
  void Put(const std::string& name, const std::string& bytes) {
    WriteFileBytes(folder_ + "/" + name, bytes);
  }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // The error code is optional for the caller; on failure the returned pointer is null.
  std::unique_ptr<ImageChainBackend> Open(uint32_t* error = nullptr) {
    uint32_t e = 0;
    std::string why;
    auto chain = ImageChainBackend::Open(Path("S/T/top.vhd"), &e, &why);
    if (error != nullptr) *error = e;
    return chain;
  }
  // Reads the volume in a single call, so one request has to gather data from several layers. The
  // result is indexed by volume offset, like the reference model it is compared with.
  std::string Partition(BlockBackend& b) {
    std::string out(kVolume, '\0');
    EXPECT_EQ(b.Read(reinterpret_cast<uint8_t*>(out.data()), out.size(), kPartition),
              static_cast<ssize_t>(out.size()));
    return out;
  }

  qvn::test::TempHost host_;
  std::string folder_;
  std::string base_, child_, top_;
};

TEST_F(ImageChainBackendTest, ReadsAndWritesKeepTheFileAValidChild) {
  std::unique_ptr<ImageChainBackend> chain = Open();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->layers(), 3u);
  EXPECT_EQ(chain->Length(), static_cast<int64_t>(kVolume + 2_MiB));
  std::string model = ReferenceVolume({top_, child_, base_});
  EXPECT_EQ(Partition(*chain), model);
  std::string mbr(512, '\0');
  // The start of the disk lies before the partition and so outside the volume; its first sector
  // must still carry the boot signature 55 AA in bytes 510 and 511.
  ASSERT_EQ(chain->Read(reinterpret_cast<uint8_t*>(mbr.data()), 512, 0), 512);
  EXPECT_EQ(mbr.substr(510), "\x55\xAA");

  // Writes: unaligned and across a block boundary, inside a sector, into a
  // block only an ancestor holds, into a block nobody holds, the volume's last byte.
  struct Write {
    int64_t offset;
    size_t size;
  };
  uint32_t seed = 10;
  // The first write puts 700 bytes before the 2 MiB boundary and 800 after it, starting and ending
  // inside a sector. The second changes bytes 3 to 12 of sector 16. In both, the untouched bytes
  // of a partly written sector must keep what the ancestors supplied.
  for (const Write w : {Write{2_MiB - 700, 1500}, Write{16 * 512 + 3, 10},
                        Write{4_MiB + 4096, 65536}, Write{3 * 512, 512}, Write{kVolume - 1, 1}}) {
    // Seeds from 10 up differ from the 1 to 4 used in the images, so written data can't be
    // mistaken for what was there before.
    const std::string data = Bytes(w.size, seed++);
    ASSERT_EQ(chain->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                           kPartition + w.offset),
              static_cast<ssize_t>(w.size));
    model.replace(static_cast<size_t>(w.offset), w.size, data);
  }
  EXPECT_EQ(Partition(*chain), model);
  // Past the end: cut, then nothing.
  const std::string two(2, 'x');
  // Only one byte fits before the end, so the call reports 1. That byte is also the volume's last,
  // hence the change to the model below.
  EXPECT_EQ(chain->Write(reinterpret_cast<const uint8_t*>(two.data()), 2, chain->Length() - 1), 1);
  EXPECT_EQ(chain->Write(reinterpret_cast<const uint8_t*>(two.data()), 2, chain->Length()),
            -ENOSPC);
  model.back() = 'x';
  ASSERT_EQ(chain->Flush(), 0);
  // Closing has to come before the reopening further down: a second Open of an attached file fails
  // with a sharing violation.
  chain.reset();

  // The file alone, read by the reference reader over the same parents.
  const std::string top = ReadFileBytes(Path("S/T/top.vhd"));
  EXPECT_EQ(ReferenceVolume({top, child_, base_}), model);
  // The format keeps a copy of the 512-byte footer at the head of the file. The two must still
  // agree after the writes.
  EXPECT_EQ(top.substr(0, 512), top.substr(top.size() - 512));
  // Writes land in the top file alone; both parents stay byte for byte as built.
  EXPECT_EQ(ReadFileBytes(Path("S/B/C.qvn")), child_);
  EXPECT_EQ(ReadFileBytes(Path("S/A/base.qvn")), base_);
  // Served again from the written file.
  chain = Open();
  ASSERT_TRUE(chain);
  EXPECT_EQ(Partition(*chain), model);
}

TEST_F(ImageChainBackendTest, AParentIsFoundByItsRelativeLocatorWhenTheAbsoluteOneMisleads) {
  const std::string model = ReferenceVolume({top_, child_, base_});
  // The store moved: nothing at the absolute paths.
  fs::rename(Path("S"), Path("Moved"));
  uint32_t error = 0;
  std::string why;
  auto moved = ImageChainBackend::Open(Path("Moved/T/top.vhd"), &error, &why);
  ASSERT_TRUE(moved) << why;
  EXPECT_EQ(Partition(*moved), model);
  moved.reset();
  fs::rename(Path("Moved"), Path("S"));
  // Another image under the parent's absolute path (not the parent: another Unique Id).
  fs::create_directories(Path("Other/B"));
  fs::rename(Path("S/B/C.qvn"), Path("Other/B/C.qvn"));
  // The impostor has the same size as the real parent, so size can't tell them apart.
  Put("S/B/C.qvn", ImageBuilder().Dynamic(kVolume).UniqueId(Id(9)).Build());
  const std::string top = ImageBuilder()
                              .Dynamic(kVolume)
                              .UniqueId(Id(3))
                              .Parent(u"..\\..\\Other\\B\\C.qvn", u"D:\\S\\B\\C.qvn", Id(2))
                              .Build();
  Put("S/T/top.vhd", top);
  auto chain = Open(&error);
  ASSERT_TRUE(chain) << error;
  EXPECT_EQ(Partition(*chain), model);
}

TEST_F(ImageChainBackendTest, RefusesDamagedImagesAndParentsThatDoNotFit) {
  struct Case {
    const char* what;
    std::string top;
    uint32_t error;
  };
  // Changes one 32-bit field in a copy of the valid top image. Offsets are the structure's place
  // in the file plus the field's place in it, as in 0x200 + 32 for the block size.
  auto poked = [this](size_t offset, uint32_t value) {
    std::string bytes = top_;
    PokeBigEndian32(bytes, offset, value);
    return bytes;
  };
  // Both locators lead to an existing file, but its id is 2, not 7. The expected error is
  // therefore corruption and not a missing file.
  const std::string wrong_parent = ImageBuilder()
                                       .Dynamic(kVolume)
                                       .UniqueId(Id(3))
                                       .Parent(u"..\\B\\C.qvn", u"D:\\S\\B\\C.qvn", Id(7))
                                       .Build();
  const std::string other_size = ImageBuilder()
                                     .Dynamic(kVolume + 2_MiB)
                                     .UniqueId(Id(3))
                                     .Parent(u"..\\B\\C.qvn", u"D:\\S\\B\\C.qvn", Id(2))
                                     .Build();
  const std::string missing = ImageBuilder()
                                  .Dynamic(kVolume)
                                  .UniqueId(Id(3))
                                  .Parent(u"..\\X\\C.qvn", u"D:\\S\\X\\C.qvn", Id(2))
                                  .Build();
  // Starting in S/T, the relative path ends at D:\C.qvn, above the S folder. No file is there or
  // at the absolute path.
  const std::string escaping = ImageBuilder()
                                   .Dynamic(kVolume)
                                   .UniqueId(Id(3))
                                   .Parent(u"..\\B\\..\\..\\C.qvn", u"D:\\nowhere", Id(2))
                                   .Build();
  for (const Case& c : {
           Case{"cookie", poked(0, 0x12345678), ERROR_FILE_CORRUPT},
           Case{"block size", poked(0x200 + 32, 0x100000), ERROR_FILE_CORRUPT},
           Case{"Max Table Entries", poked(0x200 + 28, 99), ERROR_FILE_CORRUPT},
           Case{"BAT entry past the file", poked(0xE00 + 4, 0x7FFFFF), ERROR_FILE_CORRUPT},
           Case{"locator length", poked(0x200 + 576 + 8, 4000), ERROR_FILE_CORRUPT},
           Case{"Parent Unique Id", wrong_parent, ERROR_FILE_CORRUPT},
           Case{"parent size", other_size, ERROR_FILE_CORRUPT},
           Case{"parent missing", missing, ERROR_FILE_NOT_FOUND},
           Case{"relative path that climbs", escaping, ERROR_FILE_NOT_FOUND},
       }) {
    SCOPED_TRACE(c.what);
    Put("S/T/top.vhd", c.top);
    // Reset for each case, so a code left by the one before can't satisfy the check.
    uint32_t error = 0;
    EXPECT_FALSE(Open(&error));
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(ImageChainBackendTest, TheAttachedFileIsHeldAndItsParentsOnlyShareReading) {
  std::unique_ptr<ImageChainBackend> chain = Open();
  ASSERT_TRUE(chain);
  uint32_t error = 0;
  EXPECT_FALSE(Open(&error));
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFile(u"D:\\S\\T\\top.vhd"));
  // This handle shares reading, writing and deleting, so the refusals that follow while it is open
  // come from the chain's own hold on the file.
  File reader =
      CreateFile(u"D:\\S\\B\\C.qvn", GENERIC_READ,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  EXPECT_TRUE(reader);
  File writer =
      CreateFile(u"D:\\S\\B\\C.qvn", GENERIC_WRITE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  EXPECT_FALSE(writer);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFile(u"D:\\S\\A\\base.qvn"));
  // A merge's exchange renames the image it rebuilt away first: refused
  // while the image is served, so the served chain keeps its files.
  EXPECT_FALSE(MoveFile(u"D:\\S\\B\\C.qvn", u"D:\\S\\B\\C.qvn.old"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadFileBytes(Path("S/B/C.qvn")), child_);
  // Once the chain is gone the same delete succeeds, which shows that the backend's hold was what
  // refused it.
  chain.reset();
  EXPECT_TRUE(DeleteFile(u"D:\\S\\T\\top.vhd"));
}

}  // namespace
}  // namespace platform::filter
