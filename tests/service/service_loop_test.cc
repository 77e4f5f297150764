// The service's start-up and schedule loop, a pass at a time with a fake
// clock, and the fake worker (qvntest_fake_worker installed as QVNBackup).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/exports.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/objects.h"
#include "platform/services.h"
#include "service/service.h"
#include "tests/support/engine_host.h"

namespace qvn::service {
namespace {

using Args = std::vector<std::string>;

// Saturday 2026-12-26 00:00:00 UTC; the tests run with TZ=UTC.
constexpr int64_t kSaturday = 1798243200;
// Day 0 is the Saturday itself, so At(1, 10, 7) is Sunday 10:07 (kSaturday + 86400 + 36000 + 420)
// and day 7 the next Saturday. The LL factors keep the sums in 64 bits.
constexpr int64_t At(int day, int hour, int minute, int second = 0) {
  return kSaturday + day * 86400LL + hour * 3600LL + minute * 60LL + second;
}

// Allocated once and never freed, so a log call late in the process still finds it. The lines are
// shared by all tests here, hence the clear() before a test starts to collect.
std::vector<std::u16string>& CapturedLog() {
  static auto* lines = new std::vector<std::u16string>;
  return *lines;
}
void Capture(uint32_t, std::u16string_view line) { CapturedLog().emplace_back(line); }

// Just the three fields the trigger rules are tested on; tm_wday counts from Sunday as 0, so 1 is
// Monday and 6 Saturday.
std::tm Tm(int wday, int hour, int minute) {
  std::tm tm{};
  tm.tm_wday = wday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return tm;
}

// A full backup more than 604800 seconds old owes a weekly run, and a time of 0 counts as that
// old. Failing that, an incremental time more than 86400 seconds old owes a daily run, but there 0
// means never and owes nothing. Both limits are strict: exactly 7 days or exactly 1 day is not yet
// due.
TEST(ServiceRulesTest, CatchUpOwedJob) {
  constexpr uint32_t now = 2000000000u;
  struct Case {
    const char* what;
    uint32_t last_full, last_incr;
    int32_t kind;
  };
  const Case cases[] = {
      {"first start", 0, 0, SCHEDULE_WEEKLY},
      {"full reset to 0 by setup", 0, now - 100, SCHEDULE_WEEKLY},
      {"full 6 days, incr 25 hours", now - 6 * 86400, now - 25 * 3600, SCHEDULE_DAILY},
      {"incr never, full 2 days", now - 2 * 86400, 0, SCHEDULE_NONE},
      {"full exactly 7 days", now - 604800, 0, SCHEDULE_NONE},
      {"full 7 days and a second", now - 604801, 0, SCHEDULE_WEEKLY},
      {"incr exactly 1 day", now - 86400 * 3, now - 86400, SCHEDULE_NONE},
      {"incr 1 day and a second", now - 86400 * 3, now - 86401, SCHEDULE_DAILY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceValues v;
    v.last_full_time = c.last_full;
    v.last_incr_full_time = c.last_incr;
    EXPECT_EQ(CatchUpKind(v, now), c.kind);
  }
}

// MaintainTime is a half-hour slot of the day: 47 is 23:30 and 5 is 02:30. The daily slot beats a
// realtime one in the same minute, and becomes weekly on Saturday. For the longer intervals the
// daily hour H is added before the hour is divided: with 12 hours and H = 3, 9 + 3 = 12 and 21 + 3
// = 24 fire while 15 + 3 = 18 does not; with 4 hours and H = 1, 3 + 1 fires and 5 + 1 does not.
TEST(ServiceRulesTest, TriggersByFrequencyAndSlot) {
  struct Case {
    const char* what;
    uint32_t frequency, maintain_time;
    int wday, hour, minute;
    int32_t pending_before, pending_after;
  };
  // pending_before and pending_after check the ranking: weekly over daily over realtime. A trigger
  // may raise the pending job, never lower it.
  const Case cases[] = {
      {"daily 23:30 from slot 47", 3, 47, 1, 23, 30, SCHEDULE_NONE, SCHEDULE_DAILY},
      {"daily 00:00 from slot 0", 8, 0, 2, 0, 0, SCHEDULE_NONE, SCHEDULE_DAILY},
      {"15 minutes: the daily slot is daily", 1, 4, 1, 2, 0, SCHEDULE_NONE, SCHEDULE_DAILY},
      {"15 minutes: 02:15 realtime", 1, 4, 1, 2, 15, SCHEDULE_NONE, SCHEDULE_REALTIME},
      {"15 minutes: 02:16 nothing", 1, 4, 1, 2, 16, SCHEDULE_NONE, SCHEDULE_NONE},
      {"12 hours, daily 03:00: 09:00", 7, 6, 3, 9, 0, SCHEDULE_NONE, SCHEDULE_REALTIME},
      {"12 hours, daily 03:00: 21:00", 7, 6, 3, 21, 0, SCHEDULE_NONE, SCHEDULE_REALTIME},
      {"12 hours, daily 03:00: 15:00", 7, 6, 3, 15, 0, SCHEDULE_NONE, SCHEDULE_NONE},
      {"12 hours, daily 03:00: 03:00", 7, 6, 3, 3, 0, SCHEDULE_NONE, SCHEDULE_DAILY},
      {"4 hours, daily 01:00: 03:00 (hour + H)", 5, 2, 3, 3, 0, SCHEDULE_NONE, SCHEDULE_REALTIME},
      {"4 hours, daily 01:00: 05:00", 5, 2, 3, 5, 0, SCHEDULE_NONE, SCHEDULE_NONE},
      {"1 hour at :30 slot", 3, 5, 3, 7, 30, SCHEDULE_NONE, SCHEDULE_REALTIME},
      {"1 hour at :00 with a :30 slot", 3, 5, 3, 7, 0, SCHEDULE_NONE, SCHEDULE_NONE},
      {"24 hours: only the daily", 8, 0, 3, 5, 0, SCHEDULE_NONE, SCHEDULE_NONE},
      {"never: the daily slot still counts", 0, 0, 3, 0, 0, SCHEDULE_NONE, SCHEDULE_DAILY},
      {"frequency 9: no daily", 9, 0, 3, 0, 0, SCHEDULE_NONE, SCHEDULE_NONE},
      {"frequency 9: the weekly comes", 9, 0, 6, 0, 0, SCHEDULE_NONE, SCHEDULE_WEEKLY},
      {"saturday's slot is weekly", 1, 4, 6, 2, 0, SCHEDULE_DAILY, SCHEDULE_WEEKLY},
      {"realtime while daily pending", 1, 4, 1, 2, 15, SCHEDULE_DAILY, SCHEDULE_DAILY},
      {"daily while weekly pending", 1, 4, 1, 2, 0, SCHEDULE_WEEKLY, SCHEDULE_WEEKLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // LastTriggerTime starts at 0, so with 5000 as the current time the quiet minute after a
    // trigger cannot interfere.
    ScheduleLoopState state;
    state.Frequency = c.frequency;
    state.MaintainTime = c.maintain_time;
    state.PendingKind = c.pending_before;
    const bool fired = EvaluateTriggers(&state, Tm(c.wday, c.hour, c.minute), 5000);
    EXPECT_EQ(state.PendingKind, c.pending_after);
    // Only a rule that changed the pending job records the trigger.
    EXPECT_EQ(fired, c.pending_after != c.pending_before);
    EXPECT_EQ(state.LastTriggerTime, fired ? 5000u : 0u);
  }
}

// Within less than 60 seconds of the last trigger, in either direction, nothing fires. The
// distance has to be taken both ways: 30 seconds back is 999970 against 1000000, and a plain
// unsigned difference would wrap to 4294967266 and look long past. A clock set back an hour must
// fire again, or the schedule would stand still until the old time came round.
TEST(ServiceRulesTest, QuietMinuteAfterTriggerAndClockSetBack) {
  CapturedLog().clear();
  SetServiceLog(&Capture);
  struct Case {
    const char* what;
    int32_t seconds_since_trigger;
    bool fires;
  };
  const Case cases[] = {
      {"same pass", 0, false},
      {"59 seconds later", 59, false},
      {"60 seconds later", 60, true},
      {"clock set back 30 seconds", -30, false},
      {"clock set back 59 seconds", -59, false},
      {"clock set back an hour", -3600, true},
      {"clock set back a day", -86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScheduleLoopState state;
    state.Frequency = 1;
    state.LastTriggerTime = 1000000;
    const bool fired =
        EvaluateTriggers(&state, Tm(1, 4, 15), static_cast<uint32_t>(1000000 + c.seconds_since_trigger));
    EXPECT_EQ(fired, c.fires);
    EXPECT_EQ(state.PendingKind, c.fires ? SCHEDULE_REALTIME : SCHEDULE_NONE);
  }
  SetServiceLog(nullptr);
}

// The name has to serve as one folder name, so separators, drive colons, wildcards, quotes,
// control characters and dot names are refused. A trailing dot or space is refused as well,
// because Windows drops them; inner dots and double spaces stay.
TEST(ServiceRulesTest, CustomNameMustBeOneFolderName) {
  for (std::u16string_view good : {u"Monday", u"My  backup 1", u"a.b", u"x-y_z (2)"}) {
    SCOPED_TRACE(platform::ToUtf8(good));
    EXPECT_TRUE(ValidCustomName(good));
  }
  for (std::u16string_view bad : {u"", u".", u"..", u"a\\b", u"a/b", u"..\\x", u"c:x", u"a\"b",
                                  u"a|b", u"a?b", u"a*b", u"a<b>", u"tab\there", u"trail.",
                                  u"trail "}) {
    SCOPED_TRACE(platform::ToUtf8(bad));
    EXPECT_FALSE(ValidCustomName(bad));
  }
}

// A frequency of 0 turns the weekly and the daily job into prune; with the other values tested the
// word follows the job.
TEST(ServiceRulesTest, WorkerCommands) {
  EXPECT_EQ(WorkerCommand(SCHEDULE_WEEKLY, 0), u"QVNBackup.exe prune");
  EXPECT_EQ(WorkerCommand(SCHEDULE_DAILY, 0), u"QVNBackup.exe prune");
  EXPECT_EQ(WorkerCommand(SCHEDULE_WEEKLY, 9), u"QVNBackup.exe weekly");
  EXPECT_EQ(WorkerCommand(SCHEDULE_DAILY, 3), u"QVNBackup.exe daily");
  EXPECT_EQ(WorkerCommand(SCHEDULE_REALTIME, 1), u"QVNBackup.exe realtime");
}

// A host with the engine loaded, the fake worker installed as QVNBackup, a
// fake clock, and the service's state reset.
class ServiceLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    host_ = std::make_unique<test::EngineHost>();
    host_->InstallPrograms();
    const std::string worker = host_->root() + "/programs/QVNBackup";
    // InstallPrograms may have put a file here, and create_symlink fails on an existing path.
    std::filesystem::remove(worker);
    std::filesystem::create_symlink(std::string(QVN_BUILD_BIN_DIR) + "/qvntest_fake_worker", worker);
    platform::SetClockForTest(&clock_);
    ResetServiceForTest();
    CapturedLog().clear();
    SetServiceLog(&Capture);
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key_), platform::ERROR_SUCCESS);
  }

