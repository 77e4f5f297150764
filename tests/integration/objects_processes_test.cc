// Named objects and the shared section across real processes. The children
// are this test program started again through the launcher, running one of
// the disabled ObjectsChild tests below; each reports through its exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/objects.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/shared_section.h"
#include "platform/system.h"
#include "tests/support/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The record the processes share.
struct Record {
  uint32_t mark;  // kMark in the initial bytes
  std::atomic<uint32_t> attached;
  std::atomic<uint32_t> ready;
};
constexpr uint32_t kMark = 0x51564E31;

SharedSection AttachRecord() {
  Record initial{kMark, {0}, {0}};
  return SharedSection::Attach(
      "ObjectsTest", std::span(reinterpret_cast<const std::byte*>(&initial), sizeof(initial)));
}
Record* RecordOf(const SharedSection& s) { return static_cast<Record*>(s.data()); }

constexpr int kFresh = 20;
constexpr int kNotFresh = 21;
constexpr int kAbandoned = 3;
constexpr int kTimedOut = 1;
constexpr int kBad = 99;

// ------------------------------------------------------------- the children

[[noreturn]] void ExitWith(int code) { std::_Exit(code); }

TEST(ObjectsChild, DISABLED_CountAttach) {
  SharedSection s = AttachRecord();
  if (!s.valid() || RecordOf(s)->mark != kMark) ExitWith(kBad);
  ++RecordOf(s)->attached;
  ExitWith(s.fresh() ? kFresh : kNotFresh);
}

TEST(ObjectsChild, DISABLED_ReportFresh) {
  SharedSection s = AttachRecord();
  if (!s.valid() || RecordOf(s)->mark != kMark) ExitWith(kBad);
  ExitWith(s.fresh() && RecordOf(s)->attached.load() == 0 ? kFresh : kNotFresh);
}

// Attaches, says so through the event "attached", and waits to be killed.
TEST(ObjectsChild, DISABLED_AttachAndHang) {
  SharedSection s = AttachRecord();
  Event attached = OpenEvent(u"attached");
  Event never = CreateEvent(true, false, u"never");
  if (!s.valid() || !attached.valid() || !never.valid()) ExitWith(kBad);
  ++RecordOf(s)->attached;
  SetEvent(attached);
  (void)WaitForSingleObject(never, INFINITE);
  ExitWith(kBad);
}

// A 0 ms wait: 0 when it got the mutex (and released it), kTimedOut when not.
TEST(ObjectsChild, DISABLED_TryMutex) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  if (!m.valid() || GetLastError() != ERROR_ALREADY_EXISTS) ExitWith(kBad);
  switch (WaitForSingleObject(m, 0)) {
    case WAIT_OBJECT_0:
      ExitWith(ReleaseMutex(m) ? 0 : kBad);
    case WAIT_TIMEOUT:
      ExitWith(kTimedOut);
    default:
      ExitWith(kBad);
  }
}

// Takes the mutex, sets "held", and releases it when "release" is set; never
// when it is not (then it waits to be killed).
TEST(ObjectsChild, DISABLED_HoldMutex) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  Event held = OpenEvent(u"held");
  Event release = OpenEvent(u"release");
  if (!m.valid() || !held.valid() || !release.valid()) ExitWith(kBad);
  if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) ExitWith(kBad);
  SetEvent(held);
  if (WaitForSingleObject(release, INFINITE) != WAIT_OBJECT_0) ExitWith(kBad);
  ExitWith(ReleaseMutex(m) ? 0 : kBad);
}

// Waits for the mutex without limit; kAbandoned when its holder died.
TEST(ObjectsChild, DISABLED_WaitMutex) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  if (!m.valid()) ExitWith(kBad);
  const uint32_t r = WaitForSingleObject(m, INFINITE);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) ExitWith(kBad);
  if (!ReleaseMutex(m)) ExitWith(kBad);
  ExitWith(r == WAIT_ABANDONED ? kAbandoned : 0);
}

// Counts itself ready and waits for "$$QVNEXITEVENT$".
TEST(ObjectsChild, DISABLED_WaitExitEvent) {
  SharedSection s = AttachRecord();
  Event exit_event = OpenEvent(u"$$QVNEXITEVENT$");
  if (!s.valid() || !exit_event.valid()) ExitWith(kBad);
  ++RecordOf(s)->ready;
  ExitWith(WaitForSingleObject(exit_event, INFINITE) == WAIT_OBJECT_0 ? 0 : kBad);
}

TEST(ObjectsChild, DISABLED_SetExitEvent) {
  Event exit_event = CreateEvent(true, false, u"$$QVNEXITEVENT$");
  if (!exit_event.valid() || GetLastError() != ERROR_ALREADY_EXISTS) ExitWith(kBad);
  ExitWith(SetEvent(exit_event) ? 0 : kBad);
}

// ------------------------------------------------------------- the parent

// A safety bound for waits on the children; never reached when all is well.
constexpr uint32_t kPatience = 60000;

class ObjectsProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto programs = platform::ToLinuxPath(GetProgramFolder());
    ASSERT_TRUE(programs.has_value());
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), *programs + "/objects_helper");
  }
  void TearDown() override {
    // No child outlives a failed test.
    for (Process& p : children_) {
      if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT) {
        TerminateProcess(p, 1);
        (void)WaitForSingleObject(p, INFINITE);
      }
    }
  }

  Process& Start(const std::string& mode) {
    const std::u16string line =
        u"objects_helper --gtest_also_run_disabled_tests --gtest_filter=ObjectsChild.DISABLED_" +
        std::u16string(mode.begin(), mode.end());
    Process p;
    EXPECT_TRUE(CreateProcess(line, CREATE_NO_WINDOW, &p)) << mode << ": " << GetLastError();
    children_.push_back(std::move(p));
    return children_.back();
  }

  static uint32_t ExitCode(Process& p) {
    EXPECT_EQ(WaitForSingleObject(p, kPatience), WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeProcess(p, &code));
    return code;
  }

  uint32_t Run(const std::string& mode) { return ExitCode(Start(mode)); }

  qvn::test::TempHost host_{false};
  std::list<Process> children_;  // stable references
};

TEST_F(ObjectsProcessesTest, OneSharedSectionUntilTheLastProcessIsGone) {
  SharedSection s = AttachRecord();
  ASSERT_TRUE(s.valid());
  EXPECT_TRUE(s.fresh());
  std::vector<Process*> counters;
  for (int i = 0; i < 3; ++i) counters.push_back(&Start("CountAttach"));
  for (Process* p : counters) EXPECT_EQ(ExitCode(*p), uint32_t{kNotFresh});
  EXPECT_EQ(RecordOf(s)->attached.load(), 3u);

  // The children are gone; this process keeps the section alive.
  EXPECT_EQ(Run("ReportFresh"), uint32_t{kNotFresh});
  s.Detach();
  EXPECT_EQ(Run("ReportFresh"), uint32_t{kFresh});

  // A process killed while attached lets go of it too.
  Event attached = CreateEvent(true, false, u"attached");
  Process& hanging = Start("AttachAndHang");
  ASSERT_EQ(WaitForSingleObject(attached, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(Run("ReportFresh"), uint32_t{kNotFresh});
  EXPECT_TRUE(TerminateProcess(hanging, 1));
  EXPECT_EQ(ExitCode(hanging), 1u);
  EXPECT_EQ(Run("ReportFresh"), uint32_t{kFresh});
}

TEST_F(ObjectsProcessesTest, HeldMutexFailsAZeroWaitInAnotherProcess) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(Run("TryMutex"), uint32_t{kTimedOut});
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(Run("TryMutex"), 0u);

  // And the other way round.
  Event held = CreateEvent(true, false, u"held");
  Event release = CreateEvent(true, false, u"release");
  Process& holder = Start("HoldMutex");
  ASSERT_EQ(WaitForSingleObject(held, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(m, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(release));
  EXPECT_EQ(ExitCode(holder), 0u);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(ObjectsProcessesTest, KilledHolderDoesNotBlockTheNextWaiter) {
  Mutex m = CreateMutex(false, u"$$QVNSINGLE$$");
  Event held = CreateEvent(true, false, u"held");
  Event release = CreateEvent(true, false, u"release");  // never set
  Process& holder = Start("HoldMutex");
  ASSERT_EQ(WaitForSingleObject(held, kPatience), WAIT_OBJECT_0);
  Process& waiter = Start("WaitMutex");
  EXPECT_TRUE(TerminateProcess(holder, 1));
  EXPECT_EQ(ExitCode(holder), 1u);
  // The waiter got it abandoned, released it and ended; it is sound again.
  EXPECT_EQ(ExitCode(waiter), uint32_t{kAbandoned});
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));

  // Killed with no other process waiting: this one is told.
  ResetEvent(held);
  Process& second = Start("HoldMutex");
  ASSERT_EQ(WaitForSingleObject(held, kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(TerminateProcess(second, 1));
  EXPECT_EQ(ExitCode(second), 1u);
  EXPECT_EQ(WaitForSingleObject(m, kPatience), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(Run("TryMutex"), 0u);
}

TEST_F(ObjectsProcessesTest, EventSetInOneProcessIsSeenByAllOthers) {
  SharedSection s = AttachRecord();
  Event exit_event = CreateEvent(true, false, u"$$QVNEXITEVENT$");
  ASSERT_TRUE(s.valid() && exit_event.valid());
  std::vector<Process*> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(&Start("WaitExitEvent"));
  // Let them block on it before another process sets it.
  const uint64_t give_up = GetTickCount64() + kPatience;
  while (RecordOf(s)->ready.load() < 3 && GetTickCount64() < give_up) Sleep(1);
  ASSERT_EQ(RecordOf(s)->ready.load(), 3u);
  for (Process* p : waiters) EXPECT_EQ(WaitForSingleObject(*p, 0), WAIT_TIMEOUT);

  EXPECT_EQ(Run("SetExitEvent"), 0u);
  for (Process* p : waiters) EXPECT_EQ(ExitCode(*p), 0u);
  EXPECT_EQ(WaitForSingleObject(exit_event, 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace platform
