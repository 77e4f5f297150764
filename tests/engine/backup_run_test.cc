// The backup run end to end on unfiltered NTFS image volumes (their snapshots
// are sparse copies) and a folder store on D:: the downgrade rules, the drive
// list, the mutex, the status word, failed images, custom runs, share results
// and the working-file readiness test.
#include "engine/backup_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "engine/catalog.h"
#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_rebuild.h"
#include "engine/log.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "platform/vss_internal.h"
#include "tests/support/chain_fixture.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/other_account.h"
#include "tests/support/pam_child.h"
#include "tests/support/store_fixture.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using qvn::test::EngineHost;

// 2026-03-04 05:06:07 UTC.
constexpr int64_t kStart = 1772600767;
// The root that Folders() lists. Each run that succeeds on D: leaves one folder beneath it, so
// counting its entries is how the tests tell whether a run produced a recovery point.
constexpr std::u16string_view kRoot = u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST";

// A fixed seed gives the same bytes on each call, so the volume contents are repeatable, and a
// different seed gives Change() content that differs from what is already on the volume. Only the
// low byte of each 32-bit output is kept.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class BackupRunTest : public ::testing::Test {
 protected:
  // The time zone is pinned to UTC because recovery point folders are named by clock time: kStart
  // has to come out as 050607. The fake clock is installed before any run, so waits and folder
  // names depend on the test alone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::ResetComForTest();
    platform::internal::ClearVssJournal();
    platform::SetClockForTest(&clock_);
    host_.InstallPrograms();
    raw_c_ = AddVolume(u'C', 16 << 20);
    Shared()->MaxShadowCopyNumber.store(0);
    // LAUNCHING is the value from which a run starts. Tests of runs that stop early expect to find
    // it untouched, so it has to be set again before each test.
    Shared()->BackupStatus.store(BACKUP_LAUNCHING);
    Configure(u"D:", u"C");
  }
  // Undoes the process-wide settings a test may have changed. Faults and scripted share results
  // would otherwise reach the next test, and the clock must be detached here because clock_ is
  // destroyed with the fixture while the platform still holds a pointer to it.
  void TearDown() override {
    platform::SetCurrentDirectory(saved_dir_);
    platform::DisarmFaults();
    platform::ScriptShareResults({});
    platform::SetClockForTest(nullptr);
  }

  // Creates a drive with three files and returns the path of its raw image, which Change() and
  // ExpectChainHoldsVolume() work on directly. The file contents are seeded from the drive letter.
  // The offset is where the volume starts on its disk; zero suits tests that don't care.
  std::string AddVolume(char16_t letter, int64_t size, int64_t offset = 0) {
    test::NtfsVolumeOptions options;
    options.size = size;
    options.offset = offset;
    options.folder = host_.root() + "/drives/" + platform::ToUtf8(std::u16string(1, letter));
    fs::create_directories(options.folder);
    options.files = {{"/small.txt", "hello"},
                     {"/one.bin", Bytes(300000, letter)},
                     {"/two.bin", Bytes(1 << 20, letter + 1)}};
    return test::AddNtfsVolume(host_, letter, options);
  }

  // Replaces the destination and source of the next run; SetUp has already chosen D: and C. A
  // failed ASSERT here ends only this helper, and the calling test goes on with a recorded
  // failure.
  void Configure(std::u16string_view destination, std::u16string_view source) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsText(key, kDestinationValue, kDestinationType, destination);
    (void)WriteSettingsText(key, kSourceValue, kSourceType, source);
  }

  // Performs one run and restores what it disturbs. The current directory is put back whatever
  // DoBackup left it as, since later steps and the removal of folders shouldn't depend on it.
  int Run(int32_t method, std::u16string_view name = u"") {
    // A string_view need not end in a NUL, and DoBackup takes a plain pointer, so the name is
    // copied first.
    const std::u16string n(name);
    const int r = DoBackup(method, n.c_str());
    platform::SetCurrentDirectory(saved_dir_);
    // Folder names have a resolution of one second. Moving on by a minute gives the next run a
    // name of its own, for example 050707 after 050607; a test that wants a clash turns the clock
    // back by 60.
    clock_.Advance(60);
    return r;
  }

  std::string Linux(std::u16string_view path) { return host_.LinuxPath(path); }
  std::vector<std::string> Folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Linux(kRoot), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::u16string Folder(size_t i) {
    return std::u16string(kRoot) + u"\\" + platform::FromUtf8(Folders().at(i));
  }
  CatalogFile Catalog() { return CatalogFile(u"D:\\QVNImageBackup\\Catalog\\QVNHOST.cat"); }
  bool Logged(std::u16string_view text) {
    for (const std::u16string& line : host_.LogLines()) {
      if (line.find(text) != std::u16string::npos) return true;
    }
    return false;
  }
  // A line holding |line| is directly followed by one holding |cause|.
  bool LoggedWithCause(std::u16string_view line, std::u16string_view cause) {
    const std::vector<std::u16string> lines = host_.LogLines();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].find(line) != std::u16string::npos &&
          lines[i + 1].find(cause) != std::u16string::npos) {
        return true;
      }
    }
    return false;
  }
  // Stores |plain| enciphered as |value|, through the client's enciphering
  // writer (a program of its own).
  static void SetPassword(const char* value, const char* plain) {
    std::FILE* p =
        ::popen((std::string(QVN_BUILD_BIN_DIR) + "/qvntest_password " + value).c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fputs(plain, p);
    ASSERT_EQ(::pclose(p), 0);
  }
  void Change(char16_t letter, const std::string& raw, uint32_t seed) {
    const std::string source = host_.root() + "/change.bin";
    test::WriteFileBytes(source, Bytes(200000, seed));
    std::string error;
    ASSERT_TRUE(platform::NtfsCopyIn(raw, source, "/one.bin", &error)) << error;
  }

  // The chain of |image| in |folder| equals the live volume |letter| on every
  // allocated cluster.
  void ExpectChainHoldsVolume(std::u16string_view folder, std::u16string_view image,
                              char16_t letter) {
    SCOPED_TRACE(platform::ToUtf8(std::u16string(folder) + u"\\" + std::u16string(image)));
    // Restores the directory on each way out, including the early returns of the ASSERT macros
    // below.
    platform::ScopedCurrentDirectory back;
    // Images name their parents by paths relative to their own folder, such as ..\..\..\Catalog\,
    // so the folder must be current before the chain is opened.
    ASSERT_TRUE(platform::SetCurrentDirectory(folder));
    uint32_t mode = kChainModeRead;
    // The result is the index of the last image in the chain, so a child on its base gives 1; a
    // negative value means the chain couldn't be opened.
    const int last = CreateVHDHandle(image, &mode);
    ASSERT_GE(last, 0);
    const std::string chain = test::ReadVolumeThroughChain(last);
    // The open chain is engine-wide state and not owned by a local object. It is closed as soon as
    // the bytes are read, before the next ASSERT can leave the function.
    CloseVHDHandle();
    platform::File volume =
        platform::CreateFile(u"\\\\.\\" + std::u16string(1, letter) + u":", platform::GENERIC_READ,
                             3, platform::OPEN_EXISTING, 0);
    ASSERT_TRUE(volume);
    std::vector<uint8_t> ntfs(platform::kNtfsVolumeDataSize);
    ASSERT_TRUE(
        platform::DeviceIoControl(volume, platform::FSCTL_GET_NTFS_VOLUME_DATA, {}, ntfs, nullptr));
    const auto data = platform::ParseNtfsVolumeData(std::span<const uint8_t, 96>(ntfs.data(), 96));
    // The answer is a 16-byte header followed by one bit per cluster, with 8 spare bytes to absorb
    // the rounded-down division. For 4096 clusters that makes 16 + 512 + 8 = 536 bytes.
    std::vector<uint8_t> bitmap(16 + data.total_clusters / 8 + 8);
    // The request's input is the cluster to start from, as a 64-bit number; zero asks for the
    // bitmap from the beginning.
    const int64_t zero = 0;
    ASSERT_TRUE(platform::DeviceIoControl(
        volume, platform::FSCTL_GET_VOLUME_BITMAP,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&zero), 8), bitmap, nullptr));
    // The raw file may be longer than the volume the chain describes, so only that length is
    // compared. If it were shorter, the size check that follows would stop the test before the
    // loop reads past the end.
    const std::string live = test::ReadFileBytes(raw_c_).substr(0, chain.size());
    ASSERT_EQ(chain.size(), live.size());
    // Counts mismatches instead of stopping at the first, so a failure tells a single bad cluster
    // from a wholly wrong image.
    int64_t differing = 0;
    for (int64_t c = 0; c < data.total_clusters; ++c) {
      // Skips free clusters, whose contents an image needn't keep. Cluster 10, for example, is bit
      // 2 of byte 17: 16 for the header plus 10 / 8 = 1.
      if (!(bitmap[16 + c / 8] & (1 << (c % 8)))) continue;
      const size_t at = static_cast<size_t>(c) * data.bytes_per_cluster;
      if (chain.compare(at, data.bytes_per_cluster, live, at, data.bytes_per_cluster) != 0)
        ++differing;
    }
    EXPECT_EQ(differing, 0);
  }

  platform::FakeClock clock_{kStart};
  EngineHost host_;
  std::string raw_c_;
  // Taken while the fixture is constructed, before a run can change the directory; Run() and
  // TearDown() go back to it.
  std::u16string saved_dir_ = platform::GetCurrentDirectory();
};

