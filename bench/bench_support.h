// What the benchmarks share: wall time and the process's peak memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/clock.h"

namespace qvn::bench {

// Seconds since |start_ms| (GetTickCount64).
inline double Seconds(uint64_t start_ms) {
  return static_cast<double>(platform::GetTickCount64() - start_ms) / 1000.0;
}

// The process's peak resident set in KiB since the last ResetPeak.
inline long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qvn::bench
