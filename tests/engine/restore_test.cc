// Volume restore onto raw volumes of the test host (image files in the drive
// table, no mount): the piece rule over hand-built chains, the progress
// protocol, the last block, the size check, failures that leave the volume
// locked, the extension step, the catalog reset, the check without the VHD
// mount library, and FindDriverLetter.
#include "engine/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/image_chain.h"
#include "engine/shared_state.h"
#include "platform/attach.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::DatedFolder;
using test::ImageBuilder;
using test::Pattern;

constexpr int64_t kBlock = 2 << 20;
constexpr int64_t kPiece = 4096;
constexpr int64_t kLength = 3 * kBlock;  // blocks 1..3 of the image
constexpr char kOld = '\xEE';            // what a target holds before the restore
const std::u16string kBase = u"..\\..\\..\\Catalog\\QVNHOST.base.qvn";

std::vector<int32_t>& Progress() {
  static std::vector<int32_t> values;
  return values;
}
void RecordProgress(int32_t value) { Progress().push_back(value); }

// The VHD attach library's entry points on its record-only backend.
int BoundMount(const char16_t* path, uint32_t) { return platform::AttachVirtualDisk(path); }
int BoundUnmount(const char16_t* path, uint32_t) { return platform::DetachVirtualDisk(path); }
int BoundAddress(const char16_t* path, uint32_t, uint32_t size, char16_t* buffer) {
  return platform::GetAttachedDiskAddress(path, size, buffer);
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::SetMachineFact("AttachBackend", u"record")); }
  void TearDown() override {
    platform::DisarmFaults();
    SetMountLibrary(false);
    CloseVHDHandle();
    platform::DetachAllVirtualDisks();
  }

  // The VHD mount library's entry points, as the load routine binds them.
  static void SetMountLibrary(bool present) {
    Engine().MountVHD = present ? BoundMount : nullptr;
    Engine().UnmountVHD = present ? BoundUnmount : nullptr;
    Engine().GetSCSIAddress = present ? BoundAddress : nullptr;
  }

  // Drive |letter|: a fixed raw volume of |length| bytes in an image file,
  // every byte kOld; returns the file.
  std::string AddTarget(char16_t letter, int64_t length) {
    const std::string raw = host_.root() + "/" + static_cast<char>(letter) + ".img";
    test::WriteFileBytes(raw, std::string(static_cast<size_t>(length), kOld));
    platform::DriveEntry d;
    d.letter = letter;
    d.raw = raw;
    d.length = length;
    d.disk_number = 1;
    EXPECT_TRUE(platform::SetDrive(d));
    return raw;
  }

  // The base in the Catalog folder and the image of day |day| (its parent
  // the previous day's, or the base for day 1), written by hand.
  std::u16string PutBase(ImageBuilder base) {
    store_.Put(std::u16string(test::kCatalogDir) + u"\\QVNHOST.base.qvn", base.Build());
    return std::u16string(test::kCatalogDir) + u"\\QVNHOST.base.qvn";
  }
  std::u16string PutImage(int day, ImageBuilder image) {
    const std::u16string parent = day == 1 ? kBase : u"..\\" + DatedFolder(day - 1) + u"\\C.qvn";
    const std::u16string path = store_.RecoveryPoint(DatedFolder(day)) + u"\\C.qvn";
    store_.Put(path, image.Parent(parent).Status(IMAGE_INCREMENTAL).Build());
    return path;
  }

  bool Logged(std::u16string_view text) const {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.find(text) != std::u16string::npos) return true;
    }
    return false;
  }

  // Restores |image| onto drive E, locked here; the result.
  int32_t Restore(const std::u16string& image, bool* still_locked = nullptr) {
    LockedVolume* v = LockVolume(u"E");
    EXPECT_NE(v, nullptr);
    if (v == nullptr) return -99;
    Progress().clear();
    const int32_t result = RestoreVolume(v, image.c_str(), RecordProgress);
    if (result != 0) {
      if (still_locked != nullptr) *still_locked = LockVolume(u"E") == nullptr;
      EXPECT_EQ(UnlockVolume(v), 0);
    }
    return result;
  }

  // A small two-image chain of volume length |length|: block 1 of the base
  // holds piece 0 (sector run 0..7) and piece 3, block 3 whole.
  std::u16string SimpleChain(int64_t length) {
    PutBase(ImageBuilder().Dynamic(length).Block(3, Pattern(3, kBlock)));
    return PutImage(1, ImageBuilder().Dynamic(length).Sectors(1, Pattern(1, kPiece), 0, 8));
  }

  test::EngineHost host_;
  test::StoreFixture store_{host_};
};