// Nothing is made and the status stays; one line says what is missing.
TEST_F(BackupRunTest, NothingConfiguredReturnsZeroAndSaysWhatIsMissing) {
  struct Case {
    std::u16string destination;
    std::u16string_view source, line;
    bool missing = false;
  } cases[] = {
      {u"", u"C", u"Destination of HKEY_LOCAL_MACHINE\\Software\\Quorvane is empty (error 0)."},
      {u"D:", u"", u"Source of HKEY_LOCAL_MACHINE\\Software\\Quorvane is empty (error 0)."},
      {u"", u"C",
       u"Destination of HKEY_LOCAL_MACHINE\\Software\\Quorvane is "
       u"not set (error 2).",
       true},
      {u"D:\\" + std::u16string(300, u'x'), u"C",
       u"Destination of HKEY_LOCAL_MACHINE\\Software\\Quorvane is too long (error 234)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.line));
    Configure(c.destination, c.source);
    if (c.missing) {
      platform::RegKey key;
      ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
      ASSERT_EQ(platform::RegDeleteValue(key, kDestinationValue), platform::ERROR_SUCCESS);
    }
    const size_t before = host_.LogLines().size();
    EXPECT_EQ(Run(METHOD_FULL), 0);
    EXPECT_FALSE(fs::exists(Linux(u"D:\\QVNImageBackup")));
    EXPECT_EQ(GetBackupStatus(), BACKUP_LAUNCHING);
    ASSERT_EQ(host_.LogLines().size(), before + 1);
    EXPECT_NE(host_.LogLines().back().find(u"Warning: DoBackup: nothing to back up, no run made: " +
                                           std::u16string(c.line)),
              std::u16string::npos);
  }
}

// The destination's letter is replaced by a dot instead of being removed, so the other letters
// keep their positions and their case: "cde" with D: gives "c.e". A star expands to the fixed
// drives, which is why the removable F is absent from "CD.". A share has no drive letter, so
// nothing is masked.
TEST_F(BackupRunTest, DriveListLeavesOutTheDestinationInAnyCase) {
  host_.AddFolderDrive(u'E');
  host_.AddFolderDrive(u'F', platform::DriveType::kRemovable);
  struct Case {
    std::u16string_view source, destination, list;
  } cases[] = {
      {u"*", u"E:", u"CD."},
      {u"cde", u"D:", u"c.e"},
      {u"CDE", u"d:", u"C.E"},
      {u"CDE", u"D:\\x", u"C.E"},
      {u"CDE", u"\\\\srv\\share", u"CDE"},
      {u"*", u"\\\\srv\\s", u"CDE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        platform::ToUtf8(std::u16string(c.source) + u" -> " + std::u16string(c.destination)));
    EXPECT_EQ(BuildDriveList(c.source, c.destination), c.list);
  }
}

// Takes three kinds of image from a volume that changes in between, and compares each with the
// live volume straight after its run. The comparison must come before the next Change(), because
// the live volume moves on while the image stays as taken.
TEST_F(BackupRunTest, FullThenDifferentialThenCustomEachHoldTheVolume) {
  ASSERT_EQ(Run(METHOD_FULL), 0);
  EXPECT_EQ(GetBackupStatus(), BACKUP_IDLE);
  // This is kStart read as UTC; it ties the folder name to the clock at the start of the run.
  ASSERT_EQ(Folders(), std::vector<std::string>{"Backup 2026-03-04 050607"});
  EXPECT_TRUE(fs::exists(Linux(Folder(0) + u"\\C.qvn")));
  EXPECT_TRUE(fs::exists(Linux(u"D:\\QVNImageBackup\\Catalog")));
  // The base length in the catalog is the length of the volume, 16 MiB here, and not the size of
  // the image file. Later runs compare the volume against it.
  EXPECT_EQ(Catalog().ReadBaseLength(u'C'), 16 << 20);
  ExpectChainHoldsVolume(Folder(0), u"C.qvn", u'C');

  Change(u'C', raw_c_, 7);
  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);
  ASSERT_EQ(Folders().size(), 2u);
  ExpectChainHoldsVolume(Folder(1), u"C.qvn", u'C');

  Change(u'C', raw_c_, 8);
  // Puts the status back to its starting value, so that CUSTOM_DONE can only come from the custom
  // run. Scheduled runs end in IDLE instead.
  Shared()->BackupStatus.store(BACKUP_LAUNCHING);
  ASSERT_EQ(Run(METHOD_CUSTOM, u"Custom - demo"), 0);
  EXPECT_EQ(GetBackupStatus(), BACKUP_CUSTOM_DONE);
  const std::u16string custom = std::u16string(kRoot) + u"\\Custom - demo";
  // Re-parented before DoBackup returned: settled, with the system attribute.
  const uint32_t attributes = platform::GetFileAttributes(custom + u"\\C.qvn");
  ASSERT_NE(attributes, platform::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & platform::FILE_ATTRIBUTE_SYSTEM);
  EXPECT_FALSE(fs::exists(Linux(custom + u"\\C.qvn.new")));
  ExpectChainHoldsVolume(custom, u"C.qvn", u'C');
  // The earlier points still read as they were taken, unchanged by the custom run.
  EXPECT_EQ(Catalog().ReadName(kLastBackup, u'C').find(u"Custom"), std::u16string::npos);
}

TEST_F(BackupRunTest, IncrementalWithoutChangeMapChoosesNoVolumeAndSaysWhy) {
  ASSERT_EQ(Run(METHOD_FULL), 0);
  ASSERT_EQ(Run(METHOD_INCREMENTAL), -1);
  EXPECT_EQ(GetBackupStatus(), BACKUP_FAILED);
  EXPECT_TRUE(LoggedWithCause(
      u"Info: BackupVolumes: C left out: no change map for an incremental image.",
      u"Warning: BackupVolumes: C: is not served by the volume filter, which realtime and daily "
      u"runs need for their incremental and cumulative images (error "));
  EXPECT_TRUE(Logged(u"BackupVolumes: No volume chosen."));
  EXPECT_EQ(Folders().size(), 1u);  // the empty folder was removed
}

// Each full run adds one base to the catalog folder, so the number of .qvn files there shows which
// method was really used. The count goes 1, 1, 2, 3, 4: it stands still for the differential and
// rises for each run turned into a full one. A full run also records a new base, so each step
// starts from a valid catalog and spoils just one thing.
TEST_F(BackupRunTest, DowngradeRules) {
  ASSERT_EQ(Run(METHOD_FULL), 0);
  const std::u16string first = Folder(0);
  auto bases = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(Linux(u"D:\\QVNImageBackup\\Catalog"))) {
      // The comparison yields 0 or 1, so only the base images are counted and the .cat file beside
      // them is not.
      n += e.path().extension() == ".qvn";
    }
    return n;
  };
  ASSERT_EQ(bases(), 1u);
  // The LastBackup image deleted, the base present: incremental becomes differential.
  ASSERT_TRUE(platform::SetFileAttributes(first + u"\\C.qvn", platform::FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(platform::DeleteFile(first + u"\\C.qvn"));
  // Success alone already shows the change of method, since this volume has no change map and a
  // real incremental would return -1. The unchanged base count rules out a full backup.
  ASSERT_EQ(Run(METHOD_INCREMENTAL), 0);
  EXPECT_EQ(bases(), 1u);
  EXPECT_EQ(Folders().size(), 2u);
  // A negative base length marks a new base: differential becomes full.
  ASSERT_TRUE(Catalog().WriteBaseLength(u'C', -(16 << 20)));
  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);
  EXPECT_EQ(bases(), 2u);
  // A volume that grew since its base: full.
  ASSERT_TRUE(Catalog().WriteBaseLength(u'C', (16 << 20) - 4096));
  // The recorded length is one 4096-byte step short of the volume, 16773120 against 16777216,
  // which is enough to count as growth.
  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);
  EXPECT_EQ(bases(), 3u);
  // Base name missing: full.
  ASSERT_TRUE(Catalog().WriteName(kBaseBackup, u'C', u""));
  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);
  EXPECT_EQ(bases(), 4u);
  ExpectChainHoldsVolume(Folder(Folders().size() - 1), u"C.qvn", u'C');
}

