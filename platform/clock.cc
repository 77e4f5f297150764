/*
 * Answers time and sleep requests from an installed test clock, or else from the system with the
 * offset and divisor of the environment applied. GetTickCount64 uses neither, and TimerInterval
 * follows the divisor even while a test clock is installed.
 */
#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/error.h"
#include "platform/fault.h"

namespace platform {
namespace {

std::atomic<Clock*> test_clock{nullptr};

struct Scaling {
  int64_t offset = 0;
  uint32_t divisor = 1;
};

const Scaling& EnvScaling() {
  static const Scaling scaling = [] {
    Scaling s;
    if (const char* o = std::getenv("QVN_CLOCK_OFFSET")) s.offset = std::strtoll(o, nullptr, 10);
    if (const char* d = std::getenv("QVN_SLEEP_DIVISOR")) {
      const long v = std::strtol(d, nullptr, 10);
      // Zero, negative or unreadable values leave the divisor at 1, so the divisions below cannot
      // fail.
      if (v > 1) s.divisor = static_cast<uint32_t>(v);
    }
    return s;
  }();
  return scaling;
}

}  // namespace

void SetClockForTest(Clock* clock) { test_clock.store(clock); }

int64_t UnixTime() {
  if (Clock* c = test_clock.load()) return c->Now();
  return static_cast<int64_t>(::time(nullptr)) + EnvScaling().offset;
}

uint64_t GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void Sleep(uint32_t milliseconds) {
  if (Clock* c = test_clock.load()) {
    c->Sleep(milliseconds);
    return;
  }
  // Whole milliseconds only: 50 ms with divisor 100 becomes no pause.
  const uint32_t ms = milliseconds / EnvScaling().divisor;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal ends nanosleep early with the remainder in ts, so the loop resumes rather than
  // restarts.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

uint32_t TimerInterval(uint32_t milliseconds) {
  return std::max<uint32_t>(1, milliseconds / EnvScaling().divisor);
}

bool LocalTime(int64_t t, std::tm* out) {
  if (FaultHit(FaultCall::kLocalTime)) return false;
  const time_t v = static_cast<time_t>(t);
  if (localtime_r(&v, out) == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  return true;
}

void FakeClock::Sleep(uint32_t milliseconds) {
  slept_ms_ += milliseconds;
  // Carries part seconds over: two sleeps of 700 ms advance now_ by 1 and leave 400 pending.
  pending_ms_ += milliseconds;
  now_ += static_cast<int64_t>(pending_ms_ / 1000);
  pending_ms_ %= 1000;
}

}  // namespace platform
