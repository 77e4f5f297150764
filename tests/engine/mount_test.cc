// Mount and unmount on the VHD attach library's record-only backend: the
// temporary differencing disk, letters and labels, the retries and waits
// (on the fake clock), check mode, the moved store, and the cases where a
// letter or a file changed hands meanwhile.
#include "engine/mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/log.h"
#include "engine/run_records.h"
#include "engine/shared_state.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/disks.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/image_builder.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::Pattern;
using test::PeekBigEndian32;
using test::PeekBigEndian64;
using test::PeekUtf16;
using test::ReadFileBytes;

// The test volume spans four blocks of kBlockBytes, since 8 MiB / 2 MiB = 4.
constexpr int64_t kLength = 8 * 1024 * 1024;
constexpr uint32_t kBlockBytes = 2 * 1024 * 1024;
// Letters are passed and returned as indexes counted from A = 0, so E is 4, F is kE + 1 and D is
// kE - 1. One past Z, 26, stands for every letter at once in the Unmount calls below.
constexpr int kE = 4;  // the first letter a fresh host leaves free

// These wrappers give the platform calls the signature of the engine's function pointers. The
// extra uint32_t argument is accepted and dropped, so no test here can depend on its value.
int BoundMount(const char16_t* path, uint32_t) { return platform::AttachVirtualDisk(path); }
int BoundUnmount(const char16_t* path, uint32_t) { return platform::DetachVirtualDisk(path); }
int BoundAddress(const char16_t* path, uint32_t, uint32_t size, char16_t* buffer) {
  return platform::GetAttachedDiskAddress(path, size, buffer);
}

// A removable drive that takes |letter|.
void AddUsbStick(char16_t letter) {
  platform::DriveEntry usb;
  usb.letter = letter;
  usb.type = platform::DriveType::kRemovable;
  usb.label = u"USB STICK";
  usb.folder = "/nonexistent";
  ASSERT_TRUE(platform::SetDrive(usb));
}

// The letter another volume takes while the image is being attached, if any.
char16_t g_steal_letter = 0;
// The attach comes first and the stick second, so by the time Mount gets control back the letter
// is already gone. A letter judged free before the attach therefore no longer is.
int StealingMount(const char16_t* path, uint32_t flags) {
  const int rc = BoundMount(path, flags);
  if (g_steal_letter != 0) AddUsbStick(g_steal_letter);
  return rc;
}

// Each test starts from a full backup on day 1 and an incremental on day 2, attached through the
// record backend with a fake clock. Waits are thus measured with slept_ms() rather than endured.
class MountTest : public ::testing::Test {
 protected:
  // The backend fact is set before anything is attached, and the pointers are bound before Mount
  // reads them. Resetting g_steal_letter matters because it is a global that would otherwise carry
  // a letter from one test into the next.
  void SetUp() override {
    ASSERT_TRUE(platform::SetMachineFact("AttachBackend", u"record"));
    Bind();
    platform::SetClockForTest(&clock_);
    chain_.Backup(1, METHOD_FULL, {{1, Pattern(1, kBlockBytes), 0, 4096}});
    chain_.Backup(2, METHOD_INCREMENTAL, {{2, Pattern(2, 4 * 4096), 0, 32}});
    g_steal_letter = 0;
    chain_files_ = {chain_.Linux(2), chain_.Linux(1), chain_.BasePath()};
  }
  // Handles on the chain are closed and leftover disks detached even when a test stopped halfway
  // through a failed ASSERT, so the next test begins with no disk attached.
  void TearDown() override {
    CloseVHDHandle();
    platform::DetachAllVirtualDisks();
  }

  // All three pointers are set on each call, so a test that passes its own mount function still
  // gets the ordinary unmount and address calls.
  void Bind(int (*mount)(const char16_t*, uint32_t) = BoundMount) {
    Engine().MountVHD = mount;
    Engine().UnmountVHD = BoundUnmount;
    Engine().GetSCSIAddress = BoundAddress;
  }
  // The text replaces the previous script as a whole; an empty text ends the scripted behaviour.
  // Tests may call this between a Mount and its Unmount.
  void Script(std::u16string_view text) {
    ASSERT_TRUE(platform::SetMachineFact("AttachScript", text));
  }