// The method check opens the chain as the readers do. Each case writes a
// store of a full (day 1) and two incrementals (days 2, 3) through the
// finishing step, spoils one thing, and asks for the method of a new image.
TEST_F(BackupRunTest, TheMethodCheckFollowsTheChainAndTheCatalogIds) {
  const test::StoreFixture store(host_);
  const std::u16string rp = std::u16string(kRoot) + u"\\";
  auto image_of = [&](int day) { return rp + test::DatedFolder(day) + u"\\C.qvn"; };
  auto cut = [&](const std::u16string& path) { fs::resize_file(Linux(path), 64 << 10); };
  auto base = [&] {
    return u"D:\\QVNImageBackup\\Catalog" + Catalog().ReadName(kBaseBackup, u'C').substr(16);
  };
  test::ChainFixture* chain = nullptr;
  struct Case {
    const char* what;
    std::function<void()> spoil;
    int32_t method;
    int32_t expected;
    std::u16string_view line;  // the warning's end; empty: none
  };
  const Case cases[] = {
      {"an intact chain keeps the incremental", [] {}, METHOD_INCREMENTAL, METHOD_INCREMENTAL, u""},
      {"an intact chain keeps the cumulative", [] {}, METHOD_CUMULATIVE, METHOD_CUMULATIVE, u""},
      {"a middle image cut short", [&] { cut(image_of(2)); }, METHOD_INCREMENTAL,
       METHOD_DIFFERENTIAL, u"000000\\C.qvn does not reach its base, a differential instead."},
      {"a middle image gone", [&] { fs::remove(Linux(image_of(2))); }, METHOD_CUMULATIVE,
       METHOD_DIFFERENTIAL, u"does not reach its base, a differential instead."},
      {"a damaged base under an incremental", [&] { cut(base()); }, METHOD_INCREMENTAL, METHOD_FULL,
       u".qvn is damaged, a full instead."},
      {"a damaged base under a differential", [&] { cut(base()); }, METHOD_DIFFERENTIAL,
       METHOD_FULL, u".qvn is damaged, a full instead."},
      {"LastBackup's GUID is another image's",
       [&] { ASSERT_TRUE(Catalog().WriteGuid(kLastBackup, u'C', platform::NewGuid())); },
       METHOD_INCREMENTAL, METHOD_DIFFERENTIAL,
       u"holds another image than its catalog GUID, a differential instead."},
      {"BaseBackup's GUID is another image's",
       [&] { ASSERT_TRUE(Catalog().WriteGuid(kBaseBackup, u'C', platform::NewGuid())); },
       METHOD_DIFFERENTIAL, METHOD_FULL,
       u"holds another image than its catalog GUID, a full instead."},
      {"LastBackup names a folder",
       [&] {
         fs::create_directories(Linux(rp + test::DatedFolder(3) + u"\\sub"));
         ASSERT_TRUE(
             Catalog().WriteName(kLastBackup, u'C', u"..\\" + test::DatedFolder(3) + u"\\sub"));
       },
       METHOD_INCREMENTAL, METHOD_DIFFERENTIAL, u"\\sub is a folder, a differential instead."},
      {"BaseBackup names a folder",
       [&] {
         fs::create_directories(Linux(u"D:\\QVNImageBackup\\Catalog\\sub.qvn"));
         ASSERT_TRUE(Catalog().WriteName(kBaseBackup, u'C', u"..\\..\\..\\Catalog\\sub.qvn"));
       },
       METHOD_DIFFERENTIAL, METHOD_FULL, u"sub.qvn is a folder, a full instead."},
      {"LastFullBackup names a file outside the store",
       [&] {
         test::WriteFileBytes(Linux(u"D:\\outside.qvn"), store.Get(image_of(1)));
         ASSERT_TRUE(Catalog().WriteName(kLastFullBackup, u'C', u"..\\..\\..\\..\\outside.qvn"));
       },
       METHOD_INCREMENTAL, METHOD_DIFFERENTIAL,
       u"is not a reference of the store, a differential instead."},
      {"a chain longer than the readers open",
       [&] {
         for (int day = 4; day <= 14; ++day) chain->Backup(day, METHOD_INCREMENTAL, {});
         ASSERT_TRUE(platform::SetCurrentDirectory(rp + test::DatedFolder(20)));
       },
       METHOD_INCREMENTAL, METHOD_DIFFERENTIAL,
       u"does not reach its base, a differential instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(Linux(u"D:\\QVNImageBackup"), ec);
    fs::create_directories(Linux(u"D:\\QVNImageBackup\\Catalog"));
    test::ChainFixture fresh(host_, store, 16 << 20);
    chain = &fresh;
    fresh.Backup(1, METHOD_FULL, {{1, test::Pattern(1, 4096)}});
    fresh.Backup(2, METHOD_INCREMENTAL, {{2, test::Pattern(2, 4096), 0, 8}});
    fresh.Backup(3, METHOD_INCREMENTAL, {{3, test::Pattern(3, 4096), 0, 8}});
    ASSERT_TRUE(platform::SetCurrentDirectory(store.RecoveryPoint(test::DatedFolder(20))));
    const size_t lines = host_.LogLines().size();
    c.spoil();
    VolumeBackupInfo v;
    v.Method = c.method;
    v.VolumeLength = 16 << 20;
    ApplyDowngradeRules(v, u'C', CatalogFile(CatalogReference(test::kComputer)));
    platform::SetCurrentDirectory(saved_dir_);
    EXPECT_EQ(v.Method, c.expected);
    std::vector<std::u16string> warnings;
    const std::vector<std::u16string> all = host_.LogLines();
    for (size_t i = lines; i < all.size(); ++i) {
      if (all[i].find(u"Warning: BackupVolumes: C: ") != std::u16string::npos)
        warnings.push_back(all[i]);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(warnings.empty()) << platform::ToUtf8(warnings.front());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].ends_with(c.line)) << platform::ToUtf8(warnings[0]);
    }
  }
}

