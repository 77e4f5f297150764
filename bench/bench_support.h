// What the benchmarks share: wall time, medians, the load, the process's peak
// memory, dropping the page cache, the worker run as a process, serving a drive
// through the filter, and a snapshot set held for a while.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/run_records.h"
#include "engine/snapshot.h"
#include "platform/clock.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/volume_tools.h"
#include "platform/vss.h"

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

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three load averages of /proc/loadavg.
inline std::string Load() {
  std::string out;
  (void)platform::RunTool({"cat", "/proc/loadavg"}, &out);
  return out.substr(0, out.find(' ', out.find(' ', out.find(' ') + 1) + 1));
}

// Writes back and drops the page cache (needs root): what a run meets after
// a while.
inline void DropCaches() {
  (void)platform::RunTool({"sh", "-c", "sync && echo 3 > /proc/sys/vm/drop_caches"});
}

// `QVNBackup job` of the build in |bin| as a process, timed; *rss_kib its
// peak resident set (GNU time), *rc its exit code. QVN_BENCH_WRAP puts a
// command before it (e.g. "strace -f -c -o FILE" for its system calls).
inline double Worker(const std::string& job, long* rss_kib, int* rc,
                     const std::string& bin = QVN_BUILD_BIN_DIR) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "qvnbench-rss %M"};
  if (const char* wrap = std::getenv("QVN_BENCH_WRAP"); wrap != nullptr) {
    std::string word;
    for (const char* c = wrap;; ++c) {
      if (*c == ' ' || *c == 0) {
        if (!word.empty()) argv.push_back(word);
        word.clear();
        if (*c == 0) break;
      } else {
        word += *c;
      }
    }
  }
  argv.push_back(bin + "/QVNBackup");
  argv.push_back(job);
  std::string out;
  const uint64_t start = platform::GetTickCount64();
  *rc = platform::RunTool(argv, &out);
  const double took = Seconds(start);
  const size_t at = out.rfind("qvnbench-rss ");
  *rss_kib = at == std::string::npos ? -1 : std::atol(out.c_str() + at + 13);
  return took;
}

// Makes the engine's snapshot set of drive |letter| (with its placeholders)
// and hands its record to |use| while it lives; false when no set was made.
inline bool WithSnapshot(char16_t letter, const std::function<void(VolumeBackupInfo&)>& use) {
  std::vector<VolumeBackupInfo> v(1);
  v[0].ImageName[0] = letter;
  v[0].ImageName[1] = u':';
  v[0].ImageName[2] = u'\\';
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  platform::IVssBackupComponents* set = CreateSnapShot(v.data(), 1, &writers, &metadata);
  if (set != nullptr) use(v[0]);
  v[0].VolumeHandle.Close();
  v[0].SnapshotHandle.Close();
  CloseSnapShot(set, metadata, writers, 0);
  platform::CoUninitialize();
  return set != nullptr;
}

// Serves |drive| through the volume filter (the daemon started, the drive
// mounted with ntfs-3g on it); false after a line on stderr.
inline bool ServeFiltered(const platform::DriveEntry& drive) {
  std::string error;
  (void)platform::SetFilterEnabled(true);
  if (!platform::StartFilterDaemon(&error) || !platform::MountFilteredDrive(drive, &error)) {
    std::fprintf(stderr, "filter: %s\n", error.c_str());
    platform::StopFilterDaemon(nullptr);
    return false;
  }
  return true;
}

// Ends what ServeFiltered started.
inline void StopServing(const platform::DriveEntry& drive) {
  std::string error;
  platform::UnmountFolder(drive.folder, nullptr);
  if (!platform::StopFilterDaemon(&error)) std::fprintf(stderr, "filter stop: %s\n", error.c_str());
  platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
}

}  // namespace qvn::bench