  // The number is padded to two digits: Temp(0) ends in KLAVMOUNT00.vhd and Temp(1) in
  // KLAVMOUNT01.vhd.
  std::u16string Temp(int n = 0) const {
    return platform::GetTempPath() + platform::Format(u"KLAVMOUNT%02u.vhd", n);
  }
  std::string TempLinux(int n = 0) const { return host_.LinuxPath(Temp(n)); }
  // The length is bounded by kMountPathUnits, so an entry that fills its whole slot without a
  // terminator is not read past its end. A free entry comes back as an empty string.
  std::u16string Entry(int i) const {
    return std::u16string(Shared()->MountTable[i],
                          platform::StrLenBounded(Shared()->MountTable[i], kMountPathUnits));
  }
  // Matches any part of any line logged so far. Lines from earlier steps of the same test count
  // too, so loops need texts that differ per case.
  bool Logged(std::u16string_view text) const {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.find(text) != std::u16string::npos) return true;
    }
    return false;
  }
  // Counts over the whole attach log since the start of the test, not since the last call.
  int Calls(std::string_view what) const {
    const std::string log = ReadFileBytes(platform::AttachLogPath());
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The store's drive becomes F: (D: gone, so every absolute parent path of
  // the chain names a drive that is not there); returns day 2's image there.
  std::u16string MoveStoreToF() {
    // Only the letter changes: the drive entry is copied with its folder, so the files stay where
    // they are on the Linux side and the paths in chain_files_ remain valid after the move.
    std::u16string image = chain_.Image(2);
    image[0] = u'F';
    platform::DriveEntry d = *platform::FindDrive(u'D');
    d.letter = u'F';
    EXPECT_TRUE(platform::SetDrive(d));
    EXPECT_TRUE(platform::RemoveDrive(u'D'));
    return image;
  }
  std::vector<std::string> ChainBytes() const {
    std::vector<std::string> bytes;
    for (const std::string& path : chain_files_) bytes.push_back(ReadFileBytes(path));
    return bytes;
  }

  // The order of these members is the order of construction: store_ is built on host_, and chain_
  // on both. Moving host_ below them would hand them an object not yet constructed.
  test::EngineHost host_;
  test::StoreFixture store_{host_};
  test::ChainFixture chain_{host_, store_, kLength};
  platform::FakeClock clock_{1700000000};
  std::vector<std::string> chain_files_;  // newest first, the base last
};

