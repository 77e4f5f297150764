// The host's shadow-copy provider on its own: COM's answers, the layout the
// host's version chooses, numbering, deletion, and the copy of a volume the
// filter does not serve read through its device.
#include "platform/vss.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

// COM state belongs to the process, so the reset at the start drops whatever earlier tests left,
// and the one at the end keeps this test's security settings from reaching later ones.
TEST(VssComTest, InitialisationAndSecurityAnswerAsThePlatformDoes) {
  ResetComForTest();
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, 6, 2, nullptr, 0, nullptr),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // S_FALSE still counts as a successful initialisation, so it needs its own CoUninitialize; that
  // is why two calls follow below.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, 6, 2, nullptr, 0, nullptr), S_OK);
  // Security can be set once per process; a repeat is refused even though its arguments are the
  // same.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, 6, 2, nullptr, 0, nullptr), RPC_E_TOO_LATE);
  CoUninitialize();
  CoUninitialize();
  ResetComForTest();
}

// Each test gets a fresh fixture and so a fresh host, which is why copy numbers start again at 1
// in each test that makes a set.
class VssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::test::NtfsVolumeOptions options;
    options.size = 16 << 20;
    options.offset = 1 << 20;  // inside a disk image: the copy is the partition alone
    raw_ = qvn::test::AddNtfsVolume(host_, u'E', options);
  }

  // A set of drive E made and left to the caller.
  IVssBackupComponents* MakeSet(VSS_ID* snapshot_id) {
    // Runs the calls in the order a backup needs: initialise, gather metadata, start the set, add
    // volumes, make the copies. The caller must Release the result, and that also deletes the
    // set's copies. The checks are EXPECT because gtest's ASSERT macros work only in functions
    // returning void.
    IVssBackupComponents* c = nullptr;
    EXPECT_EQ(CreateVssBackupComponents(&c), S_OK);
    EXPECT_EQ(c->InitializeForBackup(nullptr), S_OK);
    IVssAsync* a = nullptr;
    EXPECT_EQ(c->GatherWriterMetadata(&a), S_OK);
    a->Release();
    VSS_ID set{};
    EXPECT_EQ(c->StartSnapshotSet(&set), S_OK);
    // C: is a plain folder here and is refused, but the refusal must leave the set usable, since
    // E: is added to it next.
    EXPECT_EQ(c->AddToSnapshotSet(u"C:\\", GUID_NULL, snapshot_id), VSS_E_VOLUME_NOT_SUPPORTED);
    EXPECT_EQ(c->AddToSnapshotSet(u"E:\\", GUID_NULL, snapshot_id), S_OK);
    EXPECT_EQ(c->DoSnapshotSet(&a), S_OK);
    HRESULT status = S_OK;
    // S_OK from DoSnapshotSet covers only the start of the work; its outcome comes from the async
    // object. Nothing waits in between, so the copy has to be finished by the time DoSnapshotSet
    // returns.
    EXPECT_EQ(a->QueryStatus(&status, nullptr), S_OK);
    EXPECT_EQ(status, VSS_S_ASYNC_FINISHED);
    a->Release();
    return c;
  }

  qvn::test::TempHost host_;
  std::string raw_;
};

TEST_F(VssTest, TheHostsVersionChoosesTheLayout) {
  IVssBackupComponents* later = nullptr;
  IVssBackupComponentsXP* xp = nullptr;
  EXPECT_EQ(CreateVssBackupComponentsXP(&xp), E_NOINTERFACE);
  EXPECT_EQ(xp, nullptr);
  ASSERT_EQ(CreateVssBackupComponents(&later), S_OK);
  later->Release();
  // The version is read when the object is created, so changing the fact swaps which of the two
  // calls succeeds.
  ASSERT_TRUE(SetMachineFact("WindowsVersion", u"5.1.2600"));
  EXPECT_EQ(CreateVssBackupComponents(&later), E_NOINTERFACE);
  ASSERT_EQ(CreateVssBackupComponentsXP(&xp), S_OK);
  xp->Release();
}

