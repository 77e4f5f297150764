// QVNinsDrv's sequence and the driver install on a temporary host whose
// program folder holds what the product's installer leaves there (the
// built programs, the co-installer, the driver files of each Windows version,
// the mounting package). The commands the tool runs and its message box are
// recorded, not carried out; the Setup API, the co-installer, the registry
// and the service records are the host's own.
#include "setup/setup_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "setup/volume_filter.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_host.h"

namespace {

namespace fs = std::filesystem;
using platform::ERROR_SUCCESS;
using platform::FaultCall;
using platform::RegKey;
using qvn::setup::RunInsDrv;

using qvn::test::Utf16Bytes;

// The bytes of a REG_MULTI_SZ written by hand: "a\0b\0\0" as given.
std::vector<uint8_t> Multi(std::u16string_view with_terminators) {
  return Utf16Bytes(with_terminators);
}

// A value's bytes; nullopt when it (or its key) is missing.
std::optional<std::vector<uint8_t>> Stored(platform::RegRoot root, std::u16string_view key,
                                           std::u16string_view name) {
  qvn::test::StoredValue v = qvn::test::ReadStored(root, key, name);
  if (v.result != ERROR_SUCCESS) return std::nullopt;
  return v.bytes;
}

class RecordingSeams : public qvn::setup::SetupSeams {
 public:
  int RunCommand(std::u16string_view command_line, uint32_t* exit_code) override {
    commands.emplace_back(command_line);
    *exit_code = 0;
    // The service tool registers the service, as the stand-in sc would.
    if (register_service && command_line.starts_with(u"Sc.exe create Quorvane")) {
      platform::ScHandle manager =
          platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
      platform::ScHandle made = platform::CreateService(
          manager, u"Quorvane", u"", platform::SERVICE_ALL_ACCESS,
          platform::SERVICE_WIN32_OWN_PROCESS, platform::SERVICE_AUTO_START,
          platform::SERVICE_ERROR_NORMAL, u"\"C:\\Program Files\\Quorvane\\QVNsvr.exe\"");
      if (!made) *exit_code = 1;
    }
    return 1;
  }
  void ShowErrorBox(std::u16string_view text, std::u16string_view caption) override {
    boxes.push_back(std::u16string(caption) + u": " + std::u16string(text));
  }