// Follows one mount from the letter and shared table down to the bytes of the temporary file, then
// checks that unmounting undoes all of it and that the chain is byte for byte what it was.
TEST_F(MountTest, MountsThroughATemporaryChildAndUnmountLeavesTheChainAsItWas) {
  const std::vector<std::string> before = ChainBytes();
  const std::u16string cwd = platform::GetCurrentDirectory();
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  // Opening the chain may depend on the current directory, as the check mode test shows, so Mount
  // must leave the caller's directory as it found it.
  EXPECT_EQ(platform::GetCurrentDirectory(), cwd);
  EXPECT_EQ(Entry(kE), Temp(0));
  char16_t drives[26];
  EXPECT_EQ(GetMountDrivers(drives), 0);
  EXPECT_EQ(drives[kE], u'E');
  std::optional<platform::DriveEntry> e = platform::FindDrive(u'E');
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mount, platform::kAttachedMount);
  EXPECT_EQ(e->label, u"C: " + test::DatedFolder(2));

  // The temporary file: a child of the image with no data of its own, the owner's alone.
  const std::string image = ReadFileBytes(chain_.Linux(2));
  const std::string temp = ReadFileBytes(TempLinux());
  struct stat st {};
  ASSERT_EQ(::stat(TempLinux().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The block table has four bytes per entry and is rounded up to whole 512-byte sectors. Five
  // entries, for example, take 20 bytes: (20 + 511) & ~511 = 512.
  const uint32_t bat = (PeekBigEndian32(image, 0x200 + 28) * 4 + 511) & ~511u;
  // The parts in order are 0xE00 bytes of footer copy, header and parent paths, the block table,
  // one 0x200-byte sector bitmap, one 2 MiB block and the closing 512-byte footer.
  EXPECT_EQ(temp.size(), 0xE00 + bat + 0x200 + 0x200000 + 512);
  EXPECT_EQ(temp.substr(0, 512), temp.substr(temp.size() - 512));
  // Type 4 in the footer marks a differencing disk.
  EXPECT_EQ(PeekBigEndian32(temp, 60), 4u);
  // The child's time stamp is one above the image's, while the parent time stamp checked further
  // down must equal the image's own. Together with the parent id, that is how a reader of the
  // format recognises the right parent.
  EXPECT_EQ(PeekBigEndian32(temp, 24), PeekBigEndian32(image, 24) + 1);
  EXPECT_NE(temp.substr(68, 16), image.substr(68, 16));
  EXPECT_EQ(temp.substr(0x200 + 40, 16), image.substr(68, 16));  // Parent Unique Id
  EXPECT_EQ(PeekBigEndian32(temp, 0x200 + 56), PeekBigEndian32(image, 24));
  EXPECT_EQ(PeekUtf16(temp, 0x200 + 64, 512), u"C.qvn");
  // The first parent locator holds the absolute path. Its length field counts bytes, hence two per
  // UTF-16 unit, and its offset field points at 0x600, where the path itself is read back below.
  EXPECT_EQ(temp.substr(0x200 + 576, 4), "W2ku");
  EXPECT_EQ(PeekBigEndian32(temp, 0x200 + 576 + 8), chain_.Image(2).size() * 2);
  EXPECT_EQ(PeekBigEndian64(temp, 0x200 + 576 + 16), 0x600u);
  // The second locator is empty, and so is the area from 0x800 to 0xE00: the temporary file names
  // its parent by absolute path alone, since it lives in the temp folder and not beside the image.
  EXPECT_EQ(temp.substr(0x200 + 600, 24), std::string(24, '\0'));
  EXPECT_EQ(PeekUtf16(temp, 0x600, 512), chain_.Image(2));
  EXPECT_EQ(temp.substr(0x800, 0x600), std::string(0x600, '\0'));
  // Table entries are sector numbers. With a 512-byte table the one allocated block starts at
  // (3584 + 512) / 512 = sector 8; the remaining entries hold 0xFFFFFFFF, meaning not allocated,
  // so reads there fall through to the parent.
  EXPECT_EQ(PeekBigEndian32(temp, 0xE00), (0xE00 + bat) / 512);
  for (uint32_t k = 1; k < bat / 4; ++k)
    ASSERT_EQ(PeekBigEndian32(temp, 0xE00 + 4 * k), 0xFFFFFFFFu);
  // The bitmap and first data sector match those found at the same offset in the image, so the
  // start of the disk reads the same through the child.
  EXPECT_EQ(temp.substr(0xE00 + bat, 1024), image.substr(0xE00 + bat, 1024));
  // The last argument is the offset of the checksum field itself. The footer sum covers 512 bytes
  // from 0 and the header sum 1024 bytes from 0x200.
  EXPECT_EQ(test::ReferenceChecksum(temp, 0, 512, 64), PeekBigEndian32(temp, 64));
  EXPECT_EQ(test::ReferenceChecksum(temp, 0x200, 1024, 0x200 + 36),
            PeekBigEndian32(temp, 0x200 + 36));

  ASSERT_EQ(Unmount(kE), 0);
  EXPECT_EQ(Entry(kE), u"");
  EXPECT_FALSE(fs::exists(TempLinux()));
  EXPECT_FALSE(platform::FindDrive(u'E'));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
  EXPECT_EQ(ChainBytes(), before);
  // The pauses belong to the retries, so a mount and unmount that succeed at once must not sleep
  // at all.
  EXPECT_EQ(clock_.slept_ms(), 0u);
}

// Mounting day 1 while day 2 is still mounted must not reuse KLAVMOUNT00.vhd, which is in use. The
// single Unmount(26) then has to clear both entries and both files.
TEST_F(MountTest, TwoPointsOfOneChainTakeTwoFilesAndTwoLetters) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  ASSERT_EQ(Mount(chain_.Image(1).c_str()), kE + 1);
  EXPECT_EQ(Entry(kE), Temp(0));
  EXPECT_EQ(Entry(kE + 1), Temp(1));
  EXPECT_EQ(platform::FindDrive(u'F')->label, u"C: " + test::DatedFolder(1));
  EXPECT_EQ(Unmount(26), 0);
  EXPECT_FALSE(fs::exists(TempLinux(0)));
  EXPECT_FALSE(fs::exists(TempLinux(1)));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
}