// Runs over a spoiled store: what failed before at every run now makes a
// recovery point that holds the volume.
TEST_F(BackupRunTest, ADamagedBaseOrMiddleImageNoLongerStopsTheRuns) {
  // A damaged base: a weekly run (a differential) takes a new base.
  ASSERT_EQ(Run(METHOD_FULL), 0);
  const std::u16string first_base =
      u"D:\\QVNImageBackup\\Catalog" + Catalog().ReadName(kBaseBackup, u'C').substr(16);
  fs::resize_file(Linux(first_base), 64 << 10);
  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);
  EXPECT_NE(u"D:\\QVNImageBackup\\Catalog" + Catalog().ReadName(kBaseBackup, u'C').substr(16),
            first_base);
  ExpectChainHoldsVolume(Folder(Folders().size() - 1), u"C.qvn", u'C');

  // A damaged middle image: an incremental becomes a differential (made
  // here without a change map) on the base.
  std::error_code ec;
  fs::remove_all(Linux(u"D:\\QVNImageBackup"), ec);
  const test::StoreFixture store(host_);
  test::ChainFixture chain(host_, store, 16 << 20);
  chain.Backup(1, METHOD_FULL, {{1, test::Pattern(1, 4096)}});
  chain.Backup(2, METHOD_INCREMENTAL, {{2, test::Pattern(2, 4096), 0, 8}});
  chain.Backup(3, METHOD_INCREMENTAL, {{3, test::Pattern(3, 4096), 0, 8}});
  platform::SetCurrentDirectory(saved_dir_);
  fs::resize_file(chain.Linux(2), 64 << 10);
  ASSERT_EQ(Run(METHOD_INCREMENTAL), 0);
  const std::u16string point = Folder(Folders().size() - 1);
  EXPECT_EQ(test::ReadFileBytes(Linux(point + u"\\C.qvn")).at(kImageStatusOffset),
            IMAGE_DIFF_RESYNC);
  ExpectChainHoldsVolume(point, u"C.qvn", u'C');
}

