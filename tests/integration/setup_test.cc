// QVNinsDrv run as the product's installer runs it, on a host with an NTFS
// volume C: and a store D:, with the host's stand-ins (cmd, diskpart,
// msiexec, sc) and a recording client in place of QVNClient; checked through
// the registry, the service records, commands.log and the files it leaves,
// and by the backup runs that follow. Every test leaves no mount and no
// daemon behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/settings_key.h"
#include "platform/error.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/ntfs_volume.h"
#include "tests/support/registry_values.h"
#include "tests/support/temp_host.h"

namespace {

namespace fs = std::filesystem;
using platform::ERROR_SUCCESS;

using qvn::test::Utf16Bytes;

// A value's bytes; nullopt when it (or its key) is missing.
std::optional<std::vector<uint8_t>> Value(platform::RegRoot root, std::u16string_view key,
                                          std::u16string_view name) {
  qvn::test::StoredValue v = qvn::test::ReadStored(root, key, name);
  if (v.result != ERROR_SUCCESS) return std::nullopt;
  return v.bytes;
}

std::optional<std::vector<uint8_t>> UpperFilters() {
  return Value(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
               platform::kUpperFiltersValue);
}

class SetupIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    PlaceProductFiles();
    platform::SetMachineFact("ComputerName", u"QVNSETUP");
    qvn::test::NtfsVolumeOptions options;
    options.folder = host_.root() + "/drives/C";
    for (int i = 0; i < 8; ++i) {
      options.files.push_back(
          {"/f" + std::to_string(i) + ".bin", std::string(300000 + i, 'a' + i)});
    }
    qvn::test::AddNtfsVolume(host_, u'C', options);
    qvn::test::ConfigureRun(u"D:", u"C");
    platform::RegKey classes;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kVolumeClassKey,
                                       platform::KEY_ALL_ACCESS, &classes),
              ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(classes, platform::kUpperFiltersValue, platform::REG_MULTI_SZ,
                                      kOtherFilters),
              ERROR_SUCCESS);
    platform::RegKey run;
    ASSERT_EQ(
        platform::RegCreateKeyEx(qvn::kRunRoot, qvn::kRunKeyPath, platform::KEY_ALL_ACCESS, &run),
        ERROR_SUCCESS);
  }

  void TearDown() override {
    ::unsetenv("QVN_CLOCK_OFFSET");
    if (fs::exists("/dev/fuse")) qvn::test::StopServingThroughFilter(folder_);
  }

  // The installation folder as the product's installer leaves it, with the
  // recording client as QVNClient.
  void PlaceProductFiles() {
    host_.InstallPrograms();
    programs_ = host_.LinuxPath(platform::GetProgramFolder());
    fs::remove(programs_ + "/QVNClient");
    fs::create_symlink(std::string(QVN_BUILD_BIN_DIR) + "/qvntest_recording_client",
                       programs_ + "/QVNClient");
  }

  int Program(const std::string& name, const std::string& arg, std::string* output = nullptr) {
    std::string text;
    const int rc = platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/" + name, arg}, &text);
    if (output != nullptr) *output = text;
    return rc;
  }

  // C: on the filter, as the host's boot brings its volumes up.
  void ServeC() {
    std::optional<platform::DriveEntry> d = platform::FindDrive(u'C');
    ASSERT_TRUE(d);
    d->mount = "filter";
    ASSERT_TRUE(platform::SetDrive(*d));
    std::string error;
    ASSERT_TRUE(platform::StartFilterDaemon(&error)) << error;
    ASSERT_TRUE(platform::MountFilteredDrive(*d, &error)) << error;
    folder_ = d->folder;
  }

  const std::vector<uint8_t> kOtherFilters = Utf16Bytes(std::u16string(u"PartMgr\0fltX\0\0", 14));
  qvn::test::TempHost host_;
  std::string programs_;
  std::string folder_;
};