// Drives the steps one by one instead of through Mount, which is why the test itself enters the
// image's folder and opens the chain first. The last argument, 1, selects check mode.
TEST_F(MountTest, CheckModeAttachesOnceAndLeavesNothingBehind) {
  platform::ScopedCurrentDirectory keep;
  ASSERT_TRUE(platform::SetCurrentDirectory(chain_.Folder(2)));
  uint32_t mode = kChainModeRead;
  ASSERT_EQ(CreateVHDHandle(chain_.Image(2), &mode), 2);
  // The buffer works both ways: it goes in holding the image path and comes back holding the path
  // of the temporary file created for it.
  char16_t buffer[kMountFileUnits] = {};
  platform::CopyTruncated(buffer, chain_.Image(2));
  ASSERT_EQ(CreateMountFile(buffer), 0);
  EXPECT_EQ(std::u16string(buffer), Temp(0));
  // The volume is found and, having no letter yet, given none.
  EXPECT_EQ(MountVHDFile(chain_.Image(2).c_str(), buffer, 1), 0);
  EXPECT_EQ(Entry(kE), u"");
  EXPECT_FALSE(fs::exists(TempLinux()));
  EXPECT_FALSE(platform::FindDrive(u'E'));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
}

// Mount and Unmount report the absent library as -3, and Mount leaves no temporary file. Check
// mode answers 0 even though Temp(0) was never created, so a 0 from it does not prove that an
// attach took place.
TEST_F(MountTest, WithoutTheLibraryMountAndUnmountAnswerMinusThreeAndCheckModePasses) {
  Engine().MountVHD = nullptr;
  Engine().UnmountVHD = nullptr;
  Engine().GetSCSIAddress = nullptr;
  EXPECT_EQ(Mount(chain_.Image(2).c_str()), -3);
  EXPECT_FALSE(fs::exists(TempLinux()));
  EXPECT_EQ(Unmount(kE), -3);
  EXPECT_EQ(Unmount(0xFFFFFFFF), -3);
  EXPECT_EQ(MountVHDFile(chain_.Image(2).c_str(), Temp(0).c_str(), 1), 0);
}

TEST_F(MountTest, RefusedPaths) {
  host_.AddFolderDrive(u'R', platform::DriveType::kRemote);
  fs::remove(host_.root() + "/drives/R");
  // R: is made to lead to the same files as D:, so the image really exists under the remote path.
  // The refusal can then only come from the drive being remote, not from a missing file.
  fs::create_directory_symlink(host_.root() + "/drives/D", host_.root() + "/drives/R");
  std::u16string remote = chain_.Image(2);
  remote[0] = u'R';
  struct Case {
    std::u16string path;
    std::u16string line;
  };
  // The first path fails because its file name has two letters before the extension, the second
  // because it has no drive or folder, the third because of its drive.
  for (const Case& c : {Case{u"D:\\x\\CC.qvn", u"Mount: VHDName format is wrong D:\\x\\CC.qvn."},
                        Case{u"C.qvn", u"Mount: VHDName format is wrong C.qvn."},
                        Case{remote, u"ChangeFullPath: cannot mount file under remote folder."}}) {
    SCOPED_TRACE(platform::ToUtf8(c.path));
    EXPECT_EQ(Mount(c.path.c_str()), -1);
    EXPECT_TRUE(Logged(c.line));
  }
  EXPECT_FALSE(fs::exists(TempLinux()));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
}

TEST_F(MountTest, AStoreThatMovedHasItsAbsoluteParentPathsRewritten) {
  const std::u16string image = MoveStoreToF();
  const std::vector<std::string> before = ChainBytes();
  ASSERT_EQ(Mount(image.c_str()), kE - 1);  // D: is free now
  const std::vector<std::string> after = ChainBytes();
  // The bound i + 1 < size leaves out the last file, the base, which has no parent path to
  // rewrite.
  for (size_t i = 0; i + 1 < after.size(); ++i) {
    SCOPED_TRACE(i);
    const std::u16string was = PeekUtf16(before[i], 0x600, 512);
    const std::u16string now = PeekUtf16(after[i], 0x600, 512);
    // Dropping the first two units removes the old "D:", so only the drive may differ: D:\a
    // becomes F:\a. The length stays equal, but the header checksum has to be recomputed.
    EXPECT_EQ(now, u"F:" + was.substr(2));
    EXPECT_EQ(PeekBigEndian32(after[i], 0x200 + 576 + 8), now.size() * 2);
    EXPECT_EQ(test::ReferenceChecksum(after[i], 0x200, 1024, 0x200 + 36),
              PeekBigEndian32(after[i], 0x200 + 36));
    // Nothing else changed: the relative path, the rest of the header area, the data.
    EXPECT_EQ(after[i].substr(0x800), before[i].substr(0x800));
    EXPECT_EQ(after[i].substr(0, 0x200 + 36), before[i].substr(0, 0x200 + 36));
  }
  EXPECT_EQ(after.back(), before.back());  // the base has no parent
  // Mounted again, nothing needs rewriting.
  EXPECT_EQ(Unmount(kE - 1), 0);
  ASSERT_EQ(Mount(image.c_str()), kE - 1);
  EXPECT_EQ(ChainBytes(), after);
}