  std::vector<std::u16string> commands;
  std::vector<std::u16string> boxes;
  bool register_service = true;
};

const std::vector<std::u16string> kInstallCommands = {
    u"cmd /c \"echo automount disable | diskpart\"",
    u"msiexec.exe /i \"Package\\Virtual Server 2005 Install.msi\" "
    u"ADDLOCAL=AlwaysInstalled,VHDMount /qn",
    u"msiexec.exe /p \"Package\\KB956124.msp\" /qn",
    u"Sc.exe create Quorvane binpath= \"\\\"C:\\Program Files\\Quorvane\\QVNsvr.exe\\\"\" start= "
    u"auto",
    u"Sc.exe description Quorvane \"The service of Quorvane application.\"",
    u"QVNClient.exe setup",
};
const std::u16string kFailureBox = u"Setup: Please rerun setup after rebooting system.";

class SetupToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.InstallPrograms();
    programs_ = host_.LinuxPath(platform::GetProgramFolder());
    RegKey run;
    ASSERT_EQ(
        platform::RegCreateKeyEx(qvn::kRunRoot, qvn::kRunKeyPath, platform::KEY_ALL_ACCESS, &run),
        ERROR_SUCCESS);
    SetUpperFilters(Multi(std::u16string(u"PartMgr\0\0", 9)));
  }
  void TearDown() override { ::unsetenv("QVN_TEST_COINSTALLER"); }

  int Run(const std::string& arg, uint32_t wait_ms = 300000) {
    return RunInsDrv({arg}, seams_, qvn::setup::SetupOptions{wait_ms});
  }

  static void SetUpperFilters(const std::vector<uint8_t>& bytes) {
    RegKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                                       platform::KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(
        platform::RegSetValueEx(key, platform::kUpperFiltersValue, platform::REG_MULTI_SZ, bytes),
        ERROR_SUCCESS);
  }
  static std::vector<uint8_t> UpperFilters() {
    return Stored(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                  platform::kUpperFiltersValue)
        .value_or(std::vector<uint8_t>());
  }

  // Settings key values for the tests that look at them.
  static void SetSetting(std::u16string_view name, uint32_t value) {
    RegKey key;
    ASSERT_EQ(qvn::CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetDword(key, name, value), ERROR_SUCCESS);
  }
  static std::optional<std::vector<uint8_t>> Setting(std::u16string_view name) {
    return Stored(qvn::kSettingsRoot, qvn::kSettingsKeyPath, name);
  }
  static std::optional<std::vector<uint8_t>> RunValue() {
    return Stored(qvn::kRunRoot, qvn::kRunKeyPath, qvn::kRunValueName);
  }

  // Makes |host| (a fresh one) the host the next run works on.
  void Use(qvn::test::TempHost& host) {
    host.InstallPrograms();
    programs_ = host.LinuxPath(platform::GetProgramFolder());
    seams_ = RecordingSeams();
    SetUpperFilters(Multi(std::u16string(u"PartMgr\0\0", 9)));
  }

  // Puts the scripted co-installer (or the one lacking an entry point) in
  // the tool's folder.
  void UseCoInstaller(const std::string& variant, const char* script = nullptr) {
    const std::string target = programs_ + "/WdfCoInstaller01009.dll";
    fs::remove(target);
    fs::create_symlink(
        std::string(QVN_BUILD_TESTS_DIR) + "/coinstallers/" + variant + "/WdfCoInstaller01009.dll",
        target);
    if (script != nullptr) ::setenv("QVN_TEST_COINSTALLER", script, 1);
  }
  std::string CoInstallerLog() const {
    return qvn::test::ReadFileBytes(host_.root() + "/coinstaller.log");
  }

  std::string DriverImage() const {
    return host_.LinuxPath(u"C:\\WINDOWS\\system32\\drivers\\QVN.sys");
  }
  bool InFolder(const std::string& name) const {
    return fs::exists(fs::symlink_status(programs_ + "/" + name));
  }

  // Nothing of the host changed: the installation files are all there, no
  // command ran, no driver, no message.
  void ExpectNothingChanged() {
    for (const char* f : {"WinXP/QVN.inf", "Win2003/QVN.sys", "Win2008/QVN.cat", "Win7/QVN.inf",
                          "QVNsvr", "QVNClient"}) {
      EXPECT_TRUE(InFolder(f)) << f;
    }
    EXPECT_FALSE(InFolder("QVN.inf"));
    EXPECT_FALSE(InFolder("Log/install.log"));
    EXPECT_TRUE(seams_.commands.empty());
    EXPECT_TRUE(seams_.boxes.empty());
    EXPECT_FALSE(platform::FindServiceRecord(u"QVN"));
    EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0\0", 9)));
  }

  // A failed install: the driver rolled back, the product files deleted, the message shown.
  void ExpectFailedInstall() {
    EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0\0", 9)));
    EXPECT_FALSE(platform::FindServiceRecord(u"QVN"));
    EXPECT_FALSE(fs::exists(DriverImage()));
    for (const char* f : {"QVNsvr", "QVNClient", "QVNBackup", "libQVNDll.so"}) {
      EXPECT_FALSE(InFolder(f)) << f;
    }
    EXPECT_TRUE(InFolder("QVNinsDrv"));
    EXPECT_FALSE(InFolder("Log/install.log"));
    EXPECT_EQ(seams_.boxes, std::vector<std::u16string>{kFailureBox});
    EXPECT_FALSE(RunValue());
  }

  qvn::test::TempHost host_;
  std::string programs_;
  RecordingSeams seams_;
};

TEST_F(SetupToolTest, AWrongCommandLineChangesNothing) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"-x"}, {"-I"}, {"-ii"}, {"i"}, {"-"}, {"-i", "-u"}, {"-u", "extra"}};
  for (const auto& args : lines) {
    std::string shown;
    for (const std::string& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    EXPECT_EQ(RunInsDrv(args, seams_), 2);
    ExpectNothingChanged();
  }
  EXPECT_EQ(RunInsDrv({"--help"}, seams_), 0);
  ExpectNothingChanged();
}

TEST_F(SetupToolTest, EachSupportedWindowsGetsItsDriverFilesAndOthersNothing) {
  struct Case {
    const char16_t* version;
    const char* folder;  // nullptr: refused
  } cases[] = {
      {u"4.0.1381", nullptr},   {u"5.0.2195", nullptr},   {u"5.1.2600", "WinXP"},
      {u"5.2.3790", "Win2003"}, {u"6.0.6002", "Win2008"}, {u"6.1.7601", "Win7"},
      {u"6.2.9200", nullptr},   {u"10.0.19041", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.version));
    qvn::test::TempHost host;
    Use(host);
    ASSERT_TRUE(platform::SetMachineFact("WindowsVersion", c.version));
    if (c.folder == nullptr) {
      EXPECT_EQ(Run("-i"), -1);
      ExpectNothingChanged();
      continue;
    }
    EXPECT_EQ(Run("-i"), 0);
    EXPECT_NE(
        qvn::test::ReadFileBytes(programs_ + "/QVN.sys").find("(" + std::string(c.folder) + ")"),
        std::string::npos);
    EXPECT_EQ(qvn::test::ReadFileBytes(DriverImage()),
              qvn::test::ReadFileBytes(programs_ + "/QVN.sys"));
    for (const char* folder : {"WinXP", "Win2003", "Win2008", "Win7"}) {
      EXPECT_FALSE(fs::exists(programs_ + "/" + folder)) << folder;
    }
  }
}

