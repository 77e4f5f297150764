// Threads as the Windows calls give them: CreateThread, a wait with a
// time-out, the exit code. A Thread that is closed while its routine runs
// leaves the routine running (it ends with the process), as closing a thread
// handle does; so a caller that gave up waiting may return while the thread
// still works, and whatever the routine uses must be kept alive by the
// routine itself (a shared_ptr it captures).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class Thread {
 public:
  Thread();
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // Closes the handle; the routine runs on if it has not ended.
  void Close();
  struct State;
  [[nodiscard]] State* state() const { return state_.get(); }
  explicit Thread(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Starts |routine| on a new thread; its result becomes the thread's exit
// code. False with the last error set when no thread can be started (fault
// hook kCreateThread).
bool CreateThread(std::function<uint32_t()> routine, Thread* thread);
// WAIT_OBJECT_0 once the routine has returned, WAIT_TIMEOUT after
// |milliseconds| (INFINITE waits for good), WAIT_FAILED for an invalid Thread.
[[nodiscard]] uint32_t WaitForSingleObject(Thread& thread, uint32_t milliseconds);
// STILL_ACTIVE while the routine runs, then its result.
bool GetExitCodeThread(const Thread& thread, uint32_t* exit_code);

}  // namespace platform
