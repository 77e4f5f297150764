// The real QVNsvr, started through the host's services layer, with the real
// QVNBackup beside it, on a host with a filtered, ntfs-3g-mounted NTFS C: and
// a store D:. A due daily job and a requested custom backup both end as
// finished recovery points; the desktop client's status poll shows a custom
// run's outcome; a stop during a long image ends it in its block loop. Every
// test leaves no service, worker, mount or daemon behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/core/client_services.h"
#include "client/core/sheet.h"
#include "engine/exports.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/client_fakes.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;

// Polls |done| every 10 ms for up to |seconds|.
bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class ServiceWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    // The service's pauses (3 s, 5 s) a hundred times shorter.
    ::setenv("QVN_SLEEP_DIVISOR", "100", 1);
    host_ = std::make_unique<test::EngineHost>();
    host_->InstallPrograms();
    platform::SetMachineFact("ComputerName", u"QVNIT");
  }

  // The drive C: of |size| bytes holding |files| files of |file_size| bytes
  // and, when |allocated| is not empty, a file "/big.bin" of that many
  // allocated clusters (ntfsfallocate's size, "900M"); filtered and mounted.
  // The settings key names C: as source and D: as store.
  void MakeVolume(int64_t size, int files, size_t file_size, const std::string& allocated = {}) {
    test::NtfsVolumeOptions options;
    options.size = size;
    options.folder = host_->root() + "/drives/C";
    fs::create_directories(options.folder);
    for (int i = 0; i < files; ++i) {
      std::string bytes(file_size, static_cast<char>(i + 1));
      for (size_t at = 0; at < bytes.size(); at += 4096) bytes[at] = static_cast<char>(at >> 12);
      options.files.push_back({"/f" + std::to_string(i) + ".bin", std::move(bytes)});
    }
    if (!allocated.empty()) options.files.push_back({"/big.bin", "x"});
    const std::string raw = test::AddNtfsVolume(*host_, u'C', options);
    if (!allocated.empty()) {
      std::string out;
      ASSERT_EQ(platform::RunTool(
                    {"ntfsfallocate", "-f", "-o", "0", "-l", allocated, raw, "/big.bin"}, &out),
                0)
          << out;
    }
    daemon_started_ = true;
    folder_ = qvn::test::ServeThroughFilter(u'C');
    ASSERT_FALSE(folder_.empty());
    qvn::test::ConfigureRun(u"D:", u"C");
  }

  // Stops whatever is still running, even when the test failed.
  void TearDown() override {
    if (!host_) return;
    if (std::optional<platform::ServiceRecord> r = platform::FindServiceRecord(u"Quorvane")) {
      if (r->pid != 0 && platform::ProcessAlive(r->pid)) {
        ::kill(static_cast<pid_t>(r->pid), SIGTERM);
        if (!WaitFor([&] { return !platform::ProcessAlive(r->pid); })) {
          ::kill(static_cast<pid_t>(r->pid), SIGKILL);
        }
      }
    }
    for (uint32_t pid : WorkerPids()) {
      if (!WaitFor([&] { return !platform::ProcessAlive(pid); })) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    if (!folder_.empty()) platform::UnmountFolder(folder_, nullptr);
    if (daemon_started_) {
      std::string error;
      if (!platform::StopFilterDaemon(&error)) {
        ADD_FAILURE() << "daemon did not stop: " << error;
        if (const int pid = platform::FilterDaemonPid(); pid > 0) ::kill(pid, SIGKILL);
      }
      platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
    }
    service_ = {};
    manager_ = {};
    host_.reset();
    ::unsetenv("QVN_SLEEP_DIVISOR");
    ::unsetenv("QVN_CLOCK_OFFSET");
  }

  // Workers of this host still running: QVNBackup processes whose
  // environment names this host.
  std::vector<uint32_t> WorkerPids() const {
    std::vector<uint32_t> pids;
    const std::string mark = "QVN_HOST=" + host_->root();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = test::ReadFileBytes(e.path().string() + "/cmdline");
      if (cmdline.find("QVNBackup") == std::string::npos) continue;
      const std::string environ = test::ReadFileBytes(e.path().string() + "/environ");
      const size_t at = environ.find(mark);
      if (at == std::string::npos ||
          (at + mark.size() < environ.size() && environ[at + mark.size()] != '\0')) {
        continue;
      }
      pids.push_back(static_cast<uint32_t>(std::stoul(name)));
    }
    return pids;
  }

  // Writes the schedule: SnapShotNum 0 (a clean stop before), LastFullTime
  // |last_full| (no weekly catch-up), no daily run yet, "24 hours" (no
  // realtime job) and the daily slot |maintain_time|.
  void Schedule(uint32_t last_full, uint32_t maintain_time) {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kSnapShotNumValue, 0), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kLastFullTimeValue, last_full), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kLastIncrFullTimeValue, 0), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kFrequencyValue, 8), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kMaintainTimeValue, maintain_time), platform::ERROR_SUCCESS);
  }

  // No job due while the test runs: the last weekly run now, the daily slot
  // twelve hours away.
  void ScheduleNothingDue() {
    const int64_t now = platform::UnixTime();
    std::tm local{};
    ASSERT_TRUE(platform::LocalTime(static_cast<uint32_t>(now), &local));
    ASSERT_NO_FATAL_FAILURE(
        Schedule(static_cast<uint32_t>(now), static_cast<uint32_t>((local.tm_hour + 12) % 24 * 2)));
  }

  uint32_t Setting(std::u16string_view name) {
    platform::RegKey key;
    EXPECT_EQ(OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_SUCCESS);
    return ReadSettingsDword(key, name);
  }

  uint32_t State() {
    platform::SERVICE_STATUS status{};
    EXPECT_TRUE(platform::QueryServiceStatus(service_, &status));
    return status.dwCurrentState;
  }

  // Registers QVNsvr and starts it; the service has set BACKUP_IDLE.
  void StartService() {
    manager_ = platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_.valid());
    service_ = platform::CreateService(
        manager_, u"Quorvane", u"Quorvane", platform::SERVICE_ALL_ACCESS,
        platform::SERVICE_WIN32_OWN_PROCESS, platform::SERVICE_AUTO_START,
        platform::SERVICE_ERROR_NORMAL, platform::GetProgramFolder() + u"\\QVNsvr.exe");
    ASSERT_TRUE(service_.valid());
    ASSERT_TRUE(platform::StartService(service_)) << platform::GetLastError();
    ASSERT_TRUE(WaitFor([&] { return State() == platform::SERVICE_RUNNING; }));
  }

  void StopService() {
    platform::SERVICE_STATUS status;
    ASSERT_TRUE(platform::ControlService(service_, platform::SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitFor([&] { return State() == platform::SERVICE_STOPPED; }));
  }

  std::string PointFolder() {
    return host_->root() + "/drives/D/QVNImageBackup/RecoveryPoint/QVNIT";
  }

  std::vector<std::string> Points() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(PointFolder(), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool Finished(const std::string& point) {
    return fs::exists(PointFolder() + "/" + point + "/C.qvn") &&
           !fs::exists(PointFolder() + "/" + point + "/C.qvn.new");
  }

  std::string Log() {
    return platform::ToUtf8(
        test::DecodeUtf16(test::ReadFileBytes(host_->root() + "/programs/Log/QVN.log")));
  }

  std::unique_ptr<test::EngineHost> host_;
  std::string folder_;
  bool daemon_started_ = false;
  platform::ScHandle manager_, service_;
};

TEST_F(ServiceWorkerTest, DueDailyAndRequestedCustomBackupEndAsRecoveryPoints) {
  ASSERT_NO_FATAL_FAILURE(MakeVolume(48 << 20, 8, 1 << 20));

  // The service's clock moved five seconds into the next daily slot that is
  // not a Saturday's (where the weekly job would take the slot).
  const int64_t now = platform::UnixTime();
  int64_t slot = (now / 1800 + 1) * 1800;
  std::tm local{};
  for (;;) {
    ASSERT_TRUE(platform::LocalTime(static_cast<uint32_t>(slot), &local));
    if (local.tm_sec == 0 && (local.tm_min == 0 || local.tm_min == 30) && local.tm_wday != 6) break;
    slot += local.tm_wday == 6 ? 86400 : 60;
  }
  const uint32_t maintain_time = static_cast<uint32_t>(local.tm_hour * 2 + (local.tm_min == 30));
  ::setenv("QVN_CLOCK_OFFSET", std::to_string(slot + 5 - now).c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Schedule(static_cast<uint32_t>(slot), maintain_time));
  ASSERT_NO_FATAL_FAILURE(StartService());

  // The daily job: a "Backup YYYY-MM-DD HHMMSS" point of the shifted day.
  ASSERT_TRUE(WaitFor([&] { return Setting(kLastIncrFullTimeValue) != 0; }, 40)) << Log();
  const uint32_t recorded = Setting(kLastIncrFullTimeValue);
  EXPECT_GE(recorded, static_cast<uint32_t>(slot)) << "written with the worker's clock";
  EXPECT_LT(recorded, static_cast<uint32_t>(slot + 60));
  std::vector<std::string> points = Points();
  ASSERT_EQ(points.size(), 1u) << Log();
  char day[40];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  EXPECT_EQ(points[0].rfind(std::string("Backup ") + day + " ", 0), 0u) << points[0];
  EXPECT_EQ(points[0].size(), std::string("Backup YYYY-MM-DD HHMMSS").size()) << points[0];
  EXPECT_TRUE(Finished(points[0]));
  ASSERT_TRUE(WaitFor([&] { return WorkerPids().empty(); })) << "the daily worker ends";

  // The requested custom backup.
  ASSERT_TRUE(WaitFor([] { return GetBackupStatus() == BACKUP_IDLE; }));
  ASSERT_EQ(BackupNow(u"x"), 0);
  ASSERT_TRUE(WaitFor([] { return GetBackupStatus() == BACKUP_CUSTOM_DONE; }, 40)) << Log();
  ASSERT_TRUE(WaitFor([&] { return WorkerPids().empty(); })) << "the custom worker ends";
  points = Points();
  ASSERT_EQ(points.size(), 2u) << Log();
  EXPECT_EQ(points[1], "Custom - x");
  EXPECT_TRUE(Finished("Custom - x"));
  EXPECT_EQ(Setting(kLastIncrFullTimeValue), recorded) << "one daily run in its slot";

  ASSERT_NO_FATAL_FAILURE(StopService());
  EXPECT_EQ(Setting(kSnapShotNumValue), 0u) << "a clean stop, nothing owed";
  // Neither job failed nor was started again; the service's log says what it started.
  const std::string service_log = test::ReadFileBytes(host_->root() + "/services/Quorvane.log");
  EXPECT_EQ(service_log.find("failed"), std::string::npos) << service_log;
  const size_t daily = service_log.find("ScheduleLoop:daily job started: QVNBackup.exe daily");
  ASSERT_NE(daily, std::string::npos) << service_log;
  EXPECT_EQ(service_log.find(" job started", daily + 30), std::string::npos) << service_log;
  EXPECT_NE(service_log.find("ScheduleLoop:daily job done"), std::string::npos) << service_log;
  EXPECT_NE(service_log.find("ScheduleLoop:custom backup \"x\" started"), std::string::npos)
      << service_log;
}

TEST_F(ServiceWorkerTest, StopDuringALongImageEndsItWithServiceExit) {
  // Enough allocated clusters that the image is still in its block loop when
  // the stop arrives: every block of the 900 MiB file is read and written.
  ASSERT_NO_FATAL_FAILURE(MakeVolume(int64_t{1} << 30, 4, 1 << 20, "900M"));
  ASSERT_NO_FATAL_FAILURE(ScheduleNothingDue());
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(WaitFor([] { return GetBackupStatus() == BACKUP_IDLE; }));
  ASSERT_EQ(BackupNow(u"long"), 0);
  const std::string image = PointFolder() + "/Custom - long/C.qvn.new";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(image); }, 40)) << Log();
  const std::vector<uint32_t> workers = WorkerPids();
  ASSERT_EQ(workers.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(StopService());
  ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(workers[0]); })) << "the worker ends";
  const std::string log = Log();
  EXPECT_NE(log.find("WriteImage: service exit."), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(image)) << "an image ended in its block loop is deleted";
  EXPECT_FALSE(fs::exists(PointFolder() + "/Custom - long/C.qvn"));
  EXPECT_NE(GetBackupStatus(), BACKUP_CUSTOM_DONE);
}