TEST_F(SetupIntegrationTest, InstallsOnAHostAndRemovesAgain) {
  std::string output;
  ASSERT_EQ(Program("QVNinsDrv", "-i", &output), 0) << output;

  EXPECT_EQ(UpperFilters(), Utf16Bytes(std::u16string(u"PartMgr\0fltX\0QVN\0\0", 18)));
  std::optional<platform::ServiceRecord> driver = platform::FindServiceRecord(u"QVN");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->service_type, platform::SERVICE_KERNEL_DRIVER);
  std::optional<platform::ServiceRecord> service = platform::FindServiceRecord(u"Quorvane");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->start_type, platform::SERVICE_AUTO_START);
  EXPECT_EQ(service->binary_path, u"\"C:\\Program Files\\Quorvane\\QVNsvr.exe\"");
  EXPECT_EQ(service->description, u"The service of Quorvane application.");
  EXPECT_EQ(service->state, platform::SERVICE_STOPPED) << "registered, not started";
  EXPECT_EQ(Value(platform::HKEY_LOCAL_MACHINE, qvn::kSettingsKeyPath, qvn::kLastFullTimeValue),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(qvn::test::ReadFileBytes(host_.root() + "/commands.log"),
            "cmd /c \"echo automount disable | diskpart\"\n"
            "diskpart\n"
            "msiexec /i \"Package\\Virtual Server 2005 Install.msi\" "
            "ADDLOCAL=AlwaysInstalled,VHDMount /qn\n"
            "msiexec /p Package\\KB956124.msp /qn\n"
            "sc create Quorvane binpath= \"\\\"C:\\Program Files\\Quorvane\\QVNsvr.exe\\\"\" "
            "start= auto\n"
            "sc description Quorvane \"The service of Quorvane application.\"\n"
            "QVNClient setup\n");
  EXPECT_EQ(qvn::test::ReadFileBytes(programs_ + "/Log/install.log"),
            std::string("e\0x\0i\0t\0c\0o\0d\0e\0:\0 \0"
                        "0\0",
                        22));
  EXPECT_EQ(
      Value(qvn::kRunRoot, qvn::kRunKeyPath, qvn::kRunValueName),
      Utf16Bytes(std::u16string(u"\"C:\\Program Files\\Quorvane\\QVNClient.exe\" auto") + u'\0'));
  // What the stand-ins did: automatic letters off, the attach library where
  // the engine binds it first, the package and its patch registered.
  EXPECT_EQ(platform::MachineFact("Automount"), u"disabled");
  EXPECT_EQ(qvn::test::ReadFileBytes(host_.LinuxPath(
                u"C:\\Program Files\\Microsoft Virtual Server\\Vhdmount\\vhdmount.dll")),
            qvn::test::ReadFileBytes(std::string(QVN_BUILD_BIN_DIR) + "/standins/vhdmount.dll"));
  const std::u16string product =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
      u"{B4F2F9B1-4A6C-4E2A-9C1D-7A3E5B0C2D91}";
  EXPECT_EQ(Value(platform::HKEY_LOCAL_MACHINE, product, u"Patches"),
            Utf16Bytes(std::u16string(u"KB956124\0\0", 10)));

  // "-f" installs the driver again; the list names it once.
  ASSERT_EQ(Program("QVNinsDrv", "-f", &output), 0) << output;
  EXPECT_EQ(UpperFilters(), Utf16Bytes(std::u16string(u"PartMgr\0fltX\0QVN\0\0", 18)));

  // At the next boot the filter serves C:; its driver then runs and cannot be
  // stopped, and the next runs find change tracking on: the realtime job's
  // image is an incremental one.
  ServeC();
  ASSERT_FALSE(folder_.empty());
  platform::ScHandle manager =
      platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  platform::SERVICE_STATUS status;
  ASSERT_TRUE(platform::QueryServiceStatus(
      platform::OpenService(manager, u"QVN", platform::SERVICE_ALL_ACCESS), &status));
  EXPECT_EQ(status.dwCurrentState, platform::SERVICE_RUNNING);
  EXPECT_EQ(
      platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/standins/sc", "stop", "QVN"}, &output),
      1);
  EXPECT_NE(output.find("[SC] ControlService FAILED 1052:"), std::string::npos) << output;
  ASSERT_EQ(Program("QVNBackup", "weekly", &output), 0) << output;
  ::setenv("QVN_CLOCK_OFFSET", "120", 1);  // the next point's folder is named by a later second
  ASSERT_EQ(Program("QVNBackup", "realtime", &output), 0) << output;
  const std::string points = host_.root() + "/drives/D/QVNImageBackup/RecoveryPoint/QVNSETUP";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(points))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  const std::string image = qvn::test::ReadFileBytes(points + "/" + names[1] + "/C.qvn");
  ASSERT_GT(image.size(), 0xC00u);
  const int image_status = static_cast<uint8_t>(image[0xC00]);
  EXPECT_TRUE(image_status == 3 || image_status == 4) << "status " << image_status;

  // "-u": the entry out, every other entry's bytes kept, the service gone at
  // once (it never ran), the driver's record marked until the filter stops
  // serving volumes (the next boot).
  ASSERT_EQ(Program("QVNinsDrv", "-u", &output), 0) << output;
  EXPECT_EQ(UpperFilters(), kOtherFilters);
  EXPECT_FALSE(platform::FindServiceRecord(u"Quorvane"));
  EXPECT_FALSE(platform::OpenService(manager, u"QVN", platform::SERVICE_ALL_ACCESS));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(Value(qvn::kRunRoot, qvn::kRunKeyPath, qvn::kRunValueName));
  qvn::test::StopServingThroughFilter(folder_);
  folder_.clear();
  EXPECT_FALSE(platform::FindServiceRecord(u"QVN"));

  // Installing again after that boot, from the files the installer places
  // again, works as the first time did.
  PlaceProductFiles();
  ASSERT_EQ(Program("QVNinsDrv", "-i", &output), 0) << output;
  EXPECT_EQ(UpperFilters(), Utf16Bytes(std::u16string(u"PartMgr\0fltX\0QVN\0\0", 18)));
}

}  // namespace
