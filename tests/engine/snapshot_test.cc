// The snapshot set of a run: the requester sequence, its retries and pauses,
// the shadow-copy number rules, the placeholders and closing the set, driven
// through the host's provider with its faults. Volumes here are NTFS image
// files the filter does not serve, so their snapshots are sparse copies.
#include "engine/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "engine/exports.h"
#include "engine/log.h"
#include "engine/shared_state.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "platform/vss_internal.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"

namespace qvn {
namespace {

using platform::FaultCall;
using platform::ScopedFault;
using qvn::test::EngineHost;

// Ends the names of the numbered files in System Volume Information: copy 1 is stored in "1"
// followed by this.
constexpr const char16_t* kGuid = u"{3808876B-C176-4e48-B7AE-04046E6CC752}";

// Runs the requester against two small NTFS volumes, E: and F:. A test fills records_ through
// Records, passes them to CreateSnapShot and then looks at four traces: the records, the journal
// of provider calls, the log lines and the commands run.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM and the journal belong to the process and outlive a test, so both are reset before
    // anything else is set up.
    platform::ResetComForTest();
    platform::internal::ClearVssJournal();
    // With the fake clock the pauses between attempts take no real time and can be measured
    // through slept_ms.
    platform::SetClockForTest(&clock_);
    host_.InstallPrograms();
    for (char16_t letter : {u'E', u'F'}) {
      test::NtfsVolumeOptions options;
      options.size = 16 << 20;
      options.folder = host_.root() + "/drives/" + platform::ToUtf8(std::u16string(1, letter));
      std::filesystem::create_directories(options.folder);
      raw_[letter - u'E'] = test::AddNtfsVolume(host_, letter, options);
    }
    // Shadow copy numbers are judged against this counter, so it starts at 0 and a test raises it
    // itself where that matters.
    Shared()->MaxShadowCopyNumber.store(0);
  }
  void TearDown() override {
    for (VolumeBackupInfo& v : records_) {
      v.VolumeHandle.Close();
      v.SnapshotHandle.Close();
    }
    // clock_ is a member and goes away with the fixture, so the platform must not keep pointing at
    // it.
    platform::SetClockForTest(nullptr);
  }

  // Records for "E", "F" and a left-out volume in between, as a run builds them.
  VolumeBackupInfo* Records(std::u16string_view list = u"E.F") {
    // The old vector is replaced, so pointers from an earlier call of Records no longer hold.
    records_ = std::vector<VolumeBackupInfo>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // A dot leaves ImageName empty, which is how a left-out volume looks. With "E.F" the volumes
      // are therefore v[0] and v[2].
      if (list[i] == u'.') continue;
      const std::u16string root = std::u16string(1, list[i]) + u":\\";
      std::copy(root.begin(), root.end(), records_[i].ImageName.begin());
    }
    return records_.data();
  }
  uint32_t Count() const { return static_cast<uint32_t>(records_.size()); }

  // Compares the end of a line with level and message joined by a colon, so whatever stands before
  // them is ignored. Lines from earlier calls on the same host match too.
  bool Logged(std::u16string_view level, std::u16string_view message) {
    const std::u16string want = std::u16string(level) + u": " + std::u16string(message);
    for (const std::u16string& line : host_.LogLines()) {
      if (line.size() >= want.size() &&
          line.compare(line.size() - want.size(), want.size(), want) == 0) {
        return true;
      }
    }
    return false;
  }
  std::string Commands() { return test::ReadFileBytes(host_.root() + "/commands.log"); }
  std::vector<std::string> SviNames(char16_t letter) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string folder = host_.root() + "/drives/" +
                               platform::ToUtf8(std::u16string(1, letter)) +
                               "/System Volume Information";
    // With the error code, a folder that does not exist gives no names instead of an exception.
    // The names are sorted afterwards because the directory order is not fixed.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::u16string Path(const VolumeBackupInfo& v) {
    return std::u16string(v.SnapshotDevicePath.data());
  }
  static std::u16string Name(const VolumeBackupInfo& v) {
    return std::u16string(v.ImageName.data());
  }

  EngineHost host_;
  platform::FakeClock clock_{1700000000};
  std::string raw_[2];
  std::vector<VolumeBackupInfo> records_;
};

