// many_files_bench: the fixed cost of a run as the number of files in one
// folder grows. For each count (default 50, 10,000 and 100,000 small files in
// the volume's root) a 1 GiB NTFS volume served through the filter and
// mounted with ntfs-3g gets a full run, then, per round, after the page
// cache is dropped:
//   - `QVNBackup realtime` with nothing changed, timed as a whole process;
//   - the skip-file step alone: in this process, a snapshot set of the
//     volume, then FilterSkipFiles on its shadow copy (the look-ups of
//     "pagefile.sys", "hiberfil.sys" and the 100 placeholders of the copy).
// Medians of the rounds are printed beside the first count's, with the
// worker's peak resident set and the load.
//
//   many_files_bench [rounds=3] [count ...]
//
// The files are made through a plain ntfs-3g mount of the volume (no
// filter) before it is served. Needs root and /dev/fuse.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/image_writer.h"
#include "engine/run_records.h"
#include "engine/snapshot.h"
#include "platform/clock.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/vss.h"
#include "tests/support/engine_host.h"
#include "tests/support/ntfs_volume.h"

namespace {

namespace fs = std::filesystem;
using qvn::bench::DropCaches;
using qvn::bench::Load;
using qvn::bench::Median;
using qvn::bench::Seconds;
using qvn::bench::Worker;
constexpr int64_t kVolume = int64_t{1} << 30;

// FilterSkipFiles on a fresh snapshot of C:, timed alone.
double SkipFileStep() {
  double took = -1;
  (void)qvn::bench::WithSnapshot(u'C', [&](qvn::VolumeBackupInfo& v) {
    DropCaches();
    std::vector<uint8_t> map(static_cast<size_t>(kVolume / 4096 / 8), 0xFF);
    const uint64_t start = platform::GetTickCount64();
    (void)qvn::FilterSkipFiles(v.SnapshotDevicePath.data(), map, 1);
    took = Seconds(start);
  });
  return took;
}

struct Result {
  int files = 0;
  double nochange = 0;
  double skip = 0;
  double fill = 0;
  long rss = 0;
  std::string load;
};

bool Measure(int files, int rounds, Result* result) {
  qvn::test::EngineHost host;
  host.InstallPrograms();
  const std::string image = host.root() + "/volumes/C.img";
  fs::create_directories(host.root() + "/volumes");
  std::string error;
  if (!platform::MakeNtfsImage(image, kVolume, u"BENCH", &error, 4096, 0)) {
    std::fprintf(stderr, "mkntfs: %s\n", error.c_str());
    return false;
  }
  platform::DriveEntry c;
  c.letter = u'C';
  c.raw = image;
  c.length = kVolume;
  c.label = u"BENCH";
  c.folder = host.root() + "/drives/C";
  c.mount = "ntfs-3g";
  fs::create_directories(c.folder);
  (void)platform::SetDrive(c);
  const uint64_t fill_start = platform::GetTickCount64();
  if (!platform::MountNtfsDrive(c, &error)) {
    std::fprintf(stderr, "ntfs-3g: %s\n", error.c_str());
    return false;
  }
  const std::string text(120, 't');
  for (int i = 0; i < files; ++i) {
    std::FILE* f = std::fopen((c.folder + "/file" + std::to_string(i) + ".txt").c_str(), "w");
    if (f == nullptr) break;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  platform::UnmountFolder(c.folder, &error);
  result->fill = Seconds(fill_start);

  c.mount = "filter";
  (void)platform::SetDrive(c);
  qvn::test::ConfigureRun(u"D:", u"C");
  if (!qvn::bench::ServeFiltered(c)) return false;
  bool ok = true;
  int rc = 0;
  long rss = 0;
  (void)Worker("weekly", &rss, &rc);
  if (rc != 0) ok = false;
  platform::Sleep(1100);
  std::vector<double> nochange, skip;
  result->load = Load();
  for (int round = 0; round < rounds && ok; ++round) {
    DropCaches();
    nochange.push_back(Worker("realtime", &rss, &rc));
    result->rss = std::max(result->rss, rss);
    if (rc != 0) ok = false;
    platform::Sleep(1100);
    skip.push_back(SkipFileStep());
  }
  result->load += " .. " + Load();
  result->files = files;
  result->nochange = Median(nochange);
  result->skip = Median(skip);
  qvn::bench::StopServing(c);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {50, 10000, 100000};
  if (!fs::exists("/dev/fuse")) {
    std::fprintf(stderr, "many_files_bench: needs /dev/fuse\n");
    return 1;
  }
  std::vector<Result> results;
  int rc = 0;
  // A first volume pays for what the later ones find ready (programs and
  // libraries read, the filter's first start): measured once, not counted.
  {
    Result warm_up;
    (void)Measure(counts.front(), 1, &warm_up);
  }
  for (int files : counts) {
    Result r;
    if (!Measure(files, rounds, &r)) rc = 1;
    results.push_back(r);
    std::printf(
        "%7d files in the root (made in %.0f s): no-change incremental %.2f s, skip-file "
        "step %.3f s, worker %ld KiB (load %s)\n",
        r.files, r.fill, r.nochange, r.skip, r.rss, r.load.c_str());
    std::fflush(stdout);
  }
  const Result& first = results.front();
  for (const Result& r : results) {
    const double ratio = r.nochange / std::max(first.nochange, 1e-6);
    std::printf("%7d files: no-change incremental %.2fx, skip-file step %.2fx of %d files%s\n",
                r.files, ratio, r.skip / std::max(first.skip, 1e-6), first.files,
                &r == &first   ? ""
                : ratio <= 1.5 ? "  (target 1.5x: met)"
                               : "  (target 1.5x: NOT met)");
  }
  return rc;
}