TEST_F(SetupToolTest, TheCoInstallerComesFromTheToolsFolderOnly) {
  // One in the current directory and in the system folder, where a search by
  // name would look, is never taken.
  fs::rename(programs_ + "/WdfCoInstaller01009.dll", host_.root() + "/WdfCoInstaller01009.dll");
  fs::copy(host_.root() + "/WdfCoInstaller01009.dll", host_.root() + "/system32/");
  fs::create_directories(host_.root() + "/drives/C/work");
  fs::copy(host_.root() + "/WdfCoInstaller01009.dll", host_.root() + "/drives/C/work/");
  ASSERT_TRUE(platform::SetCurrentDirectory(u"C:\\work"));
  EXPECT_EQ(Run("-i"), -1);
  ExpectNothingChanged();
  EXPECT_EQ(Run("-u"), -1);
  ExpectNothingChanged();

  UseCoInstaller("partial");  // WdfPostDeviceRemove missing
  EXPECT_EQ(Run("-i"), -1);
  ExpectNothingChanged();
  EXPECT_EQ(CoInstallerLog(), "");
}

TEST_F(SetupToolTest, AnInstallRunsItsCommandsWritesItsLogAndTheRunValue) {
  SetSetting(qvn::kLastFullTimeValue, 1700000000);
  ASSERT_EQ(Run("-i"), 0);
  EXPECT_EQ(seams_.commands, kInstallCommands);
  EXPECT_TRUE(seams_.boxes.empty());
  EXPECT_EQ(qvn::test::ReadFileBytes(programs_ + "/Log/install.log"),
            std::string("e\0x\0i\0t\0c\0o\0d\0e\0:\0 \0"
                        "0\0",
                        22));
  EXPECT_EQ(
      RunValue(),
      Utf16Bytes(std::u16string(u"\"C:\\Program Files\\Quorvane\\QVNClient.exe\" auto") + u'\0'));
  EXPECT_EQ(Setting(qvn::kLastFullTimeValue), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0QVN\0\0", 13)));
  std::optional<platform::ServiceRecord> driver = platform::FindServiceRecord(u"QVN");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->service_type, platform::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(driver->start_type, platform::SERVICE_BOOT_START);
  EXPECT_EQ(driver->binary_path, u"C:\\WINDOWS\\system32\\drivers\\QVN.sys");
  EXPECT_EQ(driver->description,
            u"Tracks the blocks written to each volume for Quorvane's incremental images.");
  EXPECT_TRUE(fs::exists(DriverImage()));

  // A second "-i" finds the driver listed: the driver install is skipped,
  // the rest runs again.
  UseCoInstaller("scripted");
  seams_.commands.clear();
  ASSERT_EQ(Run("-i"), 0);
  EXPECT_EQ(CoInstallerLog(), "");
  EXPECT_EQ(seams_.commands, kInstallCommands);
  EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0QVN\0\0", 13)));
  // "-f" installs it again, and the list still names it once.
  ASSERT_EQ(Run("-f"), 0);
  EXPECT_NE(
      CoInstallerLog().find("WdfPostDeviceInstall C:\\Program Files\\Quorvane\\QVN.inf QVN.NT.WDF"),
      std::string::npos);
  EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0QVN\0\0", 13)));
}

TEST_F(SetupToolTest, TheSettingsKeyMissingLeavesLastFullTimeUncreated) {
  ASSERT_EQ(Run("-i"), 0);
  RegKey key;
  EXPECT_EQ(qvn::OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(SetupToolTest, OnlyAnEntryThatIsQvnCountsAsInstalled) {
  struct Case {
    const char* name;
    std::u16string list;
    std::u16string after;
    bool skipped;
  } cases[] = {
      {"after another filter", std::u16string(u"PartMgr\0QVN\0\0", 13),
       std::u16string(u"PartMgr\0QVN\0\0", 13), true},
      {"a longer name", std::u16string(u"QVNX\0\0", 6), std::u16string(u"QVNX\0QVN\0\0", 10),
       false},
      {"another case", std::u16string(u"qvn\0\0", 5), std::u16string(u"qvn\0QVN\0\0", 9), false},
      {"no final terminator", std::u16string(u"PartMgr\0QVN", 11),
       std::u16string(u"PartMgr\0QVN", 11), true},
  };
  UseCoInstaller("scripted");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host_.root() + "/coinstaller.log");
    SetUpperFilters(Multi(c.list));
    ASSERT_EQ(Run("-i"), 0);
    EXPECT_EQ(CoInstallerLog().empty(), c.skipped);
    EXPECT_EQ(UpperFilters(), Multi(c.after));
  }
}

TEST_F(SetupToolTest, AFailingCoInstallerCallRollsTheDriverBack) {
  struct Case {
    const char* script;
    const char* later_calls;  // the co-installer calls after the failing one
  } cases[] = {
      {"fail=WdfPreDeviceInstall", ""},
      {"fail=WdfPostDeviceInstall",
       "WdfPreDeviceRemove QVN.inf QVN.NT.WDF\nWdfPostDeviceRemove QVN.inf QVN.NT.WDF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    qvn::test::TempHost host;
    Use(host);
    SetSetting(qvn::kLastFullTimeValue, 1700000000);
    UseCoInstaller("scripted", c.script);
    EXPECT_EQ(Run("-i"), -1);
    ExpectFailedInstall();
    EXPECT_TRUE(seams_.commands.empty());
    const std::string log = qvn::test::ReadFileBytes(host.root() + "/coinstaller.log");
    const std::string failing = std::string(c.script).substr(5);
    const size_t at = log.find(failing);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find('\n', at) + 1), c.later_calls);
    EXPECT_EQ(Setting(qvn::kLastFullTimeValue), (std::vector<uint8_t>{0x00, 0xF1, 0x53, 0x65}));
  }
}