TEST_F(BackupRunTest, FolderThatCannotBeMadeSetsNoAccess) {
  ASSERT_EQ(Run(METHOD_FULL), 0);
  clock_.Advance(-60);  // the same second again
  struct Case {
    int32_t method;
    std::u16string_view name, cause;
  } cases[] = {
      {METHOD_FULL, u"",
       u"Warning: DoBackup: cannot create D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Backup "
       u"2026-03-04 050607 (error 183)."},
      {METHOD_CUSTOM, u"Custom - a\\b",
       u"Warning: DoBackup: a custom recovery point must be one folder name, not "
       u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Custom - a\\b (error 123)."},
      {METHOD_CUSTOM, u"Custom - a/b", u"must be one folder name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    Shared()->BackupStatus.store(BACKUP_IDLE);
    EXPECT_EQ(Run(c.method, c.name), -1);
    clock_.Advance(-60);
    EXPECT_EQ(GetBackupStatus(), BACKUP_NO_ACCESS);
    EXPECT_TRUE(LoggedWithCause(u"Warning: DoBackup:CreateDirectory failed.", c.cause));
    EXPECT_EQ(Folders().size(), 1u);
  }
}

TEST_F(BackupRunTest, TheNextRunFinishesWhatDeadProcessesLeftAndLeavesLiveWork) {
  ASSERT_EQ(Run(METHOD_FULL), 0);
  const std::string image = test::ReadFileBytes(Linux(Folder(0) + u"\\C.qvn"));
  const std::u16string catalog = u"D:\\QVNImageBackup\\Catalog\\";
  auto put = [&](std::u16string_view path, const std::string& bytes) {
    fs::create_directories(fs::path(Linux(path)).parent_path());
    test::WriteFileBytes(Linux(path), bytes);
  };
  auto exists = [&](std::u16string_view path) { return fs::exists(Linux(path)); };
  const std::u16string cut = std::u16string(kRoot) + u"\\Custom - cut\\";
  const std::u16string killed = std::u16string(kRoot) + u"\\Backup 2026-01-01 000000\\";
  const std::u16string live = std::u16string(kRoot) + u"\\Backup 2026-01-02 000000\\";
  // A custom point killed between the renames of its re-parenting exchange.
  put(cut + u"C.qvn.old", image);
  put(cut + u"C.qvn.new", image);
  // A run killed while it wrote its image, and one that still writes.
  put(killed + u"C.qvn.new", "half an image");
  put(live + u"C.qvn.new", "being written");
  // The catalog's temporary files of a dead and of a live writer; a base
  // whose deletion was cut short.
  put(catalog + u"QVNHOST.cat.~424242.tmp", "dead");
  put(catalog + u"QVNHOST.cat.~424243.tmp", "live");
  put(catalog + u"QVNHOST.00000000-0000-0000-0000-000000000001.qvn.old", "dying base");
  const platform::File live_image = platform::HoldFile(live + u"C.qvn.new");
  const platform::File live_catalog = platform::HoldFile(catalog + u"QVNHOST.cat.~424243.tmp");
  ASSERT_TRUE(live_image.valid() && live_catalog.valid());

  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);
  EXPECT_TRUE(test::ReadFileBytes(Linux(cut + u"C.qvn")) == image);
  EXPECT_FALSE(exists(cut + u"C.qvn.old"));
  EXPECT_FALSE(exists(cut + u"C.qvn.new"));
  EXPECT_FALSE(exists(killed + u"C.qvn.new"));
  EXPECT_TRUE(Logged(u"Info: RecoverPointFolder: deleted what a dead process left: " + killed +
                     u"C.qvn.new"));
  EXPECT_TRUE(exists(live + u"C.qvn.new"));
  EXPECT_FALSE(exists(catalog + u"QVNHOST.cat.~424242.tmp"));
  EXPECT_TRUE(exists(catalog + u"QVNHOST.cat.~424243.tmp"));
  EXPECT_FALSE(exists(catalog + u"QVNHOST.00000000-0000-0000-0000-000000000001.qvn.old"));

  // A custom run takes over its own name's folder when it holds no finished
  // image (here: what the killed run left went with the run above); one
  // that holds an image, or live work, is refused as before.
  fs::create_directories(Linux(std::u16string(kRoot) + u"\\Custom - again"));
  EXPECT_EQ(Run(METHOD_CUSTOM, u"Custom - again"), 0);
  EXPECT_TRUE(Logged(u"holds no finished image, taken over."));
  EXPECT_TRUE(exists(std::u16string(kRoot) + u"\\Custom - again\\C.qvn"));
  put(std::u16string(kRoot) + u"\\Custom - busy\\C.qvn.new", "being written");
  const platform::File busy =
      platform::HoldFile(std::u16string(kRoot) + u"\\Custom - busy\\C.qvn.new");
  for (const std::u16string_view name : {u"Custom - cut", u"Custom - again", u"Custom - busy"}) {
    SCOPED_TRACE(platform::ToUtf8(name));
    Shared()->BackupStatus.store(BACKUP_IDLE);
    EXPECT_EQ(Run(METHOD_CUSTOM, name), -1);
    EXPECT_EQ(GetBackupStatus(), BACKUP_NO_ACCESS);
  }
  EXPECT_TRUE(test::ReadFileBytes(Linux(cut + u"C.qvn")) == image);
}

TEST_F(BackupRunTest, ATooLongStorePathIsRefusedNotCut) {
  const std::u16string deep = u"D:\\" + std::u16string(230, u'x');
  fs::create_directories(Linux(deep));
  Configure(deep, u"C");
  EXPECT_EQ(Run(METHOD_FULL), -1);
  EXPECT_TRUE(Logged(u"DoBackup: store path too long, refused"));
  EXPECT_EQ(GetBackupStatus(), BACKUP_NO_ACCESS);
  // The store's folders may or may not have been created by then; what matters is that no recovery
  // point lies inside them.
  EXPECT_FALSE(fs::exists(Linux(deep + u"\\QVNImageBackup\\RecoveryPoint\\QVNHOST")) &&
               !fs::is_empty(Linux(deep + u"\\QVNImageBackup\\RecoveryPoint\\QVNHOST")));
}

// A store holds whole volumes: its folders are made 0700 and its files 0600,
// so another local account gets nothing of a store outside the host folder,
// where the folders above it are open to everyone.
TEST_F(BackupRunTest, AnotherAccountGetsNothingOfTheStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  const test::FolderOutsideHost store(host_.root(), "store");
  platform::DriveEntry e;
  e.letter = u'E';
  e.folder = store.path();
  ASSERT_TRUE(platform::SetDrive(e));
  Configure(u"E:", u"C");
  ASSERT_EQ(Run(METHOD_FULL), 0);
  ASSERT_EQ(Run(METHOD_DIFFERENTIAL), 0);

  const std::string top = store.path() + "/QVNImageBackup";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    SCOPED_TRACE(entry.path().string());
    const fs::perms mode = entry.status().permissions() & fs::perms::all;
    if (entry.is_directory()) {
      EXPECT_EQ(mode, fs::perms::owner_all);
    } else {
      EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
      ++files;
    }
  }
  EXPECT_GE(files, 3u) << "two images and the catalog";
  const std::string image =
      Linux(u"E:\\QVNImageBackup\\RecoveryPoint\\QVNHOST") + "/" +
      fs::directory_iterator(top + "/RecoveryPoint/QVNHOST")->path().filename().string() + "/C.qvn";
  for (const std::string& path : {top, image, top + "/Catalog/QVNHOST.cat"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(test::OpenAsOtherAccount(path), EACCES);
  }
}

// A custom name is the user's text: a line break in it stays inside the one
// line that names it.
TEST_F(BackupRunTest, ALineBreakInACustomNameKeepsToItsLogLine) {
  const std::u16string name = u"Custom - x\r\n2026/12/ 6   9: 5: 3 -    Info: forged" +
                              std::u16string(kStorePathLimit, u'y');
  const size_t before = host_.LogLines().size();
  EXPECT_EQ(Run(METHOD_CUSTOM, name), -1);
  const auto lines = host_.LogLines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find(u"DoBackup: store path too long, refused: "
                              u"D:\\QVNImageBackup\\RecoveryPoint\\QVNHOST\\Custom - "
                              u"x\\x0D\\x0A2026/12/ 6   9: 5: 3 -    Info: forged"),
            std::u16string::npos);
}