  // Workers are real processes using files in the host's folder, so the order matters: the release
  // file lets held ones go on, then their handles are waited for, and the host is removed last.
  // The log hook and the clock are global and have to be unset for the next test.
  void TearDown() override {
    // Every worker still running ends and is waited for before the host goes.
    test::WriteFileBytes(host_->root() + "/fake_worker.release", "");
    auto wait = [](platform::Process& p) {
      if (p) {
        EXPECT_EQ(platform::WaitForSingleObject(p, 20000), platform::WAIT_OBJECT_0);
      }
    };
    if (state_) {
      wait(state_->ScheduledWorker);
      wait(state_->CustomWorker);
      for (platform::Process& p : state_->finishing) wait(p);
      state_.reset();
    }
    for (std::thread& t : threads_) t.join();
    SetServiceLog(nullptr);
    platform::SetClockForTest(nullptr);
    key_.Close();
    host_.reset();
  }

  void SetDword(std::u16string_view name, uint32_t value) {
    ASSERT_EQ(WriteSettingsDword(key_, name, value), platform::ERROR_SUCCESS);
  }
  uint32_t Dword(std::u16string_view name) { return ReadSettingsDword(key_, name); }

  // Writes the whole file, so settings from an earlier call are gone; an empty text returns the
  // worker to plain success. A prefix such as weekly. narrows a key to that job.
  void Control(const std::string& text) {
    test::WriteFileBytes(host_->root() + "/fake_worker.ctl", text);
  }