// Each Setup API call failing in turn: the install fails and leaves no
// driver behind, also when the service was made but the list not yet
// changed (the registry step) and when the driver file was copied.
TEST_F(SetupToolTest, AFailingSetupStepLeavesNoDriverBehind) {
  const FaultCall calls[] = {
      FaultCall::kSetupOpenInfFile,
      FaultCall::kSetupOpenFileQueue,
      FaultCall::kSetupInstallFilesFromInfSection,
      FaultCall::kSetupInitDefaultQueueCallback,
      FaultCall::kSetupCommitFileQueue,
      FaultCall::kSetupInstallServicesFromInfSection,
      FaultCall::kSetupInstallFromInfSection,
  };
  for (FaultCall call : calls) {
    SCOPED_TRACE(std::string(platform::FaultCallName(call)));
    qvn::test::TempHost host;
    Use(host);
    UseCoInstaller("scripted");  // one that makes no Setup API call itself
    platform::ScopedFault fault(call, u"", platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(Run("-i"), -1);
    ExpectFailedInstall();
  }
}

TEST_F(SetupToolTest, AnInstallThatHangsIsGivenUpAndRolledBack) {
  for (const char* script : {"block=WdfPreDeviceInstall", "block=WdfPostDeviceInstall"}) {
    SCOPED_TRACE(script);
    qvn::test::TempHost host;
    Use(host);
    SetSetting(qvn::kLastFullTimeValue, 77);
    UseCoInstaller("scripted", script);
    EXPECT_EQ(Run("-i", /*wait_ms=*/300), -1);
    ExpectFailedInstall();
    EXPECT_TRUE(seams_.commands.empty());
    const std::string blocked = std::string(script).substr(6);
    EXPECT_NE(qvn::test::ReadFileBytes(host.root() + "/coinstaller.log").find(blocked),
              std::string::npos);
    // Released, the thread goes on without changing anything.
    qvn::test::WriteFileBytes(host.root() + "/coinstaller.release", "");
    for (int i = 0; i < 500; ++i) {
      if (qvn::test::ReadFileBytes(host.root() + "/coinstaller.log").find(blocked + " released") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0\0", 9)));
    EXPECT_FALSE(platform::FindServiceRecord(u"QVN"));
    EXPECT_EQ(Setting(qvn::kLastFullTimeValue), (std::vector<uint8_t>{77, 0, 0, 0}));
  }
}

TEST_F(SetupToolTest, NoInstallThreadMeansAFailedInstall) {
  platform::ScopedFault fault(FaultCall::kCreateThread, u"", platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Run("-i"), -1);
  ExpectFailedInstall();
}

TEST_F(SetupToolTest, AServiceNotRegisteredFailsTheInstall) {
  seams_.register_service = false;
  EXPECT_EQ(Run("-i"), -1);
  ExpectFailedInstall();
  // i1 to i5 ran; the client was not started.
  EXPECT_EQ(seams_.commands,
            std::vector<std::u16string>(kInstallCommands.begin(), kInstallCommands.end() - 1));
}

TEST_F(SetupToolTest, UninstallRemovesTheDriverAndWhatWouldOutliveTheProduct) {
  ASSERT_EQ(Run("-i"), 0);
  // Other filters around the entry, one of them without its final terminator.
  SetUpperFilters(Multi(std::u16string(u"PartMgr\0QVN\0fltX\xE9", 17)));
  SetSetting(qvn::kFrequencyValue, 3);
  {
    RegKey key;
    ASSERT_EQ(qvn::OpenSettingsKey(platform::KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const std::vector<uint8_t> secret = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(platform::RegSetValueEx(key, qvn::kPasswordValue, platform::REG_BINARY, secret),
              ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, qvn::kRemotePasswordValue, platform::REG_BINARY, secret),
              ERROR_SUCCESS);
  }
  seams_.commands.clear();
  EXPECT_EQ(Run("-u"), 0);
  EXPECT_EQ(seams_.commands,
            (std::vector<std::u16string>{u"Sc.exe stop Quorvane", u"Sc.exe delete Quorvane"}));
  EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0fltX\xE9\0\0", 15)));
  EXPECT_FALSE(platform::FindServiceRecord(u"QVN"));
  for (const char* f : {"QVN.inf", "QVN.cat", "QVN.sys", "Log/install.log"}) {
    EXPECT_FALSE(InFolder(f)) << f;
  }
  EXPECT_FALSE(RunValue());
  EXPECT_FALSE(Setting(qvn::kPasswordValue));
  EXPECT_FALSE(Setting(qvn::kRemotePasswordValue));
  EXPECT_EQ(Setting(qvn::kFrequencyValue), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_TRUE(InFolder("QVNsvr"));  // the product's files are the installer's to remove

  // Again, with no driver left: the service commands still run, -1.
  seams_.commands.clear();
  EXPECT_EQ(Run("-u"), -1);
  EXPECT_EQ(seams_.commands.size(), 2u);
  EXPECT_EQ(UpperFilters(), Multi(std::u16string(u"PartMgr\0fltX\xE9\0\0", 15)));
}

// The filter list's byte rules, on the bytes a read returned: |count| of the
// buffer's bytes, whatever follows them.
TEST(FilterListBytesTest, EntriesAreParsedWithinTheByteCountAndKeptUnitForUnit) {
  struct Case {
    const char* name;
    std::u16string buffer;
    size_t count;  // bytes of the buffer that the read returned
    bool listed;
    std::u16string kept;  // the list without QVN (when listed)
  } cases[] = {
      {"after another", std::u16string(u"PartMgr\0QVN\0\0", 13), 26, true,
       std::u16string(u"PartMgr\0\0", 9)},
      {"alone", std::u16string(u"QVN\0\0", 5), 10, true, std::u16string(u"\0", 1)},
      {"before others", std::u16string(u"QVN\0a\0QVN\0b\0\0", 13), 26, true,
       std::u16string(u"a\0b\0\0", 5)},
      {"no list end", std::u16string(u"QVN\0", 4), 8, true, std::u16string(u"\0", 1)},
      {"no terminator", std::u16string(u"PartMgr\0QVN", 11), 22, true,
       std::u16string(u"PartMgr\0\0", 9)},
      {"an odd last byte", std::u16string(u"x\0QVN\x41", 6), 11, true, std::u16string(u"x\0\0", 3)},
      {"a longer name", std::u16string(u"QVNX\0\0", 6), 12, false, {}},
      {"another case", std::u16string(u"qvn\0\0", 5), 10, false, {}},
      {"empty", std::u16string(u"\0", 1), 2, false, {}},
      // What lies beyond the bytes read is not part of the list.
      {"QVN past the count", std::u16string(u"PartMgr\0QVN\0\0", 13), 14, false, {}},
      {"QVN past the list end", std::u16string(u"a\0\0QVN\0\0", 8), 16, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> buffer = Utf16Bytes(c.buffer);
    const std::span<const uint8_t> read(buffer.data(), c.count);
    EXPECT_EQ(qvn::setup::ListsDriver(read), c.listed);
    std::vector<uint8_t> kept = {0xAA};
    EXPECT_EQ(qvn::setup::ListWithoutDriver(read, &kept), c.listed);
    EXPECT_EQ(kept, c.listed ? Utf16Bytes(c.kept) : std::vector<uint8_t>{0xAA});
  }
}

}  // namespace