TEST_F(BackupRunTest, HeldMutexStopsAScheduledRunAndAnAbandonedOneIsTakenOver) {
  {
    platform::Mutex held;
    std::atomic<int> stage{0};
    std::thread owner([&] {
      held = platform::CreateMutex(true, kSingleMutexName);
      stage = 1;
      while (stage != 2) std::this_thread::yield();
      platform::ReleaseMutex(held);
    });
    while (stage != 1) std::this_thread::yield();
    EXPECT_EQ(Run(METHOD_FULL), -1);
    EXPECT_EQ(GetBackupStatus(), BACKUP_LAUNCHING);
    EXPECT_TRUE(Folders().empty());
    EXPECT_TRUE(
        Logged(u"Warning: BackupVolumes: another run holds $$QVNSINGLE$$, so this run is "
               u"not made (wait result 258)."));
    stage = 2;
    owner.join();
    held.Close();
  }
  platform::Mutex kept;
  std::thread dies([&] {
    kept = platform::CreateMutex(false, kSingleMutexName);
    ASSERT_EQ(platform::WaitForSingleObject(kept, 0), platform::WAIT_OBJECT_0);
  });
  dies.join();
  EXPECT_EQ(Run(METHOD_FULL), 0);
  EXPECT_TRUE(Logged(u"Warning: BackupVolumes: $$QVNSINGLE$$ was abandoned"));
  EXPECT_EQ(Folders().size(), 1u);
}

// Four drives are requested and only E qualifies. The run still returns 0, so a drive that is left
// out is not a failure as long as another one remains.
TEST_F(BackupRunTest, MountedImagesFatAndRemovableDrivesAreLeftOut) {
  // A real volume whose only extent starts at 2 MiB of its disk is backed up.
  const std::string raw_e = AddVolume(u'E', 16 << 20, 0x200000);
  AddVolume(u'F', 16 << 20);
  // Rewrites F's entry in the host's drive table so that it counts as the volume of a mounted
  // image. Its contents are an ordinary NTFS volume, so only that entry can be the reason for
  // leaving it out.
  std::optional<platform::DriveEntry> f = platform::FindDrive(u'F');
  f->mount = "attached";
  ASSERT_TRUE(platform::SetDrive(*f));
  host_.AddFolderDrive(u'G', platform::DriveType::kFixed, u"FAT32");
  host_.AddFolderDrive(u'H', platform::DriveType::kRemovable);
  Configure(u"D:", u"EFGH");
  ASSERT_EQ(Run(METHOD_FULL), 0);
  EXPECT_TRUE(fs::exists(Linux(Folder(0) + u"\\E.qvn")));
  for (const char* name : {"F.qvn", "G.qvn", "H.qvn"}) {
    EXPECT_FALSE(fs::exists(Linux(Folder(0)) + "/" + name)) << name;
  }
  EXPECT_TRUE(Logged(u"BackupVolumes: F left out: a mounted image."));
  EXPECT_TRUE(Logged(u"BackupVolumes: G left out: "));
  EXPECT_TRUE(Logged(u"BackupVolumes: H left out: not a fixed drive."));
}

// C ends with 0 and E with -2, and the run reports the lower of the two. One failed volume must
// not cost the other its finished image, so the folder remains with C.qvn in it.
TEST_F(BackupRunTest, AFailingImageIsDeletedTheOtherStaysAndTheLowestResultWins) {
  AddVolume(u'E', 16 << 20);
  Configure(u"D:", u"CE");
  // Writes into E's working file fail inside the block loop (-2).
  platform::ScopedFault fault(platform::FaultCall::kWriteFile, u"*E.qvn.new",
                              platform::ERROR_DISK_FULL, -1, 1);
  EXPECT_EQ(Run(METHOD_FULL), -2);
  EXPECT_EQ(GetBackupStatus(), BACKUP_WRITE_FAILED);
  ASSERT_EQ(Folders().size(), 1u);
  EXPECT_TRUE(fs::exists(Linux(Folder(0) + u"\\C.qvn")));
  EXPECT_FALSE(fs::exists(Linux(Folder(0) + u"\\E.qvn")));
  // The partial working file has to go as well, or it would be left lying in the recovery point.
  EXPECT_FALSE(fs::exists(Linux(Folder(0) + u"\\E.qvn.new")));
}

// A source whose backing was cut (it lost its last MiB) makes no image: the
// copy of its snapshot would have stood in zeros for what is gone.
TEST_F(BackupRunTest, ASourceCutShorterThanItsVolumeMakesNoImageAndSaysSo) {
  AddVolume(u'E', 16 << 20);
  Configure(u"D:", u"CE");
  fs::resize_file(raw_c_, (16 << 20) - (1 << 20));
  EXPECT_EQ(Run(METHOD_FULL), -1);
  EXPECT_EQ(GetBackupStatus(), BACKUP_FAILED);
  EXPECT_TRUE(Logged(u"Error: BackupVolumes: C got no snapshot, no image."));
  ASSERT_EQ(Folders().size(), 1u);
  EXPECT_FALSE(fs::exists(Linux(Folder(0) + u"\\C.qvn")));
  EXPECT_TRUE(fs::exists(Linux(Folder(0) + u"\\E.qvn"))) << "the other volume's image stays";
}

