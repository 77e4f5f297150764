// Threads with a timed wait: the routine's result as the exit code, a wait
// that gives up, a closed handle that leaves the routine running.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/objects.h"
#include "platform/processes.h"

namespace platform {
namespace {

TEST(ThreadsTest, AWaitEndsWithTheRoutineOrGivesUp) {
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  Thread thread;
  ASSERT_TRUE(CreateThread(
      [go, done] {
        while (!*go) std::this_thread::yield();
        *done = true;
        return uint32_t{0xFFFFFFFF};
      },
      &thread));
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  *go = true;
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);

  // A handle closed before the routine ends leaves it running.
  *done = false;
  *go = false;
  Thread other;
  ASSERT_TRUE(CreateThread(
      [go, done] {
        while (!*go) std::this_thread::yield();
        *done = true;
        return uint32_t{1};
      },
      &other));
  other.Close();
  *go = true;
  while (!*done) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_FAILED);
}

TEST(ThreadsTest, AThreadThatCannotStart) {
  ScopedFault fault(FaultCall::kCreateThread, u"", ERROR_NOT_ENOUGH_MEMORY);
  Thread thread;
  EXPECT_FALSE(CreateThread([] { return uint32_t{0}; }, &thread));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(thread.valid());
}

}  // namespace
}  // namespace platform