// Follows one set from start to close. The record order gives the numbers: E: gets copy 1 and F:
// copy 2, while the empty record between them takes none.
TEST_F(SnapshotTest, TakesTheSetReadsTheCopiesAndClosesIt) {
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  VolumeBackupInfo* v = Records();
  platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(writers, 2u);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(Path(v[0]), u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  EXPECT_EQ(Path(v[2]), u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2");
  EXPECT_TRUE(v[0].VolumeHandle && v[0].SnapshotHandle && v[2].VolumeHandle && v[2].SnapshotHandle);
  EXPECT_FALSE(v[1].VolumeHandle || v[1].SnapshotHandle);
  EXPECT_EQ(Name(v[0]), u"E:\\");
  EXPECT_EQ(Name(v[1]), u"");
  EXPECT_EQ(Shared()->MaxShadowCopyNumber.load(), 2u);
  // Of the 100 placeholders only the storage file of each volume's copy stays.
  EXPECT_EQ(SviNames(u'E'), std::vector<std::string>{"1" + platform::ToUtf8(kGuid)});
  EXPECT_EQ(SviNames(u'F'), std::vector<std::string>{"2" + platform::ToUtf8(kGuid)});
  EXPECT_NE(
      platform::GetFileAttributes(std::u16string(u"E:\\System Volume Information\\1") + kGuid) &
          platform::FILE_ATTRIBUTE_SYSTEM,
      0u);
  EXPECT_TRUE(Commands().empty());

  // The snapshot device reads the volume as it was; later writes to the live
  // volume do not reach it. Its NTFS data comes from the copy.
  std::vector<uint8_t> before(4096), after(4096);
  uint32_t n = 0;
  ASSERT_TRUE(platform::ReadFile(v[0].SnapshotHandle, before, &n));
  {
    // The write goes to the raw volume at offset 0, so it replaces the first 4096 bytes of E:,
    // boot sector included.
    platform::File live = platform::CreateFile(
        u"\\\\.\\E:", platform::GENERIC_READ | platform::GENERIC_WRITE,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(live);
    std::vector<uint8_t> junk(4096, 0xAB);
    ASSERT_TRUE(platform::WriteFile(live, junk, &n));
  }
  // The first read moved the file pointer on, so it is set back to read the same 4096 bytes again.
  ASSERT_TRUE(platform::SetFilePointerEx(v[0].SnapshotHandle, 0, nullptr, platform::FILE_BEGIN));
  ASSERT_TRUE(platform::ReadFile(v[0].SnapshotHandle, after, &n));
  EXPECT_EQ(before, after);
  // An NTFS boot sector carries this name from byte 3 on, so the two equal reads are also shown to
  // hold real volume data.
  EXPECT_EQ(std::string(after.begin() + 3, after.begin() + 7), "NTFS");
  std::vector<uint8_t> data(platform::kNtfsVolumeDataSize);
  EXPECT_TRUE(platform::DeviceIoControl(v[0].SnapshotHandle, platform::FSCTL_GET_NTFS_VOLUME_DATA,
                                        {}, data, &n));

  const std::vector<std::string> journal = platform::internal::VssJournal();
  const std::vector<std::string> head(journal.begin(), journal.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"CreateVssBackupComponents", "InitializeForBackup",
                                            "SetBackupState 1 1 5 0", "GatherWriterMetadata"}));

  platform::internal::ClearVssJournal();
  // With 1 as the last argument the components are reported as backed up, before BackupComplete,
  // and the object is released last. After the call neither shadow copies nor storage files are
  // left.
  CloseSnapShot(set, metadata, writers, 1);
  const std::vector<std::string> closing = platform::internal::VssJournal();
  EXPECT_EQ(closing, (std::vector<std::string>{"SetBackupSucceeded \\System Files 1",
                                               "SetBackupSucceeded \\Registry 1", "BackupComplete",
                                               "Release"}));
  EXPECT_TRUE(platform::ListShadowCopies().empty());
  EXPECT_TRUE(SviNames(u'E').empty());
  v[0].VolumeHandle.Close();
  v[0].SnapshotHandle.Close();
  v[2].VolumeHandle.Close();
  v[2].SnapshotHandle.Close();

  // A second set in the same process: security is already initialised
  // (RPC_E_TOO_LATE), which is no failure; numbers keep rising.
  v = Records(u"E");
  set = CreateSnapShot(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(Path(v[0]), u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3");
  platform::internal::ClearVssJournal();
  // The last argument was 2 this time, not 1, so the components must be reported with 0.
  CloseSnapShot(set, metadata, writers, 2);
  for (const std::string& line : platform::internal::VssJournal()) {
    if (line.rfind("SetBackupSucceeded", 0) == 0) {
      EXPECT_EQ(line.back(), '0') << line;
    }
  }
}

TEST_F(SnapshotTest, TheXpFormFollowsTheHostsVersion) {
  ASSERT_TRUE(platform::SetMachineFact("WindowsVersion", u"5.1.2600"));
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  VolumeBackupInfo* v = Records(u"E");
  platform::IVssBackupComponentsXP* set = CreateSnapShotXP(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  const std::vector<std::string> journal = platform::internal::VssJournal();
  // The third number is 1 here, where the later form passes 5.
  EXPECT_NE(std::find(journal.begin(), journal.end(), "SetBackupState 1 1 1 0"), journal.end());
  CloseSnapShotXP(set, metadata, writers, 1);
  v[0].VolumeHandle.Close();
  v[0].SnapshotHandle.Close();

  // The later form on that host has no object to work with.
  v = Records(u"E");
  // Both out parameters were filled by the set above and must be cleared on failure.
  EXPECT_EQ(CreateSnapShot(v, Count(), &writers, &metadata), nullptr);
  EXPECT_TRUE(Logged(u"Error", u"CREEATSNAPSHOT:CreateVssBackupComponents failed."));
  EXPECT_EQ(writers, 0u);
  EXPECT_EQ(metadata, nullptr);
}

// A step that fails in every attempt: its line, three service restarts with
// their pauses, nothing left behind.
TEST_F(SnapshotTest, AStepFailingThreeTimesRestartsTheServiceAndGivesUp) {
  // times is how often the fault strikes, -1 meaning no limit. A step made once per attempt needs
  // 3 to fail all three attempts, one tried three times in each needs 9. slept_ms is 10 s for each
  // of the three restarts, 30000 in all; StartSnapshotSet adds 10 s after each of its nine calls,
  // 90000 more, which makes 120000.
  struct Case {
    const char16_t* call;
    int times;
    const char16_t* line;
    uint64_t slept_ms;
  };
  const Case cases[] = {
      {u"CreateVssBackupComponents", 3, u"CREEATSNAPSHOT:CreateVssBackupComponents failed.", 30000},
      {u"InitializeForBackup", 3, u"CREEATSNAPSHOT:InitializeForBackup failed.", 30000},
      {u"SetBackupState", 3, u"CREEATSNAPSHOT:SetBackupState failed.", 30000},
      {u"GatherWriterMetadata", 3, u"CREEATSNAPSHOT:GatherWriterMetadata failed.", 30000},
      {u"Wait:GatherWriterMetadata", 9, u"CREEATSNAPSHOT:GatherWriterMetadata2 failed.", 30000},
      {u"GetWriterMetadataCount", 3, u"CREEATSNAPSHOT:GetWriterMetadataCount failed.", 30000},
      // Three calls with a pause after each, per attempt.
      {u"StartSnapshotSet", 9, u"CREEATSNAPSHOT:StartSnapshotSet failed.", 120000},
      {u"AddToSnapshotSet*", -1, u"CREEATSNAPSHOT:AddToSnapshotSet failed.", 30000},
      {u"PrepareForBackup", 3, u"CREEATSNAPSHOT:PrepareForBackup failed.", 30000},
      {u"Wait:PrepareForBackup", 9, u"CREEATSNAPSHOT:PrepareForBackup2 failed.", 30000},
      {u"DoSnapshotSet", 3, u"CREEATSNAPSHOT:DoSnapshotSet failed.", 30000},
      {u"Wait:DoSnapshotSet", 9, u"CREEATSNAPSHOT:DoSnapshotSet2 failed.", 30000},
      {u"GetSnapshotProperties*", -1, u"CREEATSNAPSHOT:GetSnapshotProperties failed.", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.call));
    // The cases share one host, so the command log is emptied and the clock's total noted, to see
    // only what this case adds.
    test::WriteFileBytes(host_.root() + "/commands.log", "");
    const uint64_t slept = clock_.slept_ms();
    ScopedFault fault(FaultCall::kSnapshot, c.call, static_cast<uint32_t>(platform::E_FAIL),
                      c.times);
    // Not 0, so that the check below proves the count was cleared.
    uint32_t writers = 7;
    platform::IVssExamineWriterMetadata** metadata = nullptr;
    VolumeBackupInfo* v = Records();
    EXPECT_EQ(CreateSnapShot(v, Count(), &writers, &metadata), nullptr);
    EXPECT_TRUE(Logged(u"Error", c.line));
    EXPECT_EQ(writers, 0u);
    EXPECT_EQ(metadata, nullptr);
    // A restart follows the last attempt as well, hence three pairs for three attempts.
    EXPECT_EQ(
        Commands(),
        "net stop vss\nnet start vss\nnet stop vss\nnet start vss\nnet stop vss\nnet start vss\n");
    EXPECT_EQ(clock_.slept_ms() - slept, c.slept_ms);
    EXPECT_FALSE(v[0].VolumeHandle || v[0].SnapshotHandle || v[2].SnapshotHandle);
    // In the GetSnapshotProperties case the set had already been made, so it has to be deleted
    // again along with the placeholder files.
    EXPECT_TRUE(platform::ListShadowCopies().empty());
    EXPECT_TRUE(SviNames(u'E').empty());
    EXPECT_TRUE(SviNames(u'F').empty());
  }
}

TEST_F(SnapshotTest, AFailedAttemptIsFollowedByOneThatSucceeds) {
  // The fault strikes once, so the first attempt fails and the second goes through, at the price
  // of one restart and one pause of 10 s.
  ScopedFault fault(FaultCall::kSnapshot, u"DoSnapshotSet", static_cast<uint32_t>(platform::E_FAIL),
                    1);
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  VolumeBackupInfo* v = Records();
  platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(Logged(u"Error", u"CREEATSNAPSHOT:DoSnapshotSet failed."));
  EXPECT_EQ(Commands(), "net stop vss\nnet start vss\n");
  EXPECT_EQ(clock_.slept_ms(), 10000u);
  EXPECT_TRUE(v[0].SnapshotHandle && v[2].SnapshotHandle);
  CloseSnapShot(set, metadata, writers, 1);
}

// The shadow-copy number test against the counter read at the attempt's start.
TEST_F(SnapshotTest, NumbersOutsideTheAttemptsRangeAreRetriedWithoutARestart) {
  // The accepted range is 100 numbers from the counter on, so for max 7 it is 7 to 106. Copy 107
  // is thrown away, the counter becomes 107, and the next copy, 108, lies in 107 to 206. In the
  // last case copies 1, 2 and 3 all lie below 50; the third is kept because no attempt is left,
  // and the counter does not go down.
  struct Case {
    uint32_t max;
    uint32_t next;  // the host's next copy number
    uint32_t accepted_number;
    uint32_t max_after;
    bool retried;
  };
  const Case cases[] = {
      {7, 7, 7, 7, false},        // the counter's own number passes
      {7, 106, 106, 106, false},  // the last number of the range
      {7, 107, 108, 108, true},   // beyond it: the counter rises to 107, then 108 passes
      {50, 1, 3, 50, true},       // below the counter in every attempt: the third is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Shared()->MaxShadowCopyNumber.store(c.max);
    platform::internal::SetNextShadowCopyNumber(c.next);
    // Counted before the call, since the log still holds the lines of earlier cases.
    const size_t lines = host_.LogLines().size();
    uint32_t writers = 0;
    platform::IVssExamineWriterMetadata** metadata = nullptr;
    VolumeBackupInfo* v = Records(u"E");
    platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(ShadowCopyNumber(Path(v[0])), c.accepted_number);
    EXPECT_EQ(Shared()->MaxShadowCopyNumber.load(), c.max_after);
    EXPECT_EQ(host_.LogLines().size() > lines, c.retried);
    if (c.retried) {
      EXPECT_TRUE(Logged(u"Info", u"CREEATSNAPSHOT:not catch vss files, retry."));
    }
    // Rejected sets are gone; the accepted one is the only copy.
    ASSERT_EQ(platform::ListShadowCopies().size(), 1u);
    EXPECT_EQ(platform::ListShadowCopies()[0].number, c.accepted_number);
    CloseSnapShot(set, metadata, writers, 1);
    v[0].VolumeHandle.Close();
    v[0].SnapshotHandle.Close();
  }
  // A number out of range is not treated as a failed step, so the service is not restarted.
  EXPECT_TRUE(Commands().empty());
}

TEST_F(SnapshotTest, TheWalkStopsAtTheFirstVolumeOutOfRange) {
  // E gets 200 (out of range), F 201: F's number is not read in that attempt.
  platform::internal::SetNextShadowCopyNumber(200);
  // Deleting the rejected set fails once. That costs a warning but does not stop the second
  // attempt.
  ScopedFault fault(FaultCall::kSnapshot, u"DeleteSnapshots",
                    static_cast<uint32_t>(platform::E_FAIL), 1);
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  VolumeBackupInfo* v = Records(u"EF");
  platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(Logged(u"Warning", u"CREEATSNAPSHOT:DeleteSnapshots failed."));
  // Second attempt: base 200, copies 202 and 203.
  EXPECT_EQ(ShadowCopyNumber(Path(v[0])), 202u);
  EXPECT_EQ(ShadowCopyNumber(Path(v[1])), 203u);
  // The first attempt used up 200 and 201. Both new numbers are in range, and the counter ends at
  // the higher one.
  EXPECT_EQ(Shared()->MaxShadowCopyNumber.load(), 203u);
  CloseSnapShot(set, metadata, writers, 1);
}

TEST_F(SnapshotTest, AVolumeWhoseSnapshotCannotBeOpenedIsLeftOut) {
  // Copy 2 belongs to F:. The fault has no limit, so opening it again does not help.
  ScopedFault fault(FaultCall::kCreateFile, u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2",
                    platform::ERROR_ACCESS_DENIED, -1);
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  VolumeBackupInfo* v = Records();
  platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(Name(v[0]), u"E:\\");
  EXPECT_TRUE(v[0].VolumeHandle && v[0].SnapshotHandle);
  // The record is cleared down to its name, which makes it look like a volume left out from the
  // start. The set goes on with E: alone.
  EXPECT_EQ(Name(v[2]), u"");
  EXPECT_EQ(Path(v[2]), u"");
  EXPECT_FALSE(v[2].VolumeHandle || v[2].SnapshotHandle);
  EXPECT_TRUE(Commands().empty());
  CloseSnapShot(set, metadata, writers, 1);
}

TEST_F(SnapshotTest, NoVolumeToTakeFailsEveryAttemptWithoutPlaceholders) {
  // Two left-out records, then no records at all. Either way no volume can be added, and that is
  // logged as a failed AddToSnapshotSet.
  for (std::u16string_view list : {u"..", u""}) {
    SCOPED_TRACE(platform::ToUtf8(list));
    uint32_t writers = 0;
    platform::IVssExamineWriterMetadata** metadata = nullptr;
    VolumeBackupInfo* v = Records(list);
    EXPECT_EQ(CreateSnapShot(v, Count(), &writers, &metadata), nullptr);
    EXPECT_TRUE(Logged(u"Error", u"CREEATSNAPSHOT:AddToSnapshotSet failed."));
    EXPECT_TRUE(SviNames(u'E').empty());
  }
}

TEST_F(SnapshotTest, ComFailuresEndBeforeAnyAttempt) {
  struct Case {
    const char16_t* call;
    const char16_t* line;
  };
  for (const Case& c :
       {Case{u"CoInitialize", u"CREEATSNAPSHOT:CoInitialize failed."},
        Case{u"CoInitializeSecurity", u"CREEATSNAPSHOT:CoInitializeSecurity failed."}}) {
    SCOPED_TRACE(platform::ToUtf8(c.call));
    platform::internal::ClearVssJournal();
    ScopedFault fault(FaultCall::kSnapshot, c.call, static_cast<uint32_t>(platform::E_FAIL), 1);
    uint32_t writers = 0;
    platform::IVssExamineWriterMetadata** metadata = nullptr;
    VolumeBackupInfo* v = Records();
    EXPECT_EQ(CreateSnapShot(v, Count(), &writers, &metadata), nullptr);
    EXPECT_TRUE(Logged(u"Error", c.line));
    // The empty journal shows that no components object was created, and the empty folder that no
    // placeholders were left.
    EXPECT_TRUE(platform::internal::VssJournal().empty());
    EXPECT_TRUE(SviNames(u'E').empty());
  }
}

TEST_F(SnapshotTest, FailedWritersAreReportedAndTheSetIsUsed) {
  // Replaces the host's own writers, so the count is 1 and not 2. A writer that fails must cost no
  // more than two warnings, one with the status of the whole step and one that names the writer;
  // the set is still returned.
  platform::VssWriterConfig writer;
  writer.name = u"SqlServerWriter";
  writer.state = platform::VSS_WS_FAILED_AT_FREEZE;
  writer.failure = platform::VSS_E_WRITERERROR_RETRYABLE;
  writer.components = {u"Databases\\master"};
  ASSERT_TRUE(platform::SetVssWriters({writer}));
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  VolumeBackupInfo* v = Records(u"E");
  platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(writers, 1u);
  EXPECT_TRUE(Logged(u"Warning", u"CREEATSNAPSHOT:DoSnapshotSet status 0x8004231F."));
  EXPECT_TRUE(
      Logged(u"Warning", u"CREEATSNAPSHOT:writer SqlServerWriter state 9, error 0x8004231F."));
  platform::internal::ClearVssJournal();
  CloseSnapShot(set, metadata, writers, 1);
  // The failed writer's component is reported with 1 all the same, because the result passed to
  // CloseSnapShot holds for the whole set.
  EXPECT_EQ(platform::internal::VssJournal()[0], "SetBackupSucceeded Databases\\master 1");
}

TEST_F(SnapshotTest, CloseWithoutMetadataStillCompletesAndReleases) {
  platform::IVssBackupComponents* components = nullptr;
  ASSERT_EQ(platform::CreateVssBackupComponents(&components), platform::S_OK);
  ASSERT_EQ(components->InitializeForBackup(nullptr), platform::S_OK);
  platform::internal::ClearVssJournal();
  // Without metadata the count of 5 must not be used to walk the array. Both closing calls are
  // still due.
  CloseSnapShot(components, nullptr, 5, 1);
  EXPECT_EQ(platform::internal::VssJournal(),
            (std::vector<std::string>{"BackupComplete", "Release"}));
}

// A valid token is kept and the thread impersonates it once the set is made; an empty one is
// dropped from BackupRun and the thread stays as it is. The snapshot is taken in both cases.
TEST_F(SnapshotTest, TheBackupAccountIsTakenOnAgainOrDropped) {
  struct Case {
    bool valid;
    bool kept;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.valid);
    BackupRun().LogonToken =
        c.valid ? std::make_shared<platform::Token>("root", 0, 0, std::vector<uint32_t>{})
                : std::make_shared<platform::Token>();
    uint32_t writers = 0;
    platform::IVssExamineWriterMetadata** metadata = nullptr;
    VolumeBackupInfo* v = Records(u"E");
    platform::IVssBackupComponents* set = CreateSnapShot(v, Count(), &writers, &metadata);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(BackupRun().LogonToken != nullptr, c.kept);
    EXPECT_EQ(platform::IsImpersonating(), c.kept);
    // Impersonation and the stored token outlast the call, so both are undone before the next
    // case.
    platform::RevertToSelf();
    BackupRun().LogonToken.reset();
    CloseSnapShot(set, metadata, writers, 1);
    v[0].VolumeHandle.Close();
    v[0].SnapshotHandle.Close();
  }
}

// The digits must follow the last lower-case y directly and end at the first other character:
// ay42b gives 42, while yx12 and y3y give 0. Since 0 also stands for no number, y0 cannot be told
// from a name without one.
TEST(ShadowCopyNumberTest, DigitsAfterTheLastLowerCaseY) {
  const std::pair<std::u16string_view, uint32_t> cases[] = {
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy17", 17},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy17\\x", 17},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopY17", 0},  // upper-case Y
      {u"y0", 0},
      {u"yx12", 0},
      {u"12{3808876B-C176-4e48-B7AE-04046E6CC752}", 0},  // a storage file's name
      {u"y3y", 0},
      {u"ay42b", 42},
  };
  for (const auto& [path, n] : cases) {
    SCOPED_TRACE(platform::ToUtf8(path));
    EXPECT_EQ(ShadowCopyNumber(path), n);
  }
}

TEST_F(SnapshotTest, CheckVssFilesKeepsItsRuleAndReturnsZero) {
  // Names with a 'y' and a number are the only ones that count, and only
  // with the system attribute on a fixed drive from C on.
  host_.AddFolderDrive(u'G', platform::DriveType::kRemovable);
  // Creates the folder first and ignores the result, since it may be there already, as for the
  // second file on E:. CREATE_NEW then makes sure that the file itself is new.
  auto make = [](const std::u16string& path, uint32_t attributes) {
    platform::CreateDirectory(path.substr(0, path.rfind(u'\\')));
    platform::File f =
        platform::CreateFile(path, platform::GENERIC_WRITE, 0, platform::CREATE_NEW, attributes);
    ASSERT_TRUE(f) << platform::ToUtf8(path);
  };
  // Three files that must not count, each for a different reason: the first has no y, the second
  // lacks the system attribute and the third, with the highest number after a y, is on a removable
  // drive.
  make(std::u16string(u"E:\\System Volume Information\\9") + kGuid,
       platform::FILE_ATTRIBUTE_SYSTEM);
  make(std::u16string(u"E:\\System Volume Information\\y12") + kGuid,
       platform::FILE_ATTRIBUTE_NORMAL);
  make(std::u16string(u"G:\\System Volume Information\\y30") + kGuid,
       platform::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(CheckVSSFiles(), 0);
  EXPECT_EQ(Shared()->MaxShadowCopyNumber.load(), 0u);
  // This file meets all the conditions, so the counter rises from 0 to 21, and the 30 on G: still
  // has no effect. The return value is 0 as before, so the counter is the only sign of a find.
  make(std::u16string(u"F:\\System Volume Information\\y21") + kGuid,
       platform::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(CheckVSSFiles(), 0);
  EXPECT_EQ(Shared()->MaxShadowCopyNumber.load(), 21u);
}

}  // namespace
}  // namespace qvn