TEST_F(RestoreTest, EachPieceFromTheNewestHolderZerosWhereNoneAndAbsentBlocksKept) {
  const std::string target = AddTarget(u'E', kLength);
  // Block 1: the base holds pieces 0 and 1, day 1 pieces 1 and 2, day 2
  // piece 5; pieces 3, 4 and 6.. nobody holds. Block 2: no image holds it.
  // Block 3: the base alone, whole.
  const std::string a = Pattern(10, 2 * kPiece), b = Pattern(11, 2 * kPiece),
                    c = Pattern(12, kPiece), whole = Pattern(13, kBlock);
  PutBase(ImageBuilder().Dynamic(kLength).Sectors(1, a, 0, 16).Block(3, whole));
  PutImage(1, ImageBuilder().Dynamic(kLength).Sectors(1, b, 8, 16));
  const std::u16string image = PutImage(2, ImageBuilder().Dynamic(kLength).Sectors(1, c, 40, 8));

  ASSERT_EQ(Restore(image), 0);
  const std::string volume = test::ReadFileBytes(target);
  ASSERT_EQ(volume.size(), size_t(kLength));
  std::string block1(kBlock, '\0');
  block1.replace(0, kPiece, a, 0, kPiece);
  block1.replace(kPiece, 2 * kPiece, b);
  block1.replace(5 * kPiece, kPiece, c);
  EXPECT_TRUE(volume.compare(0, kBlock, block1) == 0)
      << "first difference at " << test::FirstDifference(volume.substr(0, kBlock), block1);
  EXPECT_EQ(volume.substr(kBlock, kBlock), std::string(kBlock, kOld)) << "block 2 kept";
  EXPECT_TRUE(volume.compare(2 * kBlock, kBlock, whole) == 0);
  // -M (block 0 counted), then every block, held or not.
  EXPECT_EQ(Progress(), (std::vector<int32_t>{-4, 1, 2, 3}));
  // The handle is gone with the restore: the volume is free again.
  LockedVolume* again = LockVolume(u"E");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(UnlockVolume(again), 0);
  EXPECT_TRUE(host_.LogLines().empty());
}

TEST_F(RestoreTest, AVolumeNotAMultipleOf2MBGetsItsLastBlockUpToItsEnd) {
  constexpr int64_t kOdd = 2 * kBlock + 3 * kPiece + 512;  // the last block mostly beyond
  const std::string tail = Pattern(20, kBlock);
  PutBase(ImageBuilder().Dynamic(kOdd).Block(3, tail));
  const std::u16string image = PutImage(1, ImageBuilder().Dynamic(kOdd));

  // Restored whole, the backup boot sector in the volume's last sector too.
  const std::string target = AddTarget(u'E', kOdd);
  ASSERT_EQ(Restore(image), 0);
  const std::string volume = test::ReadFileBytes(target);
  ASSERT_EQ(volume.size(), size_t(kOdd));
  EXPECT_EQ(volume.substr(2 * kBlock), tail.substr(0, kOdd - 2 * kBlock));

  // That last write must succeed like any other.
  AddTarget(u'E', kOdd);
  // Blocks 1 and 2 are absent: the one write is the last block's.
  platform::ScopedFault fault(platform::FaultCall::kWriteFile, u"\\\\.\\E:",
                              platform::ERROR_INVALID_PARAMETER);
  bool locked = false;
  EXPECT_EQ(Restore(image, &locked), -1);
  EXPECT_TRUE(locked);
  EXPECT_TRUE(Logged(u"  Error: RestoreVolume:WriteFile buf failed."));
}

