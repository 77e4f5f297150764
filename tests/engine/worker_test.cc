// The backup worker's job words: which run each makes, the status and the
// settings-key times it leaves, the retention after a run, its exit codes
// and the outcome line it prints.
#include "worker/worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "engine/log.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"

namespace qvn::worker {
namespace {

struct Calls {
  int32_t method = -1;
  std::u16string name;
  int32_t status = BACKUP_LAUNCHING;  // the shared status word, as the service left it
  int32_t result = 0;
  // What the fake run leaves in the status word when it ends (none: -100),
  // standing for the run itself or a custom run that ended meanwhile.
  int32_t status_after_run = BACKUP_IDLE;
  int runs = 0;
  std::vector<int> prune_modes;
  int updates = 0;
  std::vector<int> prune_results = {0, 0};  // what Prune(0) and Prune(1) return
  int update_result = 0;
};
Calls g_calls;

int32_t FakeDoBackup(int32_t method, const char16_t* name) {
  ++g_calls.runs;
  g_calls.method = method;
  g_calls.name = name;
  // What a failing run logs, and a line of another level.
  if (g_calls.result != 0) {
    WriteLog(LOG_INFO, u"DoBackup: step one.");
    WriteLog(LOG_WARNING, u"DoBackup:CreateDirectory failed.");
    WriteLog(LOG_WARNING, u"DoBackup: cannot create D:\\QVNImageBackup\\x (error 5).");
  }
  if (g_calls.status_after_run != -100) g_calls.status = g_calls.status_after_run;
  return g_calls.result;
}
int32_t FakeSetStatus(int32_t status) { return g_calls.status = status; }
int32_t FakeGetStatus() { return g_calls.status; }
int FakePrune(int space_mode) {
  g_calls.prune_modes.push_back(space_mode);
  return g_calls.prune_results[space_mode != 0];
}
int FakeUpdate() {
  ++g_calls.updates;
  return g_calls.update_result;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = Calls();
    platform::SetClockForTest(&clock_);
    test::ConfigureRun(u"D:", u"C");
  }
  void TearDown() override {
    ::unsetenv("QVN_WORKER_QUIET");
    platform::SetClockForTest(nullptr);
  }
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunWorker(
        args,
        WorkerEngine{&FakeDoBackup, &FakeSetStatus, &FakeGetStatus, &FakePrune, &FakeUpdate},
        out_, err_);
  }
  std::string FirstLine() const {
    const std::string text = err_.str();
    return text.substr(0, text.find('\n'));
  }
  ServiceValues Times() {
    platform::RegKey key;
    if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) return {};
    return ReadServiceValues(key);
  }
  void ResetTimes() {
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsDword(key, kLastFullTimeValue, 0);
    (void)WriteSettingsDword(key, kLastIncrFullTimeValue, 0);
  }

  platform::FakeClock clock_{1772600767};
  test::EngineHost host_;
  std::ostringstream out_, err_;
};