// The desktop client's Backup Now on the real engine and service: the name
// typed into its dialog becomes the request, the request a "Custom - " point,
// and the status poll shows the balloon of a finished backup.
TEST_F(ServiceWorkerTest, ClientBackupNowEndsWithTheBalloonOfAFinishedRun) {
  ASSERT_NO_FATAL_FAILURE(MakeVolume(48 << 20, 8, 1 << 20));
  ASSERT_NO_FATAL_FAILURE(ScheduleNothingDue());
  ASSERT_NO_FATAL_FAILURE(StartService());

  test::FakeClientServices fakes;
  DllExports engine;
  ClientServices services = fakes.services();
  services.engine = &engine;
  CMOXLSheet sheet(services);
  sheet.StartMode = START_AUTO;
  sheet.SetMainWindow(true);
  test::FakeSheetView view;
  sheet.OnInitDialog(&view);
  ASSERT_TRUE(WaitFor([] { return GetBackupStatus() == BACKUP_IDLE; }));
  sheet.OnTimer();  // the baseline
  EXPECT_EQ(sheet.m_nLastStatus, BACKUP_IDLE);

  view.backup_now_user = [](CBackupNowDlg* dialog, test::FakeDialogView*) {
    dialog->controls().name = u"client";
    dialog->OnOK();
  };
  sheet.OnCommand(ID_BACKUP_NOW);
  ASSERT_EQ(fakes.tray.balloons.size(), 1u);
  EXPECT_EQ(fakes.tray.balloons[0].text, u"Custom Backup has been submitted.");
  // The timer's ticks, a second apart, until the outcome shows.
  for (int tick = 0; tick < 60 && fakes.tray.balloons.size() == 1; ++tick) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sheet.OnTimer();
  }
  ASSERT_EQ(fakes.tray.balloons.size(), 2u) << Log();
  EXPECT_EQ(fakes.tray.balloons[1].text, u"Backup finished succussfully.");
  EXPECT_EQ(fakes.tray.balloons[1].kind, NIIF_INFO);
  EXPECT_EQ(fakes.tray.balloons[1].title, u"Quorvane");
  ASSERT_TRUE(WaitFor([&] { return WorkerPids().empty(); })) << "the custom worker ends";
  EXPECT_TRUE(Finished("Custom - client"));
  ASSERT_NO_FATAL_FAILURE(StopService());
}

}  // namespace
}  // namespace qvn
