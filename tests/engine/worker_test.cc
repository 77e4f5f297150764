// The backup worker's job words: which run each makes, the status and the
// settings-key times it leaves, and its exit codes.
#include "worker/worker.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_host.h"

namespace qvn::worker {
namespace {

// The fakes are plain functions with no context argument, so they leave what they saw, and find
// what to return, in the one global g_calls. The tests read a status still at 0 as the worker
// having set none.
struct Calls {
  int32_t method = -1;
  std::u16string name;
  int32_t status = 0;
  int32_t result = 0;
  int runs = 0;
  std::vector<int> prune_modes;
  int updates = 0;
  int prune_result = 0;   // what each Prune returns
  int update_result = 0;  // what Update returns
};
Calls g_calls;

int32_t FakeDoBackup(int32_t method, const char16_t* name) {
  ++g_calls.runs;
  g_calls.method = method;
  g_calls.name = name;
  return g_calls.result;
}
int32_t FakeSetStatus(int32_t status) { return g_calls.status = status; }
int FakePrune(int space_mode) {
  g_calls.prune_modes.push_back(space_mode);
  return g_calls.prune_result;
}
int FakeUpdate() {
  ++g_calls.updates;
  return g_calls.update_result;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_calls outlives each fixture object, so without this reset the counts and prune modes of
    // one test would carry into the next.
    g_calls = Calls();
    platform::SetClockForTest(&clock_);
  }
  // The clock is a member of the fixture, so the platform must let go of its address before the
  // fixture is destroyed.
  void TearDown() override { platform::SetClockForTest(nullptr); }
  int Run(std::vector<std::string> args) {
    err_.str("");
    return RunWorker(args, WorkerEngine{&FakeDoBackup, &FakeSetStatus, &FakePrune, &FakeUpdate}, err_);
  }
  ServiceValues Times() {
    platform::RegKey key;
    // When the key can't be opened the result is a default ServiceValues, so a missing key fails
    // no test by itself.
    if (OpenSettingsKey(platform::KEY_READ, &key) != platform::ERROR_SUCCESS) return {};
    return ReadServiceValues(key);
  }

  // Time is fixed so that a recorded time can be compared exactly.
  platform::FakeClock clock_{1772600767};
  test::TempHost host_;
  std::ostringstream err_;
};

TEST_F(WorkerTest, ScheduledJobsRunTheirMethodAndRecordTheirTime) {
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
    platform::RegKey key;
    // All three cases share one host, so both times go back to 0 before each run. Otherwise the
    // time that "daily" leaves in the incremental value would still be there when "weekly" expects
    // 0.
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)WriteSettingsDword(key, kLastFullTimeValue, 0);
    (void)WriteSettingsDword(key, kLastIncrFullTimeValue, 0);
    EXPECT_EQ(Run({c.job}), kExitSuccess);
    EXPECT_EQ(g_calls.method, c.method);
    EXPECT_EQ(g_calls.status, BACKUP_IDLE);  // also when nothing was configured
    EXPECT_EQ(Times().last_full_time, c.full_time ? 1772600767u : 0u);
    EXPECT_EQ(Times().last_incr_full_time, c.incr_time ? 1772600767u : 0u);
  }
}

TEST_F(WorkerTest, AFailedRunCarriesItsResultAndRecordsNothing) {
  for (int32_t result : {-1, -2}) {
    SCOPED_TRACE(result);
    g_calls = Calls();
    g_calls.result = result;
    // The two failures must stay distinguishable to the caller: -1 gives kExitFailed and -2 gives
    // kExitImageNotWritten.
    EXPECT_EQ(Run({"weekly"}), result == -1 ? kExitFailed : kExitImageNotWritten);
    EXPECT_EQ(g_calls.status, 0);  // the run's own failure status stays
    EXPECT_EQ(Times().last_full_time, 0u);
  }
}

TEST_F(WorkerTest, CustomPassesTheNameUnchanged) {
  EXPECT_EQ(Run({"custom", "Custom - Monday night"}), kExitSuccess);
  EXPECT_EQ(g_calls.method, METHOD_CUSTOM);
  EXPECT_EQ(g_calls.name, u"Custom - Monday night");
  EXPECT_EQ(g_calls.status, 0);  // BACKUP_CUSTOM_DONE is the run's to set
  // Words split by a launcher that dropped the quotes, or the quotes kept.
  EXPECT_EQ(Run({"custom", "\"Custom", "-", "x\""}), kExitSuccess);
  // The three words are joined with single spaces and the outer quotes are dropped.
  EXPECT_EQ(g_calls.name, u"Custom - x");
}

TEST_F(WorkerTest, PruneJobPrunesByAgeThenSpaceThenUpdates) {
  struct Case {
    int prune_result;
    int update_result;
    // The space_mode of each Prune call in order: {0, 1} is the age pass followed by the space
    // pass, {0} a job that ended after the first.
    std::vector<int> modes;
    int updates;
    int exit_code;
  };
  // Only a negative result is a failure; 1 from either step still lets the job go on and succeed.
  const Case cases[] = {
      {0, 0, {0, 1}, 1, kExitSuccess},
      {1, 1, {0, 1}, 1, kExitSuccess},
      {-1, 0, {0}, 0, kExitFailed},  // a failed step ends the job
      {0, -1, {0, 1}, 1, kExitFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prune_result * 10 + c.update_result);
    g_calls = Calls();
    g_calls.prune_result = c.prune_result;
    g_calls.update_result = c.update_result;
    EXPECT_EQ(Run({"prune"}), c.exit_code);
    EXPECT_EQ(g_calls.prune_modes, c.modes);
    EXPECT_EQ(g_calls.updates, c.updates);
    // Idle is set only once every step has succeeded; a failed job leaves the status untouched.
    EXPECT_EQ(g_calls.status, c.exit_code == kExitSuccess ? BACKUP_IDLE : 0);
    EXPECT_EQ(g_calls.runs, 0);
  }
}

TEST_F(WorkerTest, UnknownWordsDoNoRun) {
  // In turn: no word at all, an unknown job, "custom" without its name, and a surplus word after a
  // valid job.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"hourly"}, {"custom"}, {"weekly", "extra"}}) {
    EXPECT_EQ(Run(args), kExitUsage);
  }
  // Nothing resets g_calls inside the loop, so this one check covers all four calls.
  EXPECT_EQ(g_calls.runs, 0);
  for (int code : {kExitSuccess, kExitFailed, kExitImageNotWritten, kExitUsage}) {
    EXPECT_NE(code, 259);
  }
}

}  // namespace
}  // namespace qvn::worker