TEST_F(RestoreTest, AVolumeShorterThanTheImagesIsRefusedUntouched) {
  const std::u16string image = SimpleChain(kLength);
  const std::string target = AddTarget(u'E', kLength - 512);
  bool locked = false;
  EXPECT_EQ(Restore(image, &locked), -1);
  EXPECT_TRUE(locked);
  EXPECT_EQ(test::ReadFileBytes(target), std::string(kLength - 512, kOld));
  EXPECT_TRUE(Progress().empty());
  EXPECT_TRUE(
      Logged(u"  Error: RestoreVolume: volume is smaller than the image, 6290944 < 6291456."));
}

// SourceVolumeLength is the engine's own field, outside every check of the
// chain reader: a damaged one, or the 0 of a flattened file, must not let a
// volume shorter than the image's blocks be written up to its end and then
// be refused.
TEST_F(RestoreTest, AVolumeShorterThanTheImagesDiskIsRefusedWhateverItsSourceLengthSays) {
  PutBase(ImageBuilder().Dynamic(kLength).Block(3, Pattern(3, kBlock)));
  const std::u16string image =
      PutImage(1, ImageBuilder().Dynamic(kLength).Sectors(1, Pattern(1, kPiece), 0, 8));
  const std::string built = store_.Get(image);
  for (const int64_t stored : {int64_t{0}, int64_t{-1}, 2 * kBlock, int64_t{INT64_MIN}}) {
    SCOPED_TRACE(stored);
    std::string bytes = built;
    for (int i = 0; i < 8; ++i) {
      bytes[0xC04 + i] = static_cast<char>(static_cast<uint64_t>(stored) >> (8 * i));
    }
    store_.Put(image, bytes);
    const std::string target = AddTarget(u'E', 2 * kBlock);
    fs::remove(host_.LogFile());
    bool locked = false;
    EXPECT_EQ(Restore(image, &locked), -1);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(test::ReadFileBytes(target) == std::string(2 * kBlock, kOld)) << "not a byte";
    EXPECT_TRUE(Progress().empty());
    EXPECT_TRUE(
        Logged(u"  Error: RestoreVolume: volume is smaller than the image, 4194304 < 6291456."));
  }
}

TEST_F(RestoreTest, AFailedBlockOrFlushLeavesTheVolumeLockedAndTheCatalogReset) {
  const std::u16string image = SimpleChain(kLength);
  struct Case {
    const char* name;
    platform::FaultCall call;
    int skip;
    const char16_t* line;
  } cases[] = {
      {"the first block", platform::FaultCall::kWriteFile, 0,
       u"RestoreVolume:WriteFile buf failed."},
      // Past the footer, header and BAT reads of opening the chain.
      {"a block's bitmap", platform::FaultCall::kReadFile, 3,
       u"RestoreVolume:ReadFile bitmap failed."},
      {"the flush", platform::FaultCall::kFlushFile, 0,
       u"RestoreVolume:FlushFileBuffers failed: 5."},
  };
  SetMountLibrary(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string catalog = store_.CatalogPath();
    ASSERT_TRUE(platform::WritePrivateProfileString(u"LastBackup", u"C_NAME", u"x.qvn", catalog));
    AddTarget(u'E', kLength);
    const std::u16string pattern =
        c.call == platform::FaultCall::kReadFile ? u"*\\C.qvn" : u"\\\\.\\E:";
    platform::ArmFault(c.call, pattern, platform::ERROR_ACCESS_DENIED, 1, c.skip);
    bool locked = false;
    EXPECT_EQ(Restore(image, &locked), -1);
    platform::DisarmFaults();
    EXPECT_TRUE(locked) << "locked until the caller's UnlockVolume";
    EXPECT_TRUE(Logged(c.line));
    char16_t name[64] = {};
    platform::GetPrivateProfileString(u"LastBackup", u"C_NAME", u"?", name, catalog);
    EXPECT_EQ(std::u16string(name), u"");
  }
}