  // Builds a new state, while the registry values and the Service() globals carry over from an
  // earlier start in the same test.
  void StartUp() {
    state_ = std::make_unique<ScheduleLoopState>();
    ASSERT_TRUE(ServiceStartUp(state_.get()));
  }

  // One pass and the loop's pause.
  void Pass() {
    SchedulePass(state_.get());
    // Under the fake clock this moves the time on by 3 seconds without waiting, so after a Pass
    // the time of that pass is clock_.Now() - 3.
    platform::Sleep(kLoopPauseMs);
  }

  // Waits for a worker the state holds to end (the worker is a real process).
  static void AwaitEnd(platform::Process& p) {
    ASSERT_TRUE(p.valid());
    ASSERT_EQ(platform::WaitForSingleObject(p, 20000), platform::WAIT_OBJECT_0);
  }

  // The argument vectors of the fake worker's starts, in order.
  std::vector<Args> Starts() const {
    // A line is split at tabs: the word start, one more field, then the arguments, so spaces
    // inside an argument survive. The size check keeps begin() + 2 within the vector. Before a
    // worker has logged anything the list is empty, which the tests use to show that nothing was
    // launched.
    std::vector<Args> starts;
    std::istringstream in(test::ReadFileBytes(host_->root() + "/fake_worker.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      std::string field;
      while (std::getline(f, field, '\t')) fields.push_back(field);
      if (fields.size() >= 2 && fields[0] == "start") starts.emplace_back(fields.begin() + 2, fields.end());
    }
    return starts;
  }
  std::string WorkerLog() const { return test::ReadFileBytes(host_->root() + "/fake_worker.log"); }

  bool LogHas(std::u16string_view text) const {
    for (const std::u16string& line : CapturedLog()) {
      if (line.find(text) != std::u16string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<test::EngineHost> host_;
  platform::FakeClock clock_{At(1, 10, 7)};  // Sunday 10:07: no slot of slot 0
  platform::RegKey key_;
  std::unique_ptr<ScheduleLoopState> state_;
  std::vector<std::thread> threads_;
};

// Both rounds owe the weekly job; frequency 0 changes the worker's command to prune, not the
// pending kind. With kSnapShotNumValue deleted the service is not taken to have crashed, so
// weekly_owed stays 0 and the job comes from the missing full backup time.
TEST_F(ServiceLoopTest, FirstStartOwesWeeklyOrPrune) {
  for (uint32_t frequency : {3u, 0u}) {
    SCOPED_TRACE(frequency);
    SetDword(kFrequencyValue, frequency);
    std::filesystem::remove(host_->root() + "/fake_worker.log");
    platform::RegKey key;
    ASSERT_EQ(CreateSettingsKey(platform::KEY_ALL_ACCESS, &key), platform::ERROR_SUCCESS);
    (void)platform::RegDeleteValue(key, kSnapShotNumValue);
    (void)platform::RegDeleteValue(key, kLastFullTimeValue);
    // An exit event left signalled by an earlier stop is reset at start.
    platform::Event exit_event = platform::CreateEvent(true, false, kExitEventName);
    // Manual-reset, so it stays signalled until StartUp clears it; otherwise the loop would see a
    // stop request at once.
    platform::SetEvent(exit_event);
    SetBackupStatus(BACKUP_FAILED);
    StartUp();
    EXPECT_EQ(platform::WaitForSingleObject(exit_event, 0), platform::WAIT_TIMEOUT);
    EXPECT_EQ(GetBackupStatus(), BACKUP_IDLE);
    // The value is 1 while the service runs, and a stop with nothing owed puts 0 back, so finding
    // 1 at a start means that a weekly run is owed.
    EXPECT_EQ(Dword(kSnapShotNumValue), 1u);
    EXPECT_EQ(Service().weekly_owed.load(), 0u);
    EXPECT_EQ(Service().current_state.load(), platform::SERVICE_RUNNING);
    EXPECT_EQ(state_->PendingKind, SCHEDULE_WEEKLY);

    Pass();  // launched in the first pass
    ASSERT_TRUE(state_->ScheduledWorker.valid());
    EXPECT_EQ(state_->RunningKind, SCHEDULE_WEEKLY);
    AwaitEnd(state_->ScheduledWorker);
    EXPECT_EQ(Starts(), (std::vector<Args>{{frequency == 0 ? "prune" : "weekly"}}));
    // Told to be quiet by the service's environment, its command line as it is.
    const std::string log = WorkerLog();
    const size_t quiet = log.find("quiet\t");
    ASSERT_NE(quiet, std::string::npos) << log;
    // quiet + 6 skips the word and its tab; the search then passes one field, and the value after
    // it has to be 1.
    EXPECT_EQ(log.substr(log.find('\t', quiet + 6), 3), "\t1\n");
    Pass();  // seen done
    EXPECT_FALSE(state_->ScheduledWorker.valid());
    EXPECT_EQ(state_->PendingKind, SCHEDULE_NONE);
    state_.reset();
  }
}

TEST_F(ServiceLoopTest, CatchUpDailyAndNothingOwed) {
  const uint32_t now = static_cast<uint32_t>(clock_.Now());
  SetDword(kSnapShotNumValue, 0);
  SetDword(kLastFullTimeValue, now - 6 * 86400);
  SetDword(kLastIncrFullTimeValue, now - 25 * 3600);
  SetDword(kFrequencyValue, 3);
  StartUp();
  EXPECT_EQ(state_->PendingKind, SCHEDULE_DAILY);
  Pass();
  AwaitEnd(state_->ScheduledWorker);
  EXPECT_EQ(Starts(), (std::vector<Args>{{"daily"}}));
  state_.reset();

  // StartUp set this to 1; left so, the second start would count as one after a crash.
  SetDword(kSnapShotNumValue, 0);
  SetDword(kLastIncrFullTimeValue, 0);
  SetDword(kLastFullTimeValue, now - 2 * 86400);
  StartUp();
  EXPECT_EQ(state_->PendingKind, SCHEDULE_NONE);
  Pass();
  EXPECT_FALSE(state_->ScheduledWorker.valid());
}

// After a crash the missing full backup time launches nothing at once; weekly_owed is set instead
// and turns the first triggered job into a weekly one. Passes run at 10:14:52, :55, :58 and
// 10:15:01, so the fourth is the first inside the 10:15 slot.
TEST_F(ServiceLoopTest, AfterCrashFirstTriggeredJobRunsWeekly) {
  SetDword(kSnapShotNumValue, 1);  // the service did not stop cleanly
  SetDword(kLastFullTimeValue, 0);
  SetDword(kFrequencyValue, 1);    // every 15 minutes
  clock_.Set(At(1, 10, 14, 52));   // Sunday, 8 seconds before a realtime slot
  StartUp();
  EXPECT_EQ(state_->PendingKind, SCHEDULE_NONE);
  EXPECT_EQ(Service().weekly_owed.load(), 1u);
  Pass();
  Pass();
  Pass();
  EXPECT_TRUE(Starts().empty()) << "nothing is launched at start";
  Pass();  // 10:15:01: the realtime slot, launched as weekly
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  EXPECT_EQ(state_->RunningKind, SCHEDULE_WEEKLY);
  AwaitEnd(state_->ScheduledWorker);
  EXPECT_EQ(Starts(), (std::vector<Args>{{"weekly"}}));
  Pass();
  EXPECT_EQ(Service().weekly_owed.load(), 0u) << "the weekly job was seen done";
}

TEST_F(ServiceLoopTest, EachTriggerLaunchesItsJobOnce) {
  SetDword(kSnapShotNumValue, 0);
  // A full backup on this Sunday keeps catch-up out of all three cases: the next Saturday at
  // 10:29:58 is still less than 7 days later.
  SetDword(kLastFullTimeValue, static_cast<uint32_t>(clock_.Now()));
  SetDword(kFrequencyValue, 2);      // every 30 minutes
  SetDword(kMaintainTimeValue, 21);  // daily at 10:30
  struct Case {
    const char* what;
    int64_t start;
    const char* job;
  };
  const Case cases[] = {
      {"realtime at 11:00", At(1, 10, 59, 58), "realtime"},
      {"daily at 10:30", At(1, 10, 29, 58), "daily"},
      {"weekly on saturday 10:30", At(7, 10, 29, 58), "weekly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(host_->root() + "/fake_worker.log");
    SetDword(kSnapShotNumValue, 0);  // each start clean
    clock_.Set(c.start);
    StartUp();
    // The slot's minute passes about twenty times; it fires once.
    for (int i = 0; i < 25; ++i) {
      // From second 58, the 25 passes span 72 seconds, the whole slot minute included. A trigger
      // at second 1 and the last pass of the minute at second 58 are 57 seconds apart, so the
      // quiet minute is just long enough to prevent a second launch.
      Pass();
      if (state_->ScheduledWorker) AwaitEnd(state_->ScheduledWorker);
    }
    EXPECT_EQ(Starts(), (std::vector<Args>{{c.job}}));
    state_.reset();
  }
}

TEST_F(ServiceLoopTest, OneRunAtATime) {
  SetDword(kFrequencyValue, 3);
  StartUp();  // weekly owed
  // A run in another thread holds the one-run mutex.
  std::atomic<bool> held{false}, release{false};
  // A mutex belongs to a thread and can be taken again by its owner, so the competing run has to
  // be another thread.
  threads_.emplace_back([&] {
    platform::Mutex m = platform::CreateMutex(false, kSingleMutexName);
    const bool owned = platform::WaitForSingleObject(m, 0) == platform::WAIT_OBJECT_0;
    EXPECT_TRUE(owned);
    held = true;
    while (!release) std::this_thread::yield();
    if (owned) platform::ReleaseMutex(m);
  });
  while (!held) std::this_thread::yield();
  Pass();
  Pass();
  EXPECT_FALSE(state_->ScheduledWorker.valid());
  EXPECT_EQ(state_->PendingKind, SCHEDULE_WEEKLY);
  EXPECT_EQ(GetBackupStatus(), BACKUP_IDLE) << "a busy probe leaves the status alone";
  EXPECT_TRUE(Starts().empty());
  release = true;
  threads_.back().join();
  threads_.pop_back();
  Pass();
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  // The probe never keeps the mutex.
  std::atomic<uint32_t> other{0};
  // Asked from a new thread: this thread could take a mutex it already owned, which would hide one
  // the probe had kept.
  std::thread([&] {
    platform::Mutex mine = platform::CreateMutex(false, kSingleMutexName);
    other = platform::WaitForSingleObject(mine, 0);
    platform::ReleaseMutex(mine);
  }).join();
  EXPECT_EQ(other.load(), platform::WAIT_OBJECT_0);
}

TEST_F(ServiceLoopTest, FailedJobPutBackAndRelaunchedAfterAPass) {
  SetDword(kSnapShotNumValue, 0);
  SetDword(kLastFullTimeValue, static_cast<uint32_t>(clock_.Now()));
  // The full backup is recent and the incremental time two days old, so the daily job is owed from
  // the start.
  SetDword(kLastIncrFullTimeValue, static_cast<uint32_t>(clock_.Now()) - 2 * 86400);
  SetDword(kFrequencyValue, 3);
  Control("daily.status=-1\ndaily.exit=1\n");
  StartUp();
  Pass();
  AwaitEnd(state_->ScheduledWorker);
  state_->PendingKind = SCHEDULE_REALTIME;  // a realtime job came while it ran
  Pass();  // failed: put back, outranking the realtime job; no launch in this pass
  EXPECT_FALSE(state_->ScheduledWorker.valid());
  EXPECT_EQ(state_->PendingKind, SCHEDULE_DAILY);
  EXPECT_EQ(Starts().size(), 1u);
  Control("");
  Pass();  // started again 3 seconds later, and succeeds
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  AwaitEnd(state_->ScheduledWorker);
  EXPECT_EQ(Starts(), (std::vector<Args>{{"daily"}, {"daily"}}));
  Pass();
  EXPECT_EQ(state_->PendingKind, SCHEDULE_NONE);
}

// A job whose worker keeps failing stays owed; its launches back off, the
// pause doubling from 3 s to an hour; the failure is logged once per change.
TEST_F(ServiceLoopTest, AFailingJobBacksOffAndStaysOwed) {
  SetDword(kFrequencyValue, 9);  // the weekly job alone, on Saturdays
  Control("weekly.status=-1\nweekly.exit=1\n");
  StartUp();  // weekly owed (LastFullTime 0)
  std::vector<int64_t> pauses;  // from a failure seen to the next launch
  int64_t failed_at = 0;
  for (int launches = 0; launches < 15;) {
    // Jumps to one pass before the retry time, so a pass 3 seconds early has to hold back and the
    // next one launches on time. With a pause of 12 the failure is seen at T, the clock stands at
    // T + 3, is set to T + 9, and the launch comes at T + 12. Pauses of 3 and 6 need no jump, and
    // the clock is never set backwards here.
    if (state_->retry_at > clock_.Now() + 3) clock_.Set(state_->retry_at - 3);
    Pass();
    if (state_->ScheduledWorker) {
      ++launches;
      if (failed_at != 0) pauses.push_back(clock_.Now() - 3 - failed_at);
      AwaitEnd(state_->ScheduledWorker);
      // Changes the failure after the fourth launch, so the log gets one line for status -1 and
      // one for -3, not fifteen.
      if (launches == 4) Control("weekly.status=-3\nweekly.exit=1\n");
      Pass();
      ASSERT_EQ(state_->PendingKind, SCHEDULE_WEEKLY) << "it stays owed";
      failed_at = clock_.Now() - 3;
    }
  }
  // Fifteen launches leave fourteen gaps. Doubling from 3 gives 3072 at the eleventh; the next
  // would be 6144 and is cut to 3600.
  EXPECT_EQ(pauses, (std::vector<int64_t>{3, 6, 12, 24, 48, 96, 192, 384, 768, 1536, 3072, 3600,
                                          3600, 3600}));
  const auto count = [](std::u16string_view text) {
    return std::count_if(CapturedLog().begin(), CapturedLog().end(), [&](const std::u16string& l) {
      return l.find(text) != std::u16string::npos;
    });
  };
  EXPECT_EQ(count(u"ScheduleLoop:weekly job failed (exit code 1, status -1); it stays owed"), 1);
  EXPECT_EQ(count(u"ScheduleLoop:weekly job failed (exit code 1, status -3); it stays owed"), 1);
  // Once it succeeds, the back-off is over.
  Control("");
  clock_.Set(state_->retry_at);
  Pass();
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  AwaitEnd(state_->ScheduledWorker);
  Pass();
  EXPECT_EQ(state_->PendingKind, SCHEDULE_NONE);
  EXPECT_EQ(state_->retry_at, 0);
  EXPECT_EQ(count(u"ScheduleLoop:weekly job done (worker "), 1);
  EXPECT_EQ(count(u"after 15 failed tries."), 1);
}

// The status word is shared with a custom run, which may change it after the scheduled worker
// ended, so the exit code decides: 0 is success even when the word says writing, 2 is failure even
// when it says idle.
TEST_F(ServiceLoopTest, ExitCodeTellsSuccessFromFailure) {
  SetDword(kFrequencyValue, 3);
  struct Case {
    const char* what;
    const char* control;
    int32_t status_before_pass;  // what a custom run did to the status word meanwhile
    bool failed;
  };
  const Case cases[] = {
      {"succeeded, custom run snapshotting since", "exit=0\nstatus=1\n", BACKUP_SNAPSHOT, false},
      {"succeeded without leaving idle", "exit=0\nstatus=5\n", BACKUP_WRITING, false},
      {"failed although idle", "exit=2\nstatus=1\n", BACKUP_IDLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both are set again for each case, so that its start is clean and owes the weekly job,
    // whatever the case before left.
    SetDword(kSnapShotNumValue, 0);
    SetDword(kLastFullTimeValue, 0);
    Control(c.control);
    StartUp();
    Pass();
    AwaitEnd(state_->ScheduledWorker);
    SetBackupStatus(c.status_before_pass);
    Pass();
    EXPECT_FALSE(state_->ScheduledWorker.valid());
    EXPECT_EQ(state_->PendingKind, c.failed ? SCHEDULE_WEEKLY : SCHEDULE_NONE);
    EXPECT_EQ(Service().weekly_owed.load(), 0u);
    state_.reset();
  }
}

TEST_F(ServiceLoopTest, WorkerSeenDoneWhileFinishingIsReaped) {
  SetDword(kFrequencyValue, 3);
  Control("running_status=1\nhold=1\n");  // idle at once, then post-processing
  StartUp();
  Pass();
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  const uint32_t pid = state_->ScheduledWorker.pid();
  // Wait until the worker has set its status.
  for (int i = 0; i < 2000 && Starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // StartUp leaves the status idle too, so idle tells something about the worker only once its
  // start is in the log.
  for (int i = 0; i < 2000 && GetBackupStatus() != BACKUP_IDLE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An idle status is enough for the job to count as done; the handle goes to finishing, so
  // ScheduledWorker is free while the process ends.
  Pass();
  EXPECT_FALSE(state_->ScheduledWorker.valid()) << "done while it still runs";
  ASSERT_EQ(state_->finishing.size(), 1u);
  EXPECT_TRUE(platform::ProcessAlive(pid));
  test::WriteFileBytes(host_->root() + "/fake_worker.release", "");
  for (int i = 0; i < 4000 && platform::ProcessAlive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(platform::ProcessAlive(pid));
  // An ended child keeps its /proc entry until its parent waits for it, which the next pass does
  // for the handles in finishing.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "a zombie until reaped";
  Pass();
  EXPECT_TRUE(state_->finishing.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "reaped";
}

TEST_F(ServiceLoopTest, AWorkerThatCannotStartBacksOffAndStaysOwed) {
  const std::string worker = host_->root() + "/programs/QVNBackup";
  std::filesystem::remove(worker);
  SetDword(kFrequencyValue, 3);
  StartUp();
  std::vector<int64_t> tries;
  for (int pass = 0; pass < 12; ++pass) {
    // A failed start sets BACKUP_FAILED; putting idle back before the pass makes that status mark
    // the passes in which a start was tried.
    SetBackupStatus(BACKUP_IDLE);
    Pass();
    if (GetBackupStatus() == BACKUP_FAILED) tries.push_back(clock_.Now() - 3);
  }
  // Twelve passes reach second 33; a fifth try would come at 21 + 24 = 45.
  ASSERT_EQ(tries.size(), 4u);  // at 0, 3, 9 and 21 s: pauses of 3, 6 and 12 s
  EXPECT_EQ(tries[1] - tries[0], 3);
  EXPECT_EQ(tries[2] - tries[1], 6);
  EXPECT_EQ(tries[3] - tries[2], 12);
  EXPECT_EQ(state_->PendingKind, SCHEDULE_WEEKLY);
  EXPECT_EQ(std::count_if(CapturedLog().begin(), CapturedLog().end(),
                          [](const std::u16string& l) {
                            return l.find(u"weekly job could not be started (error 2); it stays "
                                          u"owed") != std::u16string::npos;
                          }),
            1);
  // Installed again, the job starts at its next try.
  std::filesystem::create_symlink(std::string(QVN_BUILD_BIN_DIR) + "/qvntest_fake_worker", worker);
  clock_.Set(state_->retry_at);
  Pass();
  EXPECT_TRUE(state_->ScheduledWorker.valid());
}

// A custom request the service drops (a name that is no folder name, a
// worker that cannot be started) fails, so the client says so.
TEST_F(ServiceLoopTest, ADroppedCustomRequestFails) {
  SetDword(kSnapShotNumValue, 0);
  SetDword(kLastFullTimeValue, static_cast<uint32_t>(clock_.Now()));
  SetDword(kFrequencyValue, 3);
  StartUp();
  struct Case {
    const char16_t* name;
    bool worker_missing;
  } cases[] = {{u"..\\x", false}, {u"Fine name", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    if (c.worker_missing) std::filesystem::remove(host_->root() + "/programs/QVNBackup");
    SetBackupStatus(BACKUP_IDLE);
    // BackupNow accepts both names and returns 0; the name is judged in the service's pass, so the
    // refusal shows in the status.
    ASSERT_EQ(BackupNow(c.name), 0);
    Pass();
    EXPECT_FALSE(state_->CustomWorker.valid());
    char16_t name[254];
    EXPECT_EQ(GetBackupName(name), 0u) << "the request is cleared";
    EXPECT_EQ(GetBackupStatus(), BACKUP_FAILED);
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(ServiceLoopTest, CustomRequestRoad) {
  SetDword(kSnapShotNumValue, 0);
  SetDword(kLastFullTimeValue, static_cast<uint32_t>(clock_.Now()));
  SetDword(kFrequencyValue, 3);
  Control("custom.hold=1\n");
  EXPECT_EQ(BackupNow(u"Monday"), -1) << "no service has run";
  StartUp();
  EXPECT_EQ(BackupNow(u"My  backup 1"), 0);
  // There is room for one request, and it is held from BackupNow until the pass that sees the
  // worker ended.
  EXPECT_EQ(BackupNow(u"Second"), -2);
  Pass();
  ASSERT_TRUE(state_->CustomWorker.valid());
  EXPECT_EQ(BackupNow(u"Second"), -2) << "pending while the worker runs";
  Pass();
  test::WriteFileBytes(host_->root() + "/fake_worker.release", "");
  AwaitEnd(state_->CustomWorker);
  EXPECT_EQ(GetBackupStatus(), BACKUP_CUSTOM_DONE);
  Pass();  // ended: the request is cleared
  EXPECT_FALSE(state_->CustomWorker.valid());
  char16_t name[254];
  EXPECT_EQ(GetBackupName(name), 0u);
  // The prefix and the name reach the worker as one argument, with both spaces kept.
  EXPECT_EQ(Starts(), (std::vector<Args>{{"custom", "Custom - My  backup 1"}}));
  EXPECT_EQ(BackupNow(u"Again"), 0);

  // Names that are no folder name are dropped, never started.
  std::filesystem::remove(host_->root() + "/fake_worker.release");
  Pass();
  test::WriteFileBytes(host_->root() + "/fake_worker.release", "");
  AwaitEnd(state_->CustomWorker);
  Pass();
  for (const char16_t* bad : {u"..\\..\\Windows", u"a\" & rm -rf x \"", u"x:y"}) {
    SCOPED_TRACE(platform::ToUtf8(bad));
    ASSERT_EQ(BackupNow(bad), 0);
    Pass();
    EXPECT_FALSE(state_->CustomWorker.valid());
    EXPECT_EQ(GetBackupName(name), 0u);
  }
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(LogHas(u"is no folder name, dropped."));
}

TEST_F(ServiceLoopTest, CustomWorkerRunsBesideScheduledOne) {
  SetDword(kFrequencyValue, 3);
  Control("weekly.hold=1\n");
  StartUp();
  Pass();
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  // The custom run does not wait for the scheduled worker, which weekly.hold keeps alive until
  // TearDown writes the release file.
  ASSERT_EQ(BackupNow(u"Now"), 0);
  Pass();
  EXPECT_TRUE(state_->CustomWorker.valid()) << "started at once";
  EXPECT_TRUE(state_->ScheduledWorker.valid());
}

TEST_F(ServiceLoopTest, LocalTimeFailureIsLoggedAndLoopGoesOn) {
  SetDword(kSnapShotNumValue, 0);
  SetDword(kLastFullTimeValue, static_cast<uint32_t>(clock_.Now()));
  SetDword(kFrequencyValue, 1);
  clock_.Set(At(1, 10, 14, 58));
  StartUp();
  {
    // Fails the next two calls, one for each pass in the block: two failures, one log line. Those
    // passes skip the triggers and leave the slot unused, so the pass at 10:15:04 can still fire
    // it.
    platform::ScopedFault fault(platform::FaultCall::kLocalTime, u"", platform::ERROR_INVALID_PARAMETER, 2);
    Pass();  // 10:14:58
    Pass();  // 10:15:01, not evaluated
  }
  EXPECT_EQ(std::count_if(CapturedLog().begin(), CapturedLog().end(),
                          [](const std::u16string& l) { return l.find(u"localtime failed") != std::u16string::npos; }),
            1);
  EXPECT_EQ(Service().current_state.load(), platform::SERVICE_RUNNING);
  Pass();  // 10:15:04: the slot is still on
  EXPECT_TRUE(state_->ScheduledWorker.valid());
}

TEST_F(ServiceLoopTest, StopSetsExitEventAndRecordsWeeklyOwed) {
  SetDword(kFrequencyValue, 3);
  Control("hold=1\n");
  StartUp();  // clean first start: WeeklyOwed 0, weekly pending
  Pass();
  ASSERT_TRUE(state_->ScheduledWorker.valid());
  // The worker must have started before the stop, or its log could not show that the exit event
  // ended it.
  for (int i = 0; i < 2000 && Starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  ServiceCtrlHandler(platform::SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(Service().current_state.load(), platform::SERVICE_RUNNING) << "interrogation changes nothing";

  // Forced to 1 to see the flag reach the registry: a stop writes weekly_owed there, so the debt
  // survives to the next start; the clean round below writes 0.
  Service().weekly_owed = 1;
  ServiceCtrlHandler(platform::SERVICE_CONTROL_STOP);
  EXPECT_EQ(Service().current_state.load(), platform::SERVICE_STOPPED);
  EXPECT_EQ(Dword(kSnapShotNumValue), 1u);
  platform::Event exit_event = platform::OpenEvent(kExitEventName);
  ASSERT_TRUE(exit_event.valid());
  EXPECT_EQ(platform::WaitForSingleObject(exit_event, 0), platform::WAIT_OBJECT_0);
  EXPECT_TRUE(ExitRequested()) << "the engine's loops in this process see it too";
  // The loop ends at once, the watch thread before its first pass; the
  // running worker ends by itself on the exit event.
  ScheduleLoop(state_.get());
  // It returns because the exit event is set.
  EXPECT_EQ(VssWatchThread(), 0u);
  AwaitEnd(state_->ScheduledWorker);
  EXPECT_NE(WorkerLog().find("exit-event"), std::string::npos);

  // After a clean start no weekly run is owed: a shutdown records 0.
  ResetServiceForTest();
  state_.reset();
  SetDword(kSnapShotNumValue, 0);
  StartUp();
  EXPECT_EQ(Dword(kSnapShotNumValue), 1u);
  ServiceCtrlHandler(platform::SERVICE_CONTROL_SHUTDOWN);
  EXPECT_EQ(Dword(kSnapShotNumValue), 0u);
}

int g_vss_calls = 0;
// The comma counts the call and returns 0; a plain function is needed for the pointer, hence the
// global counter.
int CountingCheck() { return ++g_vss_calls, 0; }

TEST(ServiceWatchTest, WatchPassCallsCheckWhenBound) {
  g_vss_calls = 0;
  VssWatchPass();
  EXPECT_EQ(g_vss_calls, 0);
  SetCheckVSSFiles(&CountingCheck);
  VssWatchPass();
  VssWatchPass();
  EXPECT_EQ(g_vss_calls, 2);
  // The binding holds for the whole process, so it is taken off again.
  SetCheckVSSFiles(nullptr);
}

}  // namespace
}  // namespace qvn::service
