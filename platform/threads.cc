/*
 * Runs a routine on a detached std::thread and lets callers wait for its end and read its result
 * through a shared State. The handle and the running routine each own that State, so either may go
 * first. CreateThread makes it, the new thread fills it in under its lock and signals, and the
 * wait and exit-code calls read it under the same lock.
 */
#include "platform/threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/objects.h"
#include "platform/processes.h"

namespace platform {

struct Thread::State {
  // Guards |done| and |exit_code|, which change together.
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  uint32_t exit_code = STILL_ACTIVE;
};

Thread::Thread() = default;
Thread::~Thread() = default;
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept = default;
Thread::Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
void Thread::Close() { state_.reset(); }

bool CreateThread(std::function<uint32_t()> routine, Thread* thread) {
  if (FaultHit(FaultCall::kCreateThread)) return false;
  auto state = std::make_shared<Thread::State>();
  try {
    // The routine's thread keeps the state alive: the handle may be closed first.
    std::thread([state, routine = std::move(routine)] {
      // Runs without the lock, so a timed wait or an exit-code query need not block until the
      // routine returns.
      const uint32_t code = routine();
      std::lock_guard<std::mutex> guard(state->lock);
      state->exit_code = code;
      state->done = true;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *thread = Thread(std::move(state));
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t WaitForSingleObject(Thread& thread, uint32_t milliseconds) {
  // Borrowed pointer: |thread| must keep its state for the whole wait.
  Thread::State* s = thread.state();
  if (s == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> guard(s->lock);
  if (milliseconds == INFINITE) {
    // The predicate covers a routine that ended before the wait began, and spurious wakeups.
    s->ended.wait(guard, [s] { return s->done; });
    return WAIT_OBJECT_0;
  }
  return s->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), [s] { return s->done; })
             ? WAIT_OBJECT_0
             : WAIT_TIMEOUT;
}

bool GetExitCodeThread(const Thread& thread, uint32_t* exit_code) {
  Thread::State* s = thread.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> guard(s->lock);
  *exit_code = s->exit_code;
  return true;
}

}  // namespace platform
