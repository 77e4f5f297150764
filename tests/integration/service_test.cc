// The real QVNsvr started through the host's services layer (registered with
// the stand-in sc), with the fake worker installed as QVNBackup: a custom
// backup requested with BackupNow reaches the worker as one argument, and a
// stop by SIGTERM sets the exit event, which ends the running worker.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "engine/exports.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/engine_host.h"

namespace qvn {
namespace {

// Polls |done| every 10 ms for up to 20 seconds.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Runs a stand-in program to its end; its exit code.
uint32_t RunToEnd(std::u16string_view command_line) {
  platform::Process p;
  EXPECT_TRUE(platform::CreateProcess(command_line, platform::CREATE_NO_WINDOW, &p))
      << platform::ToUtf8(command_line);
  if (!p) return 0xFFFFFFFF;
  EXPECT_EQ(platform::WaitForSingleObject(p, 20000), platform::WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(p, &code));
  return code;
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's pauses (3 s, 5 s) a hundred times shorter.
    ::setenv("QVN_SLEEP_DIVISOR", "100", 1);
    host_ = std::make_unique<test::EngineHost>();
    host_->InstallPrograms();
    const std::string worker = host_->root() + "/programs/QVNBackup";
    std::filesystem::remove(worker);
    std::filesystem::create_symlink(std::string(QVN_BUILD_BIN_DIR) + "/qvntest_fake_worker", worker);
  }

  // Stops whatever is still running, even when the test failed.
  void TearDown() override {
    test::WriteFileBytes(host_->root() + "/fake_worker.release", "");
    if (std::optional<platform::ServiceRecord> r = platform::FindServiceRecord(u"Quorvane")) {
      if (platform::ProcessAlive(r->pid)) {
        ::kill(static_cast<pid_t>(r->pid), SIGTERM);
        if (!WaitFor([&] { return !platform::ProcessAlive(r->pid); })) {
          ::kill(static_cast<pid_t>(r->pid), SIGKILL);
        }
      }
    }
    for (uint32_t pid : WorkerPids()) {
      if (!WaitFor([&] { return !platform::ProcessAlive(pid); })) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    host_.reset();
    ::unsetenv("QVN_SLEEP_DIVISOR");
    ::unsetenv("QVN_CLOCK_OFFSET");
  }

  std::string WorkerLog() const { return test::ReadFileBytes(host_->root() + "/fake_worker.log"); }

  std::vector<uint32_t> WorkerPids() const {
    std::vector<uint32_t> pids;
    std::istringstream in(WorkerLog());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("start\t", 0) == 0) pids.push_back(static_cast<uint32_t>(std::stoul(line.substr(6))));
    }
    return pids;
  }

  uint32_t State(const platform::ScHandle& service) {
    platform::SERVICE_STATUS status;
    EXPECT_TRUE(platform::QueryServiceStatus(service, &status));
    return status.dwCurrentState;
  }

  std::unique_ptr<test::EngineHost> host_;
};