TEST_F(RestoreTest, TheFileSystemIsExtendedOnlyOntoALargerVolume) {
  const std::u16string image = SimpleChain(kLength);
  struct Case {
    const char* name;
    int64_t target;
    bool extended;
  } cases[] = {{"same size", kLength, false}, {"larger", kLength + 4 * kBlock, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddTarget(u'E', c.target);
    fs::remove(host_.LogFile());
    // No NTFS in these blocks: an extension is asked for and refused, which
    // changes nothing about the result.
    EXPECT_EQ(Restore(image), 0);
    EXPECT_EQ(Logged(u"Warning: RestoreVolume:FSCTL_EXTEND_VOLUME failed: "), c.extended);
  }
  // Dismount and unlock failing after the blocks are written (past the lock
  // and the length query): warnings only.
  AddTarget(u'E', kLength);
  platform::ScopedFault fault(platform::FaultCall::kDeviceIoControl, u"\\\\.\\E:",
                              platform::ERROR_INVALID_FUNCTION, 2, /*skip=*/2);
  EXPECT_EQ(Restore(image), 0);
  EXPECT_TRUE(Logged(u"Warning: RestoreVolume:FSCTL_DISMOUNT_VOLUME failed: 1."));
  EXPECT_TRUE(Logged(u"Warning: RestoreVolume:FSCTL_UNLOCK_VOLUME failed: 1."));
}

TEST_F(RestoreTest, RefusedBeforeAnythingIsOpened) {
  const std::u16string image = SimpleChain(kLength);
  const std::string target = AddTarget(u'E', kLength);
  const std::u16string folder = store_.RecoveryPoint(DatedFolder(1));
  struct Case {
    const char* name;
    std::u16string path;
    const char16_t* line;
  } cases[] = {
      {"no backslash six from the end", folder + u"\\CC.qvn",
       u"RestoreVolume: VHDName format is wrong"},
      {"too short", u"C.qvn", u"RestoreVolume: VHDName format is wrong C.qvn."},
      {"too long for its buffer", folder + u"\\" + std::u16string(520, u'x') + u"\\C.qvn",
       u"RestoreVolume: path too long, refused:"},
      {"a missing image", store_.RecoveryPoint(DatedFolder(5)) + u"\\C.qvn",
       u"CreateVHDHandle:CreateFile failed"},
  };
  platform::ScopedCurrentDirectory keep;
  ASSERT_TRUE(platform::SetCurrentDirectory(u"C:\\"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool locked = false;
    EXPECT_EQ(Restore(c.path, &locked), -1);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(platform::GetCurrentDirectory(), u"C:\\");
  }
  // A missing parent (-3): the chain is closed again.
  fs::remove(host_.LinuxPath(std::u16string(test::kCatalogDir) + u"\\QVNHOST.base.qvn"));
  EXPECT_EQ(Restore(image), -1);
  EXPECT_EQ(platform::GetCurrentDirectory(), u"C:\\");
  EXPECT_FALSE(ChainEntry(0).file.valid());
  EXPECT_EQ(test::ReadFileBytes(target), std::string(kLength, kOld));
}

TEST_F(RestoreTest, AStoreOnTheLockedVolumeCannotBeRead) {
  // The store's drive D: is a volume (raw backing) as well as a folder: once
  // locked, the image on it does not open and nothing is written.
  platform::DriveEntry d = *platform::FindDrive(u'D');
  d.raw = AddTarget(u'Q', kLength);
  ASSERT_TRUE(platform::SetDrive(d));
  const std::u16string image = SimpleChain(kLength);
  LockedVolume* v = LockVolume(u"D");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(RestoreVolume(v, image.c_str(), nullptr), -1);
  EXPECT_TRUE(Logged(u"RestoreVolume:SetCurrentDirectory failed."));
  EXPECT_EQ(test::ReadFileBytes(d.raw), std::string(kLength, kOld));
  EXPECT_EQ(UnlockVolume(v), 0);
}

TEST_F(RestoreTest, TheCatalogLosesOnlyTheRestoredLettersNames) {
  const std::u16string image = SimpleChain(kLength);
  const std::u16string catalog = store_.CatalogPath();
  const std::u16string sections[] = {u"LastBackup", u"LastIncrFullBackup", u"LastFullBackup"};
  struct Case {
    const char* name;
    bool library;
  } cases[] = {{"with the VHD mount library", true}, {"without it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::u16string& s : sections) {
      for (const char16_t* key : {u"C_NAME", u"D_NAME", u"C_GUID"}) {
        ASSERT_TRUE(platform::WritePrivateProfileString(s, key, u"kept", catalog));
      }
    }
    SetMountLibrary(c.library);
    AddTarget(u'E', kLength);
    ASSERT_EQ(Restore(image), 0);
    for (const std::u16string& s : sections) {
      SCOPED_TRACE(platform::ToUtf8(s));
      for (const char16_t* key : {u"C_NAME", u"D_NAME", u"C_GUID"}) {
        char16_t value[64] = {};
        platform::GetPrivateProfileString(s, key, u"?", value, catalog);
        const bool cleared = c.library && std::u16string_view(key) == u"C_NAME";
        EXPECT_EQ(std::u16string(value), cleared ? u"" : u"kept") << platform::ToUtf8(key);
      }
    }
  }
}

TEST_F(RestoreTest, TheCheckWithoutTheMountLibraryPassesOnAChainThatOpens) {
  const std::u16string image = SimpleChain(kLength);
  EXPECT_EQ(RestoreVolume(nullptr, image.c_str(), nullptr), 0);
  EXPECT_FALSE(ChainEntry(0).file.valid()) << "the chain is closed again";
  const std::u16string missing = store_.RecoveryPoint(DatedFolder(7)) + u"\\C.qvn";
  EXPECT_EQ(RestoreVolume(nullptr, missing.c_str(), nullptr), -1);
  EXPECT_EQ(RestoreVolume(nullptr, u"C.qvn", nullptr), -1);
}

// With the library the check attaches the image once through a temporary
// child, which it detaches and deletes again; a failed attach, or no mutex
// for it, refuses the image and leaves nothing behind either.
TEST_F(RestoreTest, TheCheckAttachesTheImageOnceAndLeavesNothingBehind) {
  const std::u16string image = SimpleChain(kLength);
  const std::string chain_before = store_.Get(image);
  SetMountLibrary(true);
  const std::string temp = host_.LinuxPath(platform::GetTempPath() + u"KLAVMOUNT00.vhd");
  auto calls = [](std::string_view what) {
    const std::string log = test::ReadFileBytes(platform::AttachLogPath());
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(RestoreVolume(nullptr, image.c_str(), nullptr), 0);
  EXPECT_EQ(calls("MountVHD"), 1);
  EXPECT_EQ(calls("UnmountVHD"), 1);
  EXPECT_EQ(calls("C.qvn"), 0) << "the image itself is never attached, its child is";
  EXPECT_GE(calls("KLAVMOUNT00.vhd"), 2);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
  for (size_t i = 0; i < kMountTableEntries; ++i) EXPECT_EQ(Shared()->MountTable[i][0], 0) << i;
  EXPECT_EQ(store_.Get(image), chain_before);
  EXPECT_FALSE(ChainEntry(0).file.valid());

  struct Case {
    const char* name;
    const char16_t* script;
    platform::FaultCall fault;
  } refused[] = {{"the attach fails", u"mount_error=2", platform::FaultCall::kCount},
                 {"no mutex", u"", platform::FaultCall::kCreateMutex}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    fs::remove(host_.LogFile());
    ASSERT_TRUE(platform::SetMachineFact("AttachScript", c.script));
    if (c.fault != platform::FaultCall::kCount) {
      platform::ArmFault(c.fault, kMountMutexName, platform::ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(RestoreVolume(nullptr, image.c_str(), nullptr), -1);
    platform::DisarmFaults();
    EXPECT_TRUE(Logged(u"  Error: RestoreVolume: VHDFile checking failed."));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(platform::ListAttachedDisks().empty());
  }
}

TEST_F(RestoreTest, LockAndUnlock) {
  AddTarget(u'E', kLength);
  EXPECT_EQ(LockVolume(u"R"), nullptr);
  EXPECT_TRUE(Logged(u"  Error: LockVolume:CreateFile failed."));
  {
    platform::ScopedFault fault(platform::FaultCall::kDeviceIoControl, u"\\\\.\\E:",
                                platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(LockVolume(u"E"), nullptr);
    EXPECT_TRUE(Logged(u"  Error: LockVolume:FSCTL_LOCK_VOLUME failed: 5."));
  }
  LockedVolume* v = LockVolume(u"e:\\ignored");
  ASSERT_NE(v, nullptr) << "the refused handle was closed";
  fs::remove(host_.LogFile());
  EXPECT_EQ(LockVolume(u"E"), nullptr) << "one lock at a time";
  EXPECT_EQ(UnlockVolume(v), 0);

  // A failed dismount: the unlock is still made and the handle closed.
  struct Case {
    const char* name;
    int failing;  // control codes that fail, from the first
    bool dismount_line, unlock_line;
  } cases[] = {{"dismount fails", 1, true, false}, {"both fail", 2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host_.LogFile());
    v = LockVolume(u"E");
    ASSERT_NE(v, nullptr);
    platform::ArmFault(platform::FaultCall::kDeviceIoControl, u"\\\\.\\E:",
                       platform::ERROR_INVALID_FUNCTION, c.failing);
    EXPECT_EQ(UnlockVolume(v), -1);
    platform::DisarmFaults();
    EXPECT_EQ(Logged(u"Warning: UnlockVolume:FSCTL_DISMOUNT_VOLUME failed: 1."), c.dismount_line);
    EXPECT_EQ(Logged(u"Warning: UnlockVolume:FSCTL_UNLOCK_VOLUME failed: 1."), c.unlock_line);
    v = LockVolume(u"E");
    ASSERT_NE(v, nullptr) << "the handle is closed";
    EXPECT_EQ(UnlockVolume(v), 0);
  }
}

class FindDriverLetterTest : public RestoreTest {
 protected:
  // Drive |letter| as a raw volume of |length| bytes at |offset| of disk |disk|.
  void AddVolume(char16_t letter, uint32_t disk, int64_t offset, int64_t length,
                 platform::DriveType type = platform::DriveType::kFixed, std::string mount = "") {
    const std::string raw = host_.root() + "/" + static_cast<char>(letter) + ".disk";
    test::WriteFileBytes(raw, "");
    fs::resize_file(raw, offset + length);
    platform::DriveEntry d;
    d.letter = letter;
    d.type = type;
    d.raw = raw;
    d.offset = offset;
    d.length = length;
    d.disk_number = disk;
    d.mount = std::move(mount);
    ASSERT_TRUE(platform::SetDrive(d));
  }
};

TEST_F(FindDriverLetterTest, TheLowestFixedVolumeWithTheImagesLengthAndExtentNotAnAttachedCopy) {
  constexpr int64_t kAt = 2 << 20;  // where attached images start, and real volumes too
  const std::u16string image = store_.RecoveryPoint(DatedFolder(1)) + u"\\C.qvn";
  store_.Put(image, ImageBuilder().Dynamic(kLength).SourceExtent(1, kAt, kLength).Build());
  AddVolume(u'E', 1, kAt, kLength, platform::DriveType::kFixed,
            std::string(platform::kAttachedMount));
  AddVolume(u'F', 2, kAt, kLength);                                   // another disk
  AddVolume(u'G', 1, kAt, kLength - kPiece);                          // another length
  AddVolume(u'H', 1, kAt, kLength, platform::DriveType::kRemovable);  // not fixed
  AddVolume(u'K', 1, kAt, kLength);                                   // the volume
  AddVolume(u'M', 1, kAt, kLength);  // a tie: the lower letter wins
  int64_t length = 0;
  EXPECT_EQ(FindDriverLetter(image.c_str(), &length), 10);
  EXPECT_EQ(length, kLength);

  ASSERT_TRUE(platform::RemoveDrive(u'K'));
  ASSERT_TRUE(platform::RemoveDrive(u'M'));
  length = 0;
  EXPECT_EQ(FindDriverLetter(image.c_str(), &length), 0);
  EXPECT_EQ(length, kLength) << "set whenever the image could be read";

  // An image that cannot be read: -1, the length untouched.
  store_.Put(image, std::string(1000, 'x'));
  length = 7;
  EXPECT_EQ(FindDriverLetter(image.c_str(), &length), -1);
  EXPECT_TRUE(Logged(u"  Error: FindDriverLetter:ReadFile header failed."));
  fs::remove(host_.LinuxPath(image));
  EXPECT_EQ(FindDriverLetter(image.c_str(), &length), -1);
  EXPECT_TRUE(Logged(u"  Error: FindDriverLetter:CreateFile failed."));
  EXPECT_EQ(length, 7);
}

}  // namespace
}  // namespace qvn