TEST_F(VssTest, ACopyReadsThePartitionAsItWasAndGoesWithItsSet) {
  VSS_ID id{};
  IVssBackupComponents* c = MakeSet(&id);
  VSS_SNAPSHOT_PROP prop;
  ASSERT_EQ(c->GetSnapshotProperties(id, &prop), S_OK);
  EXPECT_EQ(prop.m_pwszSnapshotDeviceObject, std::u16string(kShadowCopyDevicePrefix) + u"1");
  EXPECT_EQ(prop.m_pwszOriginalVolumeName,
            u"\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\");
  // Asking for the next number does not use it up: the second set below still gets 2.
  EXPECT_EQ(NextShadowCopyNumber(), 2u);

  // A copy is read-only, so asking for write access fails at the open, not at the first write.
  EXPECT_FALSE(CreateFile(prop.m_pwszSnapshotDeviceObject, GENERIC_READ | GENERIC_WRITE, 3,
                          OPEN_EXISTING, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  File copy = CreateFile(prop.m_pwszSnapshotDeviceObject, GENERIC_READ, 3, OPEN_EXISTING, 0);
  ASSERT_TRUE(copy);
  File live = CreateFile(u"\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}",
                         GENERIC_READ | GENERIC_WRITE, 3, OPEN_EXISTING, 0);
  ASSERT_TRUE(live);
  std::vector<uint8_t> boot(512), junk(512, 0xEE);
  uint32_t n = 0;
  // Spoils the live boot sector after the copy was made. Bytes 3 to 6 of the copy must still read
  // "NTFS"; a copy that read through to the live volume would give 0xEE there.
  ASSERT_TRUE(WriteFile(live, junk, &n));
  ASSERT_TRUE(ReadFile(copy, boot, &n));
  EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 7), "NTFS");
  std::vector<uint8_t> length(8);
  ASSERT_TRUE(DeviceIoControl(copy, IOCTL_DISK_GET_LENGTH_INFO, {}, length, &n));
  // 16 << 20 is 16777216 bytes, the partition's size without the 1 MiB that precedes it in the
  // image.
  EXPECT_EQ(LoadLittleEndian64(length.data()), uint64_t{16} << 20);
  // Eight bytes after the header hold bits for 64 clusters, fewer than the volume has, so the call
  // must report that more data remains.
  std::vector<uint8_t> bitmap(kVolumeBitmapHeaderSize + 8), start(8, 0);
  EXPECT_FALSE(DeviceIoControl(copy, FSCTL_GET_VOLUME_BITMAP, start, bitmap, &n));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);  // the copy's own NTFS, through TSK
  copy.Close();

  int32_t deleted = 0;
  VSS_ID nondeleted{};
  EXPECT_EQ(c->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, false, &deleted, &nondeleted), S_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(ListShadowCopies().empty());
  EXPECT_FALSE(CreateFile(prop.m_pwszSnapshotDeviceObject, GENERIC_READ, 3, OPEN_EXISTING, 0));
  // The set object is still alive, but the copy's id is gone from it, so a repeated deletion finds
  // nothing.
  EXPECT_EQ(c->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, false, &deleted, &nondeleted),
            VSS_E_OBJECT_NOT_FOUND);
  c->Release();

  // Releasing a set deletes its copies; numbers go on rising.
  c = MakeSet(&id);
  ASSERT_EQ(ListShadowCopies().size(), 1u);
  EXPECT_EQ(ListShadowCopies()[0].number, 2u);
  EXPECT_EQ(ListShadowCopies()[0].kind, "copy");
  c->Release();
  EXPECT_TRUE(ListShadowCopies().empty());
}

// A child that makes a set of drive E and ends without releasing it, as a
// killed backup run does.
TEST(VssChild, DISABLED_LeaveASet) {
  // Uses TEST and not the fixture, because a fixture would build a host of its own; the child has
  // to work on the parent's drive E.
  IVssBackupComponents* c = nullptr;
  IVssAsync* a = nullptr;
  VSS_ID set{}, id{};
  if (CreateVssBackupComponents(&c) != S_OK || c->InitializeForBackup(nullptr) != S_OK ||
      c->StartSnapshotSet(&set) != S_OK || c->AddToSnapshotSet(u"E:\\", GUID_NULL, &id) != S_OK ||
      c->DoSnapshotSet(&a) != S_OK) {
    // The chain stops at the first call that fails, and the parent sees that as exit code 1.
    std::_Exit(1);
  }
  // _Exit runs no destructors or exit handlers, so nothing gives the set back and its record
  // outlives the process.
  std::_Exit(0);
}

TEST_F(VssTest, ACopyWhoseProcessEndedGoesWithTheNextSet) {
  const auto programs = ToLinuxPath(GetProgramFolder());
  ASSERT_TRUE(programs.has_value());
  std::filesystem::create_directories(*programs);
  // The link lets the host start this same test binary by name. /proc/self/exe is resolved first,
  // as a link to that path itself would mean whichever process opens it.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                  *programs + "/vss_helper");
  Process child;
  ASSERT_TRUE(CreateProcess(
      u"vss_helper --gtest_also_run_disabled_tests --gtest_filter=VssChild.DISABLED_LeaveASet",
      CREATE_NO_WINDOW, &child));
  // The limit of 60 seconds turns a hung child into a failure.
  ASSERT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
  uint32_t code = 1;
  ASSERT_TRUE(GetExitCodeProcess(child, &code));
  ASSERT_EQ(code, 0u);
  const std::vector<ShadowCopyRecord> left = ListShadowCopies();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].owner.pid, child.pid());
  // Checked now so that its absence after the next set proves that set removed it.
  ASSERT_TRUE(std::filesystem::exists(left[0].source));

  // The next set takes its own copy only after the orphan went; a copy
  // whose process lives (this one's) stays.
  VSS_ID id{};
  IVssBackupComponents* c = MakeSet(&id);
  const std::vector<ShadowCopyRecord> now = ListShadowCopies();
  // One record, not two: the orphan had number 1, and the new copy has 2 because a freed number is
  // not given out again.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].number, 2u);
  EXPECT_FALSE(std::filesystem::exists(left[0].source));
  EXPECT_EQ(DeleteShadowCopiesOfEndedOwners(), 0u);
  EXPECT_EQ(ListShadowCopies().size(), 1u);
  c->Release();
}

TEST(VssNamesTest, ShadowCopyDeviceNames) {
  // Zero stands for "not a shadow copy". Case is ignored and a path may follow the number, but
  // other trailing characters spoil the name: "Copy4x" gives 0, not 4.
  const std::pair<std::u16string_view, uint32_t> cases[] = {
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12", 12},
      {u"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy3\\pagefile.sys", 3},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy0", 0},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4x", 0},
      {u"\\\\.\\C:", 0},
  };
  for (const auto& [path, n] : cases) {
    SCOPED_TRACE(ToUtf8(path));
    EXPECT_EQ(ShadowCopyNumberOf(path), n);
  }
}

}  // namespace
}  // namespace platform
