// Named kernel objects in one host-wide namespace: mutexes and events
// (doc/objects.md).
//
// Each name is a small file under the host's "objects" folder, mapped shared
// by every process that opens it. A mutex is a robust, recursive,
// process-shared pthread mutex: when its owner dies the next waiter acquires
// it and is told it was abandoned, never hangs. An event is a shared atomic
// word waited on with a futex. An object starts from its initial state when
// the first process opens it after all had closed it (as Windows destroys a
// named object with its last handle); a crash drops a process's hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Results of a wait.
inline constexpr uint32_t WAIT_OBJECT_0 = 0x00000000;
inline constexpr uint32_t WAIT_ABANDONED = 0x00000080;
inline constexpr uint32_t WAIT_TIMEOUT = 0x00000102;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

class Mutex {
 public:
  // Out of line (in objects.cc): the destructor of the incomplete State must not be
  // instantiated here.
  Mutex();
  ~Mutex();
  Mutex(Mutex&& other) noexcept;
  Mutex& operator=(Mutex&& other) noexcept;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void Close();
  struct State;
  [[nodiscard]] State* state() const { return state_.get(); }
  explicit Mutex(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class Event {
 public:
  // Out of line (in objects.cc): the destructor of the incomplete State must not be
  // instantiated here.
  Event();
  ~Event();
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  explicit operator bool() const { return valid(); }
  void Close();
  struct State;
  [[nodiscard]] State* state() const { return state_.get(); }
  explicit Event(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Creates the named mutex or opens the existing one (then the last error is
// ERROR_ALREADY_EXISTS and |initially_owned| is ignored, as on Windows).
// Invalid Mutex with the last error set on failure.
[[nodiscard]] Mutex CreateMutex(bool initially_owned, std::u16string_view name);
// Waits for ownership: WAIT_OBJECT_0, WAIT_ABANDONED (owned now; the previous
// owner died holding it), WAIT_TIMEOUT or WAIT_FAILED. Recursive per thread.
[[nodiscard]] uint32_t WaitForSingleObject(const Mutex& mutex, uint32_t milliseconds);
// False with ERROR_NOT_OWNER when the calling thread does not own it.
bool ReleaseMutex(const Mutex& mutex);

// Creates the named event or opens the existing one (its state kept; last
// error ERROR_ALREADY_EXISTS).
[[nodiscard]] Event CreateEvent(bool manual_reset, bool initial_state, std::u16string_view name);
// Opens an existing named event; ERROR_FILE_NOT_FOUND when none is open.
[[nodiscard]] Event OpenEvent(std::u16string_view name);
bool SetEvent(const Event& event);
bool ResetEvent(const Event& event);
// WAIT_OBJECT_0 when signalled (an auto-reset event is reset by it),
// WAIT_TIMEOUT, WAIT_FAILED.
[[nodiscard]] uint32_t WaitForSingleObject(const Event& event, uint32_t milliseconds);

// Holds a mutex for a scope; records whether the wait succeeded.
class NamedMutexLock {
 public:
  NamedMutexLock(const Mutex& mutex, uint32_t milliseconds)
      : mutex_(mutex), result_(WaitForSingleObject(mutex, milliseconds)) {}
  ~NamedMutexLock() {
    if (owned()) ReleaseMutex(mutex_);
  }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;
  [[nodiscard]] bool owned() const {
    return result_ == WAIT_OBJECT_0 || result_ == WAIT_ABANDONED;
  }
  [[nodiscard]] uint32_t result() const { return result_; }

 private:
  const Mutex& mutex_;
  uint32_t result_;
};

}  // namespace platform