// Moving the store first makes sure there is a parent path to rewrite; otherwise ChangeFullPath
// could leave the file alone simply because nothing was due.
TEST_F(MountTest, ChangeFullPathWritesOnlyIntoTheFileItRead) {
  const std::u16string image = MoveStoreToF();
  platform::ScopedCurrentDirectory keep;
  // The six units cut off are the backslash and "C.qvn", which leaves the image's folder.
  ASSERT_TRUE(platform::SetCurrentDirectory(image.substr(0, image.size() - 6)));
  uint32_t mode = kChainModeRead;
  ASSERT_EQ(CreateVHDHandle(image, &mode), 2);
  // An exchange by another process: a rebuilt day-1 image under the same name.
  const std::string parent = chain_files_[1];
  const std::string rebuilt = ReadFileBytes(parent);
  // The handle opened above still refers to the renamed file, while the name now leads to a new
  // file with equal bytes. Comparing contents could not tell them apart, so the file's identity
  // has to decide.
  fs::rename(parent, parent + ".old");
  test::WriteFileBytes(parent, rebuilt);
  EXPECT_EQ(ChangeFullPath(image.c_str(), 2), -1);
  EXPECT_EQ(ReadFileBytes(parent), rebuilt);
  CloseVHDHandle();
}

// Result 0 here means attached without a letter. Since no table entry records the disk,
// Unmount(26) has to find it and its temporary file by way of the attached disks themselves.
TEST_F(MountTest, WithEveryLetterTakenTheImageIsAttachedWithoutOneUntilUnmountAll) {
  for (char16_t c = u'E'; c <= u'Z'; ++c) host_.AddFolderDrive(c);
  EXPECT_EQ(Mount(chain_.Image(2).c_str()), 0);
  EXPECT_TRUE(Logged(u"MountVHDFile: no more MountPointer " + chain_.Image(2) + u"."));
  EXPECT_EQ(platform::ListAttachedDisks().size(), 1u);
  for (size_t i = 0; i < kMountTableEntries; ++i) EXPECT_EQ(Entry(static_cast<int>(i)), u"");
  EXPECT_EQ(Unmount(26), 0);
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
  EXPECT_FALSE(fs::exists(TempLinux()));
}

TEST_F(MountTest, UnmountOfAnEmptyEntryChangesNothing) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  EXPECT_EQ(Unmount(kE + 1), 0);
  EXPECT_EQ(Entry(kE), Temp(0));
  // The result 0 alone would not show that the library was left alone; the call count does.
  EXPECT_EQ(Calls("UnmountVHD"), 0);
}

TEST_F(MountTest, ABusyDiskIsCalledThreeTimesThreeSecondsApartAndKeepsItsLetter) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  Script(u"busy=-1");
  EXPECT_EQ(Unmount(kE), -1);
  EXPECT_EQ(Calls("UnmountVHD"), 3);
  // Three calls give three pauses, so there is one after the last failed call as well, not just
  // between calls.
  EXPECT_EQ(clock_.slept_ms(), 3u * kMountWaitMs);
  EXPECT_TRUE(Logged(u"Unmount:UnmountVHD failed: error = 2404, " + Temp(0) + u"."));
  EXPECT_EQ(Entry(kE), Temp(0));
  EXPECT_TRUE(fs::exists(TempLinux()));
  // The disk that stayed attached still has its letter and label.
  ASSERT_TRUE(platform::FindDrive(u'E'));
  EXPECT_EQ(platform::FindDrive(u'E')->label, u"C: " + test::DatedFolder(2));

  // Unmount-all reports a disk left behind as -2, where the single form gave -1. It makes three
  // more calls, which brings the disk to the 6 counted below.
  EXPECT_EQ(Unmount(26), -2);
  EXPECT_TRUE(Logged(u"Unmount:No all VHD File were dismounted."));
  EXPECT_EQ(Entry(kE), Temp(0));
  Script(u"busy=1");  // counted per disk: it has been busy 6 times already
  EXPECT_EQ(Unmount(26), 0);
  EXPECT_EQ(Entry(kE), u"");
}