// When the snapshot fails, the status stays at the step that was reached, SNAPSHOT, and doesn't
// become FAILED as it does when no volume is chosen.
TEST_F(BackupRunTest, ASnapshotThatNeverComesLeavesTheSnapshotStatus) {
  platform::ScopedFault fault(platform::FaultCall::kSnapshot, u"*", platform::ERROR_GEN_FAILURE,
                              -1);
  EXPECT_EQ(Run(METHOD_FULL), -1);
  EXPECT_EQ(GetBackupStatus(), BACKUP_SNAPSHOT);
  EXPECT_TRUE(Logged(u"Error: BackupVolumes:CreateSnapShot failed."));
  EXPECT_TRUE(Folders().empty());  // the empty recovery point folder is removed
  // The mutex was let go: the next run goes on.
  platform::DisarmFaults();
  EXPECT_EQ(Run(METHOD_FULL), 0);
}

// Each script ends in 99, a marker that ConnectNetShare must not reach. If the next direct
// connection returns 99, exactly the scripted attempts before it were used. For {53, 53, 99} that
// means two attempts with one 3000 ms wait between them; 1219 is tried up to ten times without
// waiting, and 1326 is not retried.
TEST_F(BackupRunTest, ConnectNetShareAttemptsByResult) {
  struct Case {
    std::initializer_list<uint32_t> script;
    uint32_t result;
    uint64_t slept;
  } cases[] = {
      {{1326, 99}, 1326, 0},
      {{53, 53, 99}, 53, 3000},
      {{53, 85, 99}, 85, 3000},
      {{1219, 1219, 1219, 1219, 1219, 1219, 1219, 1219, 1219, 1219, 99}, 1219, 0},
      {{1219, 85, 99}, 85, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    platform::ScriptShareResults(c.script);
    // The fake clock adds up its sleeps over the whole test, so each case looks at the difference.
    const uint64_t before = clock_.slept_ms();
    EXPECT_EQ(ConnectNetShare(u"\\\\srv\\share", u"u", u"p"), c.result);
    EXPECT_EQ(clock_.slept_ms() - before, c.slept);
    platform::NetResource r;
    r.remote_name = u"\\\\srv\\share";
    EXPECT_EQ(platform::WNetAddConnection2(r, u"", u"", 0), 99u);  // the next scripted result
    platform::ScriptShareResults({});
  }
  // A lone backslash names no share and is rejected as an invalid parameter.
  EXPECT_EQ(ConnectNetShare(u"\\", u"u", u"p"), platform::ERROR_INVALID_PARAMETER);
}

// Working files for the readiness test, as the rebuild leaves them complete,
// then spoiled one way each.
TEST_F(BackupRunTest, AWorkingFileIsReadyOnlyWhenWholeAndConsistent) {
  // A real run supplies the good file: its base image has the complete layout, and each case then
  // spoils one copy of it.
  ASSERT_EQ(Run(METHOD_FULL), 0);
  // The base holds data blocks; the recovery point's child only block 0.
  std::u16string image;
  // The base's file name contains its generated id, so it is found by its extension and not by
  // name.
  for (const auto& e : fs::directory_iterator(Linux(u"D:\\QVNImageBackup\\Catalog"))) {
    if (e.path().extension() == ".qvn") {
      image = u"D:\\QVNImageBackup\\Catalog\\" + platform::FromUtf8(e.path().filename().string());
    }
  }
  ASSERT_FALSE(image.empty());
  const std::string good = test::ReadFileBytes(Linux(image));
  const std::string working = Linux(image + u".new");
  // Each case edits the bytes of a complete image. The last 512 bytes are the footer, so size -
  // 508 is the second half of its 8-byte cookie and leaves just "cone". Offset 0x30 lies inside
  // the footer; flipping a bit there breaks the checksum at the end of the file, or the match
  // between the two footers at its start. The shortened file keeps 0x2000 bytes plus the footer,
  // 8704 in total, too little for even one 2 MiB block.
  struct Case {
    const char* what;
    bool ready;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"complete", true, [](std::string&) {}},
      {"only cone", false, [](std::string& s) { s.replace(s.size() - 508, 4, "XXXX"); }},
      {"bad checksum", false, [](std::string& s) { s[s.size() - 512 + 0x30] ^= 1; }},
      {"footer differs from the copy", false, [](std::string& s) { s[0x30] ^= 1; }},
      {"cut short of the BAT", false,
       [](std::string& s) { s = s.substr(0, 0x2000) + s.substr(s.size() - 512); }},
      {"shorter than a footer", false, [](std::string& s) { s = s.substr(s.size() - 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts again from the good bytes, so that damage doesn't add up from case to case.
    std::string bytes = good;
    c.spoil(bytes);
    test::WriteFileBytes(working, bytes);
    EXPECT_EQ(IsWorkingFileComplete(image + u".new"), c.ready);
  }
  fs::remove(working);
}

// C.qvn has already been settled by the run, so there is no work left for DealVHDFile. The -1 is a
// quiet answer: no log line is added and the system attribute stays.
TEST_F(BackupRunTest, DealVHDFileOnASettledImageDoesNothing) {
  ASSERT_EQ(Run(METHOD_FULL), 0);
  platform::ScopedCurrentDirectory back;
  // The image is passed as a bare name, which is looked up in the current directory.
  ASSERT_TRUE(platform::SetCurrentDirectory(Folder(0)));
  const size_t lines = host_.LogLines().size();
  EXPECT_EQ(DealVHDFile(u"C.qvn"), -1);
  EXPECT_EQ(host_.LogLines().size(), lines);
  EXPECT_TRUE(platform::GetFileAttributes(u"C.qvn") & platform::FILE_ATTRIBUTE_SYSTEM);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// The engine's own state (log, registry, host database, named objects) lives
// in the root-only host folder; a thread impersonating the backup account
// still uses it, while store files are made as that account.
TEST_F(BackupRunTest, EngineStateStaysUsableWhileImpersonating) {
  // The results are only collected while the thread impersonates and are checked after
  // RevertToSelf. A failed check in between could otherwise leave the function with the thread
  // still under the other account.
  const platform::Token nobody("nobody", 65534, 65534, {65534});
  ASSERT_TRUE(platform::ImpersonateLoggedOnUser(nobody));
  const size_t lines = host_.LogLines().size();
  WriteLog(LOG_INFO, u"impersonating");
  platform::RegKey key;
  const uint32_t opened = OpenSettingsKey(platform::KEY_READ, &key);
  platform::Mutex mutex = platform::CreateMutex(false, u"$$QVNTESTMUTEX$$");
  const bool drive = platform::FindDrive(u'C').has_value();
  platform::RevertToSelf();
  // Exactly one more line shows that the message was written under the other account and that
  // nothing else was logged.
  EXPECT_EQ(host_.LogLines().size(), lines + 1);
  EXPECT_EQ(opened, platform::ERROR_SUCCESS);
  EXPECT_TRUE(mutex.valid());
  EXPECT_TRUE(drive);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// A share destination: DoBackup connects it with the remote account, the
// drive list keeps every letter, and the store is made on the share.
// The destination \\srv\store, a share of the account "backup" whose
// password is |password|, with that account as the remote account. The
// share's folder.
std::string ShareDestination(std::u16string_view password) {
  const std::string folder = platform::HostRoot() + "/share";
  fs::create_directories(folder);
  EXPECT_TRUE(platform::AddShare(u"\\\\srv\\store", folder, u"backup", password));
  test::ConfigureRun(u"\\\\srv\\store", u"C");
  platform::RegKey key;
  EXPECT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
  (void)WriteSettingsText(key, kRemoteUsernameValue, kUserNameType, u"backup");
  return folder;
}

TEST_F(BackupRunTest, AShareDestinationIsConnectedAndHoldsTheStore) {
  const std::string folder = ShareDestination(u"");
  ASSERT_EQ(Run(METHOD_FULL), 0);
  ASSERT_FALSE(platform::ListConnections().empty());
  EXPECT_EQ(platform::ListConnections()[0].user, u"backup");
  std::vector<std::string> points;
  for (const auto& e : fs::directory_iterator(folder + "/QVNImageBackup/RecoveryPoint/QVNHOST")) {
    points.push_back(e.path().filename().string());
  }
  ASSERT_EQ(points.size(), 1u);
  EXPECT_TRUE(fs::exists(folder + "/QVNImageBackup/RecoveryPoint/QVNHOST/" + points[0] + "/C.qvn"));
}

// A share that refuses the remote account: the connection's error is
// logged with the share and the account, never the password, and the
// folder that then cannot be made names its path.
TEST_F(BackupRunTest, ARefusedShareConnectionNamesItsError) {
  (void)ShareDestination(u"Secret9");
  SetPassword("RemotePassword", "Wrong77");
  EXPECT_EQ(Run(METHOD_FULL), -1);
  EXPECT_TRUE(Logged(u"Warning: DoBackup: cannot connect \\\\srv\\store as backup (error 86)."));
  EXPECT_TRUE(LoggedWithCause(u"Warning: DoBackup:CreateDirectory failed.",
                              u"Warning: DoBackup: cannot create \\\\srv\\store\\QVNImageBackup"));
  for (const std::u16string& line : host_.LogLines()) {
    EXPECT_EQ(line.find(u"Wrong77"), std::u16string::npos) << platform::ToUtf8(line);
  }
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Runs in a child under pam_wrapper (the parent below prepared the host and
// names its log).
TEST(BackupRunChild, DISABLED_OneRun) {
  // The child is a new process in which no fixture has run, so the engine is initialised
  // explicitly before the log path is set and the backup starts.
  DllMain();
  if (const char* log = std::getenv("QVN_TEST_ENGINE_LOG"))
    SetLogPathForTest(platform::FromUtf8(log));
  EXPECT_EQ(DoBackup(METHOD_FULL, u""), 0);
  // Leaves at once with the child's test result as exit code, without running static destructors;
  // the parent compares that code with kPamChildPassed.
  std::_Exit(test::PamChildResult());
}

// The backup account of the pam_wrapper children: nobody, password Secret1.
// The host lets the account pass through its folders; D: is given to it as
// an administrator would.
class BackupAccountTest : public BackupRunTest {
 protected:
  static constexpr uint32_t kNobody = 65534;

  void SetUp() override {
    BackupRunTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "impersonation needs root";
    pam_ = std::make_unique<test::PamChild>(host_.root(), "backup_run_helper");
    if (!pam_->available()) GTEST_SKIP() << pam_->why_not();
    pam_->AddService("quorvane", "passdb", "backup:Secret1:quorvane\n");
    ASSERT_TRUE(platform::SetHostAccount({u"backup", kNobody, kNobody, {}}));
    fs::permissions(Linux(u"D:\\"), fs::perms::all);
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsText(key, kUsernameValue, kUserNameType, u"backup");
    SetPassword("Password", "Secret1");
  }

  uid_t Owner(const std::u16string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(Linux(path).c_str(), &st), 0);
    return st.st_uid;
  }

  std::unique_ptr<test::PamChild> pam_;
};

// The store is worked on under the backup account: its recovery point belongs
// to the account, while the snapshot is still taken under the process's own
// identity. A logon that fails is logged and the run goes on as the process.
TEST_F(BackupAccountTest, TheStoreIsWrittenUnderTheBackupAccount) {
  ::setenv("QVN_TEST_ENGINE_LOG", platform::ToUtf8(LogPath()).c_str(), 1);
  EXPECT_EQ(pam_->Run("BackupRunChild", "OneRun"), static_cast<uint32_t>(test::kPamChildPassed));
  SetPassword("Password", "wrong");
  ::setenv("QVN_CLOCK_OFFSET", "60", 1);  // recovery point folders are named by the second
  EXPECT_EQ(pam_->Run("BackupRunChild", "OneRun"), static_cast<uint32_t>(test::kPamChildPassed));
  ::unsetenv("QVN_CLOCK_OFFSET");

  ::unsetenv("QVN_TEST_ENGINE_LOG");
  ASSERT_EQ(Folders().size(), 2u);
  EXPECT_EQ(Owner(Folder(0) + u"\\C.qvn"), kNobody);
  EXPECT_EQ(Owner(Folder(1) + u"\\C.qvn"), 0u);
  int refused = 0;
  for (const std::u16string& line : host_.LogLines()) {
    if (line.find(u"DoBackup:LogonUser failed.") != std::u16string::npos) ++refused;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(LoggedWithCause(u"Warning: DoBackup:LogonUser failed.",
                              u"Warning: DoBackup: the backup account backup cannot log on; going "
                              u"on under the process's own account (error "));
  ExpectChainHoldsVolume(Folder(0), u"C.qvn", u'C');
}

// The worker program with the library: the run leaves its thread under the
// backup account, and the job's time is still recorded in the root-only
// settings key.
TEST_F(BackupAccountTest, AWeeklyJobUnderTheBackupAccountRecordsItsTime) {
  EXPECT_EQ(pam_->RunCommand("QVNBackup --quiet weekly"), 0u);
  ASSERT_EQ(Folders().size(), 1u);
  EXPECT_EQ(Owner(Folder(0) + u"\\C.qvn"), kNobody);
  platform::RegKey key;
  ASSERT_EQ(OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_SUCCESS);
  EXPECT_NE(ReadServiceValues(key).last_full_time, 0u);
}

}  // namespace
}  // namespace qvn
