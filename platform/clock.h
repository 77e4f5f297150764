// The layer's clock: every reading of the time and every sleep of the system
// goes through it, so tests can set the date and run fixed pauses scaled down.
//
// Within a process a test installs its own Clock. Across processes (a service
// test that starts workers) two environment variables are honoured, read once:
// QVN_CLOCK_OFFSET seconds added to the real time, QVN_SLEEP_DIVISOR a divisor
// applied to every Sleep (a 3-second pause with divisor 100 lasts 30 ms).
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 00:00:00 UTC.
  virtual int64_t Now() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

// Replaces the clock of this process (nullptr restores the real one). The
// caller keeps ownership and keeps it alive while installed.
void SetClockForTest(Clock* clock);

// Seconds since 1970 (64-bit; 32-bit values are produced only where a stored
// format needs them).
[[nodiscard]] int64_t UnixTime();
// Milliseconds of a monotonic clock (GetTickCount64); not affected by tests.
[[nodiscard]] uint64_t GetTickCount64();
// Sleeps through the clock (scaled by QVN_SLEEP_DIVISOR for the real clock).
void Sleep(uint32_t milliseconds);
// The interval a periodic timer of |milliseconds| runs at: scaled as Sleep
// scales a pause (at least 1 ms), so a window's one-second timer of a child
// process runs faster in tests too.
[[nodiscard]] uint32_t TimerInterval(uint32_t milliseconds);
// Local broken-down time of |t| (the process's time zone). False, with the last
// error set, when the conversion fails (or a kLocalTime fault is armed).
[[nodiscard]] bool LocalTime(int64_t t, std::tm* out);

// Windows FILETIME: 100-ns intervals since 1601-01-01 UTC.
[[nodiscard]] inline uint64_t UnixToFileTime(int64_t seconds, uint32_t nanoseconds = 0) {
  return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL + nanoseconds / 100;
}

// A clock that stands still until a test moves it; Sleep advances it instead
// of waiting.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t now) : now_(now) {}
  int64_t Now() override { return now_; }
  void Sleep(uint32_t milliseconds) override;
  void Advance(int64_t seconds) { now_ += seconds; }
  void Set(int64_t now) { now_ = now; }
  uint64_t slept_ms() const { return slept_ms_; }

 private:
  int64_t now_;
  uint64_t slept_ms_ = 0;
  uint64_t pending_ms_ = 0;
};

}  // namespace platform