// Each row pairs a scripted delay with the pauses it must cost. Three misses cost three pauses and
// then succeed; the loops give up after 20.
TEST_F(MountTest, TheAttachLoopsRetryAsScripted) {
  struct Case {
    std::u16string script;
    int result;
    uint32_t waits;  // 3-second pauses
    size_t attached;
    std::u16string line;
  };
  const std::u16string image = chain_.Image(2);
  for (const Case& c : {
           Case{u"address_not_ready=3", kE, 3, 1, u""},
           Case{u"address_not_ready=20", -1, 20, 0,
                u"MountVHDFile:GetSCSIAddress failed: error = 21, "},
           Case{u"volume_after=2", kE, 2, 1, u""},
           Case{u"volume_after=40", 0, 20, 1,
                u"MountVHDFile: cannot find related volume: " + image},
           Case{u"label_not_ready=2", kE, 2, 1, u""},
           Case{u"mount_error=5", -1, 0, 0, u"MountVHDFile:MountVHD failed: error = 5, "},
           Case{u"file_system=FAT32", -1, 20, 0, u""},
       }) {
    SCOPED_TRACE(platform::ToUtf8(c.script));
    Script(c.script);
    // The fake clock keeps adding up across the rows, so each row measures from its own starting
    // value.
    const uint64_t slept = clock_.slept_ms();
    EXPECT_EQ(Mount(image.c_str()), c.result);
    EXPECT_EQ(clock_.slept_ms() - slept, c.waits * kMountWaitMs);
    EXPECT_EQ(platform::ListAttachedDisks().size(), c.attached);
    if (!c.line.empty()) {
      EXPECT_TRUE(Logged(c.line));
    }
    // A failed mount leaves no temporary file; "Unmount all" takes the rest.
    if (c.result == -1) {
      EXPECT_FALSE(fs::exists(TempLinux()));
    }
    // The script is cleared before the unmount so that a row's delays or errors do not affect its
    // cleanup, and the next row again finds E: free.
    Script(u"");
    EXPECT_EQ(Unmount(26), 0);
    EXPECT_TRUE(platform::ListAttachedDisks().empty());
  }
}

// The stick takes E: in the middle of the mount, so the image must move on to F: and record itself
// there, with entry E left empty. Unmount-all must then remove F: and spare the stick.
TEST_F(MountTest, ALetterTakenMeanwhileStaysWithTheVolumeThatTookIt) {
  g_steal_letter = u'E';
  Bind(StealingMount);
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE + 1);
  EXPECT_EQ(Entry(kE), u"");
  EXPECT_EQ(Entry(kE + 1), Temp(0));
  EXPECT_EQ(platform::FindDrive(u'E')->label, u"USB STICK");
  EXPECT_EQ(Unmount(26), 0);
  ASSERT_TRUE(platform::FindDrive(u'E'));
  EXPECT_EQ(platform::FindDrive(u'E')->label, u"USB STICK");
  EXPECT_FALSE(platform::FindDrive(u'F'));
}

// The table still lists the image under E when the stick takes that letter over. Unmount has to
// detach the disk by its file yet check whose volume holds E: before removing the letter.
TEST_F(MountTest, UnmountLeavesAVolumeThatTookTheLetterSinceAlone) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  ASSERT_TRUE(platform::DeleteVolumeMountPointW(u"E:\\"));
  AddUsbStick(u'E');
  EXPECT_EQ(Unmount(kE), 0);
  ASSERT_TRUE(platform::FindDrive(u'E'));
  EXPECT_EQ(platform::FindDrive(u'E')->label, u"USB STICK");
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
}

TEST_F(MountTest, UnmountAllFindsTheLetterOfADiskTheSharedRecordForgot) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  Shared()->MountTable[kE][0] = 0;  // every process had gone; the disk stayed
  EXPECT_EQ(Unmount(26), 0);
  EXPECT_FALSE(platform::FindDrive(u'E'));
  EXPECT_TRUE(platform::ListAttachedDisks().empty());
  EXPECT_FALSE(fs::exists(TempLinux()));
}