TEST_F(ServiceProcessTest, CustomBackupAndStopBySigterm) {
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    const uint32_t now = static_cast<uint32_t>(platform::UnixTime());
    std::tm local{};
    ASSERT_TRUE(platform::LocalTime(now, &local));
    // No job owed and none due while the test runs: only the weekly trigger,
    // twelve hours away.
    ASSERT_EQ(WriteSettingsDword(key, kSnapShotNumValue, 0), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kLastFullTimeValue, now), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kFrequencyValue, 9), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kMaintainTimeValue, ((local.tm_hour + 12) % 24) * 2),
              platform::ERROR_SUCCESS);
  }
  test::WriteFileBytes(host_->root() + "/fake_worker.ctl", "custom.hold=1\n");

  // Registered with the stand-in, as the setup tool will.
  const std::u16string program = platform::GetProgramFolder() + u"\\QVNsvr.exe";
  EXPECT_EQ(RunToEnd(u"sc create Quorvane binPath= \"" + program + u"\" start= auto"), 0u);
  EXPECT_NE(test::ReadFileBytes(host_->root() + "/commands.log")
                .find("sc create Quorvane binPath= \"" + platform::ToUtf8(program) + "\" start= auto"),
            std::string::npos);
  std::optional<platform::ServiceRecord> record = platform::FindServiceRecord(u"quorvane");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->start_type, platform::SERVICE_AUTO_START);

  platform::ScHandle manager = platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(manager.valid());
  platform::ScHandle service = platform::OpenService(manager, u"Quorvane", platform::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(platform::StartService(service)) << platform::GetLastError();
  EXPECT_FALSE(platform::StartService(service));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(WaitFor([&] { return State(service) == platform::SERVICE_RUNNING; }));
  record = platform::FindServiceRecord(u"Quorvane");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(platform::ProcessAlive(record->pid));

  // The service set BACKUP_IDLE: a request is taken.
  ASSERT_TRUE(WaitFor([] { return GetBackupStatus() == BACKUP_IDLE; }));
  ASSERT_EQ(BackupNow(u"Nightly run"), 0);
  ASSERT_TRUE(WaitFor([&] { return WorkerLog().find("start\t") != std::string::npos; }));
  std::istringstream log(WorkerLog());
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first.substr(first.find('\t', 6)), "\tcustom\tCustom - Nightly run");
  EXPECT_EQ(BackupNow(u"Second"), -2) << "pending while the worker runs";

  // Stop by SIGTERM: the service reports STOPPED and sets the exit event; the
  // worker it started ends by itself.
  platform::SERVICE_STATUS status;
  ASSERT_TRUE(platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitFor([&] { return State(service) == platform::SERVICE_STOPPED; }));
  ASSERT_TRUE(WaitFor([&] { return !platform::ProcessAlive(record->pid); }));
  EXPECT_TRUE(ExitRequested());
  EXPECT_TRUE(WaitFor([&] { return WorkerLog().find("\texit-event") != std::string::npos; }));
  {
    platform::RegKey key;
    ASSERT_EQ(OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadSettingsDword(key, kSnapShotNumValue), 0u) << "a clean stop, nothing owed";
  }
  record = platform::FindServiceRecord(u"Quorvane");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, platform::SERVICE_STOPPED) << "reported by the service itself";

  EXPECT_EQ(RunToEnd(u"sc stop Quorvane"), 1u) << "not active";
  EXPECT_EQ(RunToEnd(u"sc delete Quorvane"), 0u);
  EXPECT_FALSE(platform::FindServiceRecord(u"Quorvane").has_value());
}