TEST_F(WorkerTest, ScheduledJobsRunTheirMethodRecordTheirTimeAndApplyRetention) {
  struct Case {
    const char* job;
    int32_t method;
    bool full_time, incr_time;
  } cases[] = {{"realtime", METHOD_INCREMENTAL, false, false},
               {"daily", METHOD_CUMULATIVE, false, true},
               {"weekly", METHOD_DIFFERENTIAL, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    g_calls = Calls();
    ResetTimes();
    EXPECT_EQ(Run({c.job}), kExitSuccess);
    EXPECT_EQ(g_calls.method, c.method);
    EXPECT_EQ(g_calls.status, BACKUP_IDLE);
    EXPECT_EQ(Times().last_full_time, c.full_time ? 1772600767u : 0u);
    EXPECT_EQ(Times().last_incr_full_time, c.incr_time ? 1772600767u : 0u);
    EXPECT_EQ(g_calls.prune_modes, (std::vector<int>{0, 1}));
    EXPECT_EQ(g_calls.updates, 1);
    EXPECT_EQ(FirstLine(), std::string("QVNBackup ") + c.job +
                               ": done, a recovery point was made, retention applied");
  }
}

// Without a Destination (or a Source) DoBackup returns 0 without a run: no
// time is recorded and nothing is pruned.
TEST_F(WorkerTest, NothingConfiguredMakesNoRunAndRecordsNothing) {
  test::ConfigureRun(u"", u"C");
  ResetTimes();
  g_calls.status_after_run = -100;  // DoBackup leaves the status alone
  EXPECT_EQ(Run({"weekly"}), kExitSuccess);
  EXPECT_EQ(g_calls.runs, 1);
  EXPECT_EQ(Times().last_full_time, 0u);
  EXPECT_TRUE(g_calls.prune_modes.empty());
  EXPECT_EQ(g_calls.status, BACKUP_IDLE);
  EXPECT_EQ(FirstLine(),
            "QVNBackup weekly: no run made, nothing to back up: Destination of "
            "HKEY_LOCAL_MACHINE\\Software\\Quorvane is empty (error 0)");
  test::ConfigureRun(u"D:", u"");
  EXPECT_EQ(Run({"custom", "Custom - x"}), kExitSuccess);
  EXPECT_EQ(FirstLine(),
            "QVNBackup custom \"Custom - x\": no run made, nothing to back up: Source of "
            "HKEY_LOCAL_MACHINE\\Software\\Quorvane is empty (error 0)");
}

// BACKUP_IDLE is set by a job that made no run, and only while the status
// still says the service's BACKUP_LAUNCHING: a custom run that waited for the
// one-run mutex and ended before the worker keeps its outcome.
TEST_F(WorkerTest, IdleIsSetOnlyWhileTheStatusSaysLaunching) {
  struct Case {
    const char* what;
    const char* job;
    std::u16string_view destination;
    int32_t before, after_run, expected;
  } cases[] = {
      {"no run, status launching", "weekly", u"", BACKUP_LAUNCHING, -100, BACKUP_IDLE},
      {"no run, a custom run ended first", "daily", u"", BACKUP_CUSTOM_DONE, -100,
       BACKUP_CUSTOM_DONE},
      {"a run, then a custom run ended while it merged", "weekly", u"D:", BACKUP_LAUNCHING,
       BACKUP_CUSTOM_DONE, BACKUP_CUSTOM_DONE},
      {"a run that left a failure of a custom run", "realtime", u"D:", BACKUP_LAUNCHING,
       BACKUP_NO_ACCESS, BACKUP_NO_ACCESS},
      {"prune, status launching", "prune", u"D:", BACKUP_LAUNCHING, -100, BACKUP_IDLE},
      {"prune, a custom run ended first", "prune", u"D:", BACKUP_CUSTOM_DONE, -100,
       BACKUP_CUSTOM_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ConfigureRun(c.destination, u"C");
    g_calls = Calls();
    g_calls.status = c.before;
    g_calls.status_after_run = c.after_run;
    EXPECT_EQ(Run({c.job}), kExitSuccess);
    EXPECT_EQ(g_calls.status, c.expected);
  }
}

// Retention is Prune(0), Prune(1) and Update, each run whatever the others
// returned; after a scheduled run a failure of it does not fail the job (the
// point is made, and the service would run it again).
TEST_F(WorkerTest, RetentionRunsEveryStepAndSaysWhichFailed) {
  struct Case {
    const char* job;
    std::vector<int> prune_results;
    int update_result;
    int exit_code;
    std::string first_line;
  };
  const std::string log = platform::ToLinuxPath(LogPath()).value();
  const Case cases[] = {
      {"prune", {0, 0}, 0, kExitSuccess, "QVNBackup prune: done"},
      {"prune", {1, 0}, 1, kExitSuccess, "QVNBackup prune: done"},
      {"prune", {-1, 0}, 0, kExitFailed,
       "QVNBackup prune: failed (Prune(0) -1); no warning or error was logged in " + log},
      {"prune", {0, -1}, -1, kExitFailed,
       "QVNBackup prune: failed (Prune(1) -1, Update -1); no warning or error was logged in " +
           log},
      {"daily", {-1, 0}, 0, kExitSuccess,
       "QVNBackup daily: done, a recovery point was made; retention failed (Prune(0) -1); no "
       "warning or error was logged in " +
           log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    g_calls = Calls();
    g_calls.prune_results = c.prune_results;
    g_calls.update_result = c.update_result;
    EXPECT_EQ(Run({c.job}), c.exit_code);
    EXPECT_EQ(g_calls.prune_modes, (std::vector<int>{0, 1}));
    EXPECT_EQ(g_calls.updates, 1);
    EXPECT_EQ(FirstLine(), c.first_line);
  }
}

TEST_F(WorkerTest, AFailedRunRecordsNothingAndShowsTheLogsLastProblems) {
  WriteLog(LOG_ERROR, u"an error of an earlier job");
  for (int32_t result : {-1, -2}) {
    SCOPED_TRACE(result);
    ResetTimes();
    g_calls = Calls();
    g_calls.result = result;
    g_calls.status_after_run = -100;
    EXPECT_EQ(Run({"weekly"}), result == -1 ? kExitFailed : kExitImageNotWritten);
    EXPECT_EQ(g_calls.status, BACKUP_LAUNCHING);  // the run's own status stays
    EXPECT_EQ(Times().last_full_time, 0u);
    EXPECT_TRUE(g_calls.prune_modes.empty());
    // The job's own warnings and errors, with the log's Linux path.
    std::istringstream lines(err_.str());
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << err_.str();
    EXPECT_EQ(got[0], "QVNBackup weekly: failed (DoBackup " + std::to_string(result) +
                          "); the last warnings and errors in " +
                          platform::ToLinuxPath(LogPath()).value() + ":");
    EXPECT_NE(got[1].find("Warning: DoBackup:CreateDirectory failed."), std::string::npos);
    EXPECT_NE(got[2].find("Warning: DoBackup: cannot create D:\\QVNImageBackup\\x (error 5)."),
              std::string::npos);
  }
}

TEST_F(WorkerTest, QuietByOptionOrEnvironmentPrintsNothing) {
  g_calls.result = -1;
  EXPECT_EQ(Run({"--quiet", "weekly"}), kExitFailed);
  EXPECT_EQ(err_.str(), "");
  ::setenv("QVN_WORKER_QUIET", "1", 1);
  EXPECT_EQ(Run({"custom", "Custom - x"}), kExitFailed);
  EXPECT_EQ(err_.str(), "");
  ::setenv("QVN_WORKER_QUIET", "0", 1);
  EXPECT_EQ(Run({"weekly"}), kExitFailed);
  EXPECT_NE(err_.str(), "");
}

TEST_F(WorkerTest, CustomPassesTheNameUnchangedAndAppliesNoRetention) {
  g_calls.status_after_run = BACKUP_CUSTOM_DONE;
  EXPECT_EQ(Run({"custom", "Custom - Monday night"}), kExitSuccess);
  EXPECT_EQ(g_calls.method, METHOD_CUSTOM);
  EXPECT_EQ(g_calls.name, u"Custom - Monday night");
  EXPECT_EQ(g_calls.status, BACKUP_CUSTOM_DONE);  // the run's to set
  EXPECT_TRUE(g_calls.prune_modes.empty());
  EXPECT_EQ(FirstLine(), "QVNBackup custom \"Custom - Monday night\": done");
  // Words split by a launcher that dropped the quotes, or the quotes kept.
  EXPECT_EQ(Run({"custom", "\"Custom", "-", "x\""}), kExitSuccess);
  EXPECT_EQ(g_calls.name, u"Custom - x");
}

TEST_F(WorkerTest, WrongCommandLinesDoNoRun) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"hourly"}, {"custom"}, {"weekly", "extra"}, {"--loud"}}) {
    EXPECT_EQ(Run(args), kExitUsage);
  }
  EXPECT_EQ(Run({"--help"}), kExitSuccess);
  EXPECT_EQ(out_.str().rfind("usage: QVNBackup", 0), 0u);
  EXPECT_EQ(g_calls.runs, 0);
  for (int code : {kExitSuccess, kExitFailed, kExitImageNotWritten, kExitUsage}) {
    EXPECT_NE(code, 259);
  }
}

}  // namespace
}  // namespace qvn::worker