TEST_F(MountTest, SetVHDLabel) {
  host_.AddFolderDrive(u'E');
  host_.AddFolderDrive(u'G', platform::DriveType::kFixed, u"FAT32");
  // The folder name of 40 characters makes "C: " plus the name 43 long, beyond the 32 an NTFS
  // label can hold. The expected outcome is the short label "C ---", reached after one pause.
  const std::u16string long_point =
      u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\" + std::u16string(40, u'x') + u"\\C.qvn";
  struct Case {
    std::u16string image;
    std::u16string root;
    uint32_t fault;
    int times;
    int result;
    std::u16string label;
    uint32_t waits;
  };
  for (const Case& c : {
           Case{chain_.Image(2), u"E:\\", 0, 0, 1, u"C: " + test::DatedFolder(2), 0},
           Case{long_point, u"E:\\", 0, 0, 1, u"C ---", 1},
           Case{chain_.Image(2), u"E:\\", platform::ERROR_NOT_READY, 2, 1,
                u"C: " + test::DatedFolder(2), 2},
           Case{chain_.Image(2), u"E:\\", platform::ERROR_NOT_READY, -1, -1, u"", 20},
           Case{chain_.Image(2), u"E:\\", platform::ERROR_ACCESS_DENIED, 1, -1, u"", 0},
           Case{chain_.Image(2), u"G:\\", 0, 0, -1, u"", 0},
           Case{u"C.qvn", u"E:\\", 0, 0, -1, u"", 0},
       }) {
    SCOPED_TRACE(platform::ToUtf8(c.image) + " " + std::to_string(c.fault));
    // Clearing the label first keeps a label set by an earlier row from satisfying this one.
    ASSERT_TRUE(platform::SetVolumeLabelW(u"E:\\", u""));
    const uint64_t slept = clock_.slept_ms();
    {
      platform::ScopedFault fault(platform::FaultCall::kSetVolumeLabel, u"*", c.fault, c.times);
      // The scoped fault is constructed for every row, so rows without an error code disarm it
      // again before the call.
      if (c.fault == 0) platform::DisarmFaults();
      EXPECT_EQ(SetVHDLabel(c.image.c_str(), c.root.c_str()), c.result);
    }
    EXPECT_EQ(clock_.slept_ms() - slept, c.waits * kMountWaitMs);
    if (c.result == 1) {
      EXPECT_EQ(platform::FindDrive(u'E')->label, c.label);
    }
  }
  EXPECT_TRUE(Logged(u"SetVHDLabel:SetVolumeLabel failed: error = 5, C: "));
  EXPECT_TRUE(Logged(u"SetVHDLabel: VHDName format is wrong: C.qvn."));
}

// Both parts must agree: the right address with another disk number is 0, and so is a wrong
// address with the right number. Letter case in the address is ignored.
TEST_F(MountTest, MatchSCSIAddress) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  const platform::AttachedDisk disk = platform::ListAttachedDisks().at(0);
  const int n = static_cast<int>(disk.disk);
  const std::u16string address =
      platform::ScsiAddressText(disk.port, disk.path_id, disk.target, disk.lun);
  struct Case {
    std::u16string address;
    int disk;
    int result;
  };
  for (const Case& c :
       {Case{address, n, 1}, Case{platform::ToUpper(address), n, 1},
        Case{u"Port0Path0Target0Lun0", n, 0}, Case{address, n + 1, 0}, Case{address, 0, 0}}) {
    SCOPED_TRACE(platform::ToUtf8(c.address) + " " + std::to_string(c.disk));
    EXPECT_EQ(MatchSCSIAddress(c.address.c_str(), c.disk), c.result);
  }
}

TEST_F(MountTest, TheLibraryExportsMountAndUnmountByNameAndKeepsTheRestHidden) {
  host_.InstallPrograms();
  platform::Library library = platform::LoadLibrary(u"libQVNDll.so");
  ASSERT_TRUE(library);
  EXPECT_NE(platform::GetProcAddress(library, "Mount"), nullptr);
  EXPECT_NE(platform::GetProcAddress(library, "Unmount"), nullptr);
  EXPECT_EQ(platform::GetProcAddress(library, "MountVHDFile"), nullptr);
  // The mangled C++ name is tried as well, because a function left visible would be exported under
  // that name and the plain lookup above would miss it.
  EXPECT_EQ(platform::GetProcAddress(library, "_ZN3qvn12MountVHDFileEPKDsS1_i"), nullptr);
  bool listed = false;
  // Ordinal 2 has to stay with Mount, since callers may bind by number instead of by name.
  for (const ExportOrdinal& e : kExportOrdinals)
    listed |= e.ordinal == 2 && std::string(e.name) == "Mount";
  EXPECT_TRUE(listed);
}