TEST_F(ServiceProcessTest, AfterAKillTheFirstTriggeredJobIsWeekly) {
  const int64_t now = platform::UnixTime();  // this process's clock stays unshifted
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kSnapShotNumValue, 0), platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kLastFullTimeValue, static_cast<uint32_t>(now)),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kFrequencyValue, 1), platform::ERROR_SUCCESS);  // 15 minutes
  }
  platform::ScHandle manager = platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
  platform::ScHandle service = platform::CreateService(
      manager, u"Quorvane", u"Quorvane", platform::SERVICE_ALL_ACCESS, platform::SERVICE_WIN32_OWN_PROCESS,
      platform::SERVICE_AUTO_START, platform::SERVICE_ERROR_NORMAL,
      platform::GetProgramFolder() + u"\\QVNsvr.exe");
  ASSERT_TRUE(service.valid());

  // Between two quarter-hours the first run starts no job; then it is killed.
  const int64_t quarter = 900;
  ::setenv("QVN_CLOCK_OFFSET", std::to_string((now / quarter) * quarter + 300 - now).c_str(), 1);
  ASSERT_TRUE(platform::StartService(service));
  ASSERT_TRUE(WaitFor([&] { return State(service) == platform::SERVICE_RUNNING; }));
  const uint32_t pid = platform::FindServiceRecord(u"Quorvane")->pid;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return State(service) == platform::SERVICE_STOPPED; }))
      << "its process is gone";
  EXPECT_TRUE(WorkerLog().empty());

  // Started again a second before a quarter-hour: nothing at start, then the
  // realtime slot's job runs as the weekly job owed after the kill.
  ::setenv("QVN_CLOCK_OFFSET", std::to_string((now / quarter + 1) * quarter - 1 - now).c_str(), 1);
  ASSERT_TRUE(platform::StartService(service)) << platform::GetLastError();
  ASSERT_TRUE(WaitFor([&] { return !WorkerPids().empty(); }));
  std::istringstream log(WorkerLog());
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first.substr(first.find('\t', 6)), "\tweekly");
  // Reaped by the service (no longer even a zombie): its pass has judged it.
  const std::string proc = "/proc/" + std::to_string(WorkerPids()[0]);
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(proc); }));

  platform::SERVICE_STATUS status;
  ASSERT_TRUE(platform::ControlService(service, platform::SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitFor([&] { return State(service) == platform::SERVICE_STOPPED; }));
  platform::RegKey key;
  ASSERT_EQ(OpenSettingsKey(platform::KEY_READ, &key), platform::ERROR_SUCCESS);
  EXPECT_EQ(ReadSettingsDword(key, kSnapShotNumValue), 0u) << "the weekly job was seen done";
}

// `qvnhost service` drives the real service through the host's records:
// each command waits for what it asked and says what came of it.
TEST_F(ServiceProcessTest, QvnhostServiceCommandsDriveIt) {
  {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    // Nothing owed and nothing due while the test runs.
    ASSERT_EQ(WriteSettingsDword(key, kSnapShotNumValue, 0), platform::ERROR_SUCCESS);
    ASSERT_EQ(
        WriteSettingsDword(key, kLastFullTimeValue, static_cast<uint32_t>(platform::UnixTime())),
        platform::ERROR_SUCCESS);
    ASSERT_EQ(WriteSettingsDword(key, kFrequencyValue, 9), platform::ERROR_SUCCESS);
  }
  auto qvnhost = [](const std::string& command, std::string* out) {
    return platform::RunTool({std::string(QVN_BUILD_BIN_DIR) + "/qvnhost", "service", command},
                             out);
  };
  struct Step {
    const char* command;
    int code;
    std::string first_line;  // its start
  } steps[] = {
      {"install", 0,
       "service Quorvane installed: \"C:\\Program Files\\Quorvane\\QVNsvr.exe\", automatic start"},
      {"install", 0, "service Quorvane is installed already"},
      {"status", 0, "service Quorvane: STOPPED, exit code 0"},
      {"start", 0, "service Quorvane running, pid "},
      {"start", 0, "service Quorvane is running already, pid "},
      {"status", 0, "service Quorvane: RUNNING, pid "},
      {"stop", 0, "service Quorvane stopped"},
      {"stop", 0, "service Quorvane is not running"},
      {"remove", 0, "service Quorvane removed"},
      {"status", 1, "qvnhost service: Quorvane is not installed (qvnhost service install)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    std::string out;
    EXPECT_EQ(qvnhost(step.command, &out), step.code) << out;
    EXPECT_EQ(out.substr(0, step.first_line.size()), step.first_line) << out;
    if (std::string(step.command) == "start") {
      std::optional<platform::ServiceRecord> record = platform::FindServiceRecord(u"Quorvane");
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(platform::ProcessAlive(record->pid));
      EXPECT_NE(out.find(std::to_string(record->pid)), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(ExitRequested()) << "the stop signalled the exit event";
}

TEST_F(ServiceProcessTest, ProgramStartedFromConsoleEndsAtOnce) {
  EXPECT_EQ(RunToEnd(u"QVNsvr.exe"), 0u);
  EXPECT_EQ(GetBackupStatus(), BACKUP_NO_SERVICE);
}

}  // namespace
}  // namespace qvn