class OnlineTest : public MountTest {
 protected:
  // The base SetUp runs first because it builds the host state these settings add to. Version and
  // product type must be in place before Mount, which decides from them whether diskpart is
  // needed.
  void SetUp() override {
    MountTest::SetUp();
    host_.InstallPrograms();
    ASSERT_TRUE(platform::SetMachineFact("WindowsVersion", u"6.0.6001"));
    ASSERT_TRUE(platform::SetMachineFact("ProductType", u"server"));
  }
  // The script lies beside the log under the same name: the last three characters of the log path
  // are replaced by "dpi".
  std::string ScriptPath() const {
    const std::u16string log = LogPath();
    return host_.LinuxPath(log.substr(0, log.size() - 3) + u"dpi");
  }
};

TEST_F(OnlineTest, AWindows6ServerBringsTheDiskOnlineThroughDiskpart) {
  struct Case {
    uint32_t highest_host_disk;
    std::string first_line;
  };
  // The number is written left-aligned in a field of two. With 0 as the highest host disk the
  // image becomes disk 1 and a blank follows it; with 11 it becomes 12, which fills the field.
  for (const Case& c : {Case{0, "select disk 1 \r\n"}, Case{11, "select disk 12\r\n"}}) {
    SCOPED_TRACE(c.highest_host_disk);
    platform::DriveEntry other = *platform::FindDrive(u'C');
    other.disk_number = c.highest_host_disk;
    ASSERT_TRUE(platform::SetDrive(other));
    ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
    EXPECT_EQ(ReadFileBytes(ScriptPath()),
              c.first_line + "attributes disk clear readonly\r\nonline disk\r\n");
    const platform::AttachedDisk disk = platform::ListAttachedDisks().at(0);
    EXPECT_TRUE(disk.online);
    EXPECT_FALSE(disk.read_only);
    // Unmounting inside the loop frees E: and the disk number for the next row.
    EXPECT_EQ(Unmount(kE), 0);
  }
  const std::string commands = ReadFileBytes(host_.root() + "/commands.log");
  EXPECT_NE(commands.find("diskpart /s \"" +
                          platform::ToUtf8(LogPath().substr(0, LogPath().size() - 3)) + "dpi\""),
            std::string::npos);
}

TEST_F(OnlineTest, TheScriptIsNeverWrittenThroughALinkOrIntoAFolderOthersCanWrite) {
  ASSERT_EQ(Mount(chain_.Image(2).c_str()), kE);
  const std::u16string address = [] {
    const platform::AttachedDisk d = platform::ListAttachedDisks().at(0);
    return platform::ScsiAddressText(d.port, d.path_id, d.target, d.lun);
  }();
  const std::string elsewhere = host_.root() + "/elsewhere";
  test::WriteFileBytes(elsewhere, "kept");
  // The mount above has already written a script, so it is removed before a link can take its
  // name.
  fs::remove(ScriptPath());
  fs::create_symlink(elsewhere, ScriptPath());
  EXPECT_EQ(OnlineVHDDisk(address.c_str()), -1);
  EXPECT_EQ(ReadFileBytes(elsewhere), "kept");
  fs::remove(ScriptPath());
  const std::string folder = ScriptPath().substr(0, ScriptPath().rfind('/'));
  fs::permissions(folder, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(OnlineVHDDisk(address.c_str()), -1);
  // A refusal must come before the file is created, not after, so no empty script may remain in
  // the folder.
  EXPECT_FALSE(fs::exists(ScriptPath()));
  fs::permissions(folder, fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // With the link gone and the permissions restored the same call succeeds, which shows that the
  // two refusals came from those conditions and not from the address.
  EXPECT_EQ(OnlineVHDDisk(address.c_str()), 0);
  EXPECT_TRUE(fs::exists(ScriptPath()));
}

}  // namespace
}  // namespace qvn
