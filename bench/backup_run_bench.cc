// backup_run_bench: what a user waits for, the worker's job as a whole
// process (`QVNBackup weekly` for a full run, `QVNBackup realtime` for an
// incremental) after the page cache is dropped, beside its floors measured in
// the same run on the same disk:
//   full run     vs. an O_DIRECT read of the volume's used clusters (runs of
//                the cluster bitmap, 2 MB at most a read) from its backing,
//                an O_DIRECT write of as many bytes as the image to the store
//                (then flushed), and `ntfsclone --save-image` of the volume
//                into the store followed by `sync -f`;
//   incremental  with nothing changed (what every run pays), and with
//                |percent_changed| % of the blocks rewritten through the
//                filter: the changed part (that run less the no-change run)
//                vs. an O_DIRECT read of the changed blocks and an O_DIRECT
//                write of as many bytes.
// Each figure is the median of |rounds| rounds; the load (/proc/loadavg) is
// printed beside it. Memory is the worker's peak resident set (GNU time).
// QVN_BENCH_WRAP puts a command before the worker (e.g. "strace -f -c -o FILE"
// for its system-call counts, which the load does not change).
// QVN_BENCH_COMPARE names another build's bin folder: its worker runs beside
// this one's in every round (in turn first), on the same host and volume,
// so the two meet the same load.
//
// Also printed, to tell how the earlier in-process figures came about: the
// full run through DoBackup inside this process with the page cache left
// warm, and the read of the used clusters through the filter's file (the way
// the snapshot is read), both beside the same floors.
//
//   backup_run_bench [size_gib=2] [percent_used=60] [rounds=3] [percent_changed=5]
//
// The volume is made with mkntfs in a temporary host under $QVN_TEST_TMPDIR
// (default /tmp), filled with ntfscp (incompressible files of 16 to 256 MiB
// and 50 small files in the root), mounted through ntfs-3g on the filter;
// the store is a folder drive D: in the same host. Needs root and /dev/fuse.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/snapshot.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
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
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kBlock = 2 * kMiB;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

platform::File OpenVolume(char16_t letter, bool write) {
  return platform::CreateFile(std::u16string(u"\\\\.\\") + letter + u":",
                              platform::GENERIC_READ | (write ? platform::GENERIC_WRITE : 0),
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                              platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
}

// The used clusters of |letter| as byte ranges, and their total.
Ranges UsedRanges(char16_t letter, int64_t* bytes, std::vector<uint8_t>* bitmap_out,
                  uint32_t* cluster_size) {
  platform::File v = OpenVolume(letter, false);
  std::array<uint8_t, platform::kNtfsVolumeDataSize> ntfs{};
  (void)platform::DeviceIoControl(v, platform::FSCTL_GET_NTFS_VOLUME_DATA, {}, ntfs, nullptr);
  const platform::NtfsVolumeData data = platform::ParseNtfsVolumeData(ntfs);
  *cluster_size = data.bytes_per_cluster;
  std::vector<uint8_t> bitmap(16 + data.total_clusters / 8 + 8);
  const std::array<uint8_t, 8> zero{};
  (void)platform::DeviceIoControl(v, platform::FSCTL_GET_VOLUME_BITMAP, zero, bitmap, nullptr);
  bitmap.erase(bitmap.begin(), bitmap.begin() + 16);
  auto used = [&](int64_t c) { return (bitmap[c / 8] >> (c % 8)) & 1; };
  Ranges ranges;
  *bytes = 0;
  for (int64_t k = 0; k < data.total_clusters;) {
    if (!used(k)) {
      ++k;
      continue;
    }
    int64_t e = k;
    while (e < data.total_clusters && used(e)) ++e;
    ranges.push_back({k * *cluster_size, (e - k) * *cluster_size});
    *bytes += (e - k) * *cluster_size;
    k = e;
  }
  *bitmap_out = std::move(bitmap);
  return ranges;
}

// Reads of |ranges| through |v|, 2 MB at most a read.
double ReadRanges(platform::File& v, const Ranges& ranges) {
  const qvn::AlignedBuffer storage = qvn::AllocateAligned(kBlock);
  const uint64_t start = platform::GetTickCount64();
  for (auto [offset, length] : ranges) {
    for (int64_t at = offset; at < offset + length; at += kBlock) {
      const uint32_t n = static_cast<uint32_t>(std::min(kBlock, offset + length - at));
      uint32_t got = 0;
      (void)platform::SetFilePointerEx(v, at, nullptr, platform::FILE_BEGIN);
      (void)platform::ReadFile(v, std::span<uint8_t>(storage.get(), n), &got);
    }
  }
  return Seconds(start);
}

// O_DIRECT reads of |ranges| of drive |letter|, 2 MB at most a read.
double ReadRanges(char16_t letter, const Ranges& ranges) {
  platform::File v = OpenVolume(letter, false);
  return ReadRanges(v, ranges);
}

// An O_DIRECT write of |bytes| to a new file of the store, 2 MB a write,
// flushed; the file is removed.
double WriteStore(int64_t bytes) {
  const std::u16string name = u"D:\\write-floor.bin";
  platform::File f = platform::CreateFile(name, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                                          platform::FILE_FLAG_NO_BUFFERING);
  const qvn::AlignedBuffer storage = qvn::AllocateAligned(kBlock);
  std::memset(storage.get(), 0xA5, kBlock);
  const uint64_t start = platform::GetTickCount64();
  for (int64_t done = 0; done < bytes; done += kBlock) {
    uint32_t n = 0;
    (void)platform::WriteFile(f, std::span<const uint8_t>(storage.get(), kBlock), &n);
  }
  (void)platform::FlushFileBuffers(f);
  const double took = Seconds(start);
  f.Close();
  (void)platform::DeleteFile(name);
  return took;
}

std::string Store(const qvn::test::EngineHost& host) { return host.root() + "/drives/D"; }

void ResetStore(const qvn::test::EngineHost& host) {
  std::error_code ec;
  fs::remove_all(Store(host) + "/QVNImageBackup", ec);
}

// The size of the newest full image of the store.
uintmax_t ImageBytes(const qvn::test::EngineHost& host) {
  uintmax_t size = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(Store(host) + "/QVNImageBackup", ec)) {
    if (e.is_regular_file() && e.path().extension() == ".qvn") size = std::max(size, e.file_size());
  }
  return size;
}

void Row(const char* what, double took, const char* reference, double floor) {
  std::printf("  %-34s %7.2f s   %-44s %7.2f s   ratio %.2f\n", what, took, reference, floor,
              took / std::max(floor, 1e-6));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 2) << 30;
  const int used_percent = argc > 2 ? std::atoi(argv[2]) : 60;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  const int changed_percent = argc > 4 ? std::atoi(argv[4]) : 5;
  if (!fs::exists("/dev/fuse")) {
    std::fprintf(stderr, "backup_run_bench: needs /dev/fuse\n");
    return 1;
  }
  qvn::test::EngineHost host;
  host.InstallPrograms();
  const std::string image = host.root() + "/volumes/C.img";
  fs::create_directories(host.root() + "/volumes");
  std::string error;
  if (!platform::MakeNtfsImage(image, size, u"BENCH", &error, 4096, 0)) {
    std::fprintf(stderr, "mkntfs: %s\n", error.c_str());
    return 1;
  }
  std::mt19937_64 gen(7);
  int64_t filled = 0;
  const std::string source = host.root() + "/source.bin";
  for (int i = 0; filled < size * used_percent / 100; ++i) {
    const int64_t n =
        std::min<int64_t>((16 << (i % 5)) * kMiB, size * used_percent / 100 - filled + kMiB);
    std::string bytes(static_cast<size_t>(n), '\0');
    for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const uint64_t r = gen();
      std::memcpy(&bytes[j], &r, 8);
    }
    qvn::test::WriteFileBytes(source, bytes);
    if (!platform::NtfsCopyIn(image, source, "/f" + std::to_string(i) + ".bin", &error)) {
      std::fprintf(stderr, "ntfscp: %s\n", error.c_str());
      return 1;
    }
    filled += n;
  }
  for (int i = 0; i < 50; ++i) {
    qvn::test::WriteFileBytes(source, std::string(100 + i, 's'));
    (void)platform::NtfsCopyIn(image, source, "/small" + std::to_string(i) + ".txt", &error);
  }
  fs::remove(source);
  platform::DriveEntry c;
  c.letter = u'C';
  c.raw = image;
  c.length = size;
  c.label = u"BENCH";
  c.folder = host.root() + "/drives/C";
  c.mount = "filter";
  fs::create_directories(c.folder);
  (void)platform::SetDrive(c);
  // R: the same backing, unfiltered and unmounted: the floors read the disk.
  platform::DriveEntry r = c;
  r.letter = u'R';
  r.folder.clear();
  r.mount.clear();
  r.type = platform::DriveType::kRemovable;  // never chosen by a run
  (void)platform::SetDrive(r);
  qvn::test::ConfigureRun(u"D:", u"C");
  if (!qvn::bench::ServeFiltered(c)) return 1;
  const std::u16string home = platform::GetCurrentDirectory();
  int rc = 0;

  int64_t used_bytes = 0;
  uint32_t cluster_size = 4096;
  std::vector<uint8_t> bitmap;
  const Ranges used = UsedRanges(u'R', &used_bytes, &bitmap, &cluster_size);

  // Full runs, each on an empty store, with their floors, in turn.
  std::vector<double> full, read_used, write_image, clone, read_filter, full_other;
  const char* compare = std::getenv("QVN_BENCH_COMPARE");
  const std::string other = compare == nullptr ? "" : compare;
  long full_rss = 0;
  uintmax_t image_bytes = 0;
  const std::string load_full_before = Load();
  for (int round = 0; round < rounds; ++round) {
    ResetStore(host);
    DropCaches();
    int result = 0;
    long rss = 0;
    if (!other.empty() && round % 2 == 0) {
      full_other.push_back(Worker("weekly", &rss, &result, other));
      ResetStore(host);
      DropCaches();
    }
    full.push_back(Worker("weekly", &rss, &result));
    full_rss = std::max(full_rss, rss);
    if (!other.empty() && round % 2 == 1) {
      ResetStore(host);
      DropCaches();
      full_other.push_back(Worker("weekly", &rss, &result, other));
    }
    if (result != 0) {
      std::fprintf(stderr, "QVNBackup weekly: exit %d\n", result);
      rc = 1;
    }
    image_bytes = ImageBytes(host);
    DropCaches();
    read_used.push_back(ReadRanges(u'R', used));
    DropCaches();
    write_image.push_back(WriteStore(static_cast<int64_t>(image_bytes)));
    DropCaches();
    const std::string clone_file = Store(host) + "/clone.img";
    const uint64_t start = platform::GetTickCount64();
    if (platform::RunTool({"ntfsclone", "--save-image", "-f", "-O", clone_file, image}, &error) !=
            0 ||
        platform::RunTool({"sync", "-f", clone_file}) != 0) {
      std::fprintf(stderr, "ntfsclone: %s\n", error.c_str());
    }
    clone.push_back(Seconds(start));
    fs::remove(clone_file);
    DropCaches();
    read_filter.push_back(ReadRanges(u'C', used));
  }
  const std::string load_full_after = Load();

  // What the snapshot read costs: the used clusters read through a shadow
  // copy's handle, as the writer reads them (the filter daemon's
  // copy-on-write view, reading ahead), the page cache dropped.
  double snapshot_read = -1;
  (void)qvn::bench::WithSnapshot(u'C', [&](qvn::VolumeBackupInfo& v) {
    DropCaches();
    snapshot_read = ReadRanges(v.SnapshotHandle, used);
  });

  // The earlier ways: the worker with the page cache left warm from the run
  // just before, and DoBackup inside this process, warm too.
  // (Each after a sync: the image just deleted is discarded by the file
  // system, which would otherwise meet the run.)
  ResetStore(host);
  int warm_result = 0;
  long ignored = 0;
  (void)Worker("weekly", &ignored, &warm_result);
  ResetStore(host);
  (void)platform::RunTool({"sync"});
  const double warm_worker = Worker("weekly", &ignored, &warm_result);
  ResetStore(host);
  (void)platform::RunTool({"sync"});
  uint64_t start = platform::GetTickCount64();
  const int in_process = DoBackup(qvn::METHOD_FULL, u"");
  const double warm = Seconds(start);
  platform::SetCurrentDirectory(home);
  platform::Sleep(1100);  // recovery point names go by the second

  // Incrementals on the base just made: nothing changed, then changed blocks.
  std::vector<double> nochange, changed_run, read_changed, write_changed, nochange_other,
      changed_other;
  long incremental_rss = 0;
  std::vector<int64_t> free_blocks;
  const int64_t per_block = kBlock / cluster_size;
  const int64_t clusters = static_cast<int64_t>(bitmap.size() - 8) * 8;
  for (int64_t b = 0; (b + 1) * per_block <= std::min(clusters, size / cluster_size); ++b) {
    bool any = false;
    for (int64_t k = b * per_block; k < (b + 1) * per_block && !any; ++k) {
      any = (bitmap[k / 8] >> (k % 8)) & 1;
    }
    if (!any) free_blocks.push_back(b);
  }
  const size_t want = static_cast<size_t>(size / kBlock * changed_percent / 100);
  const std::string load_incr_before = Load();
  for (int round = 0; round < rounds; ++round) {
    int result = 0;
    long rss = 0;
    DropCaches();
    nochange.push_back(Worker("realtime", &rss, &result));
    incremental_rss = std::max(incremental_rss, rss);
    if (result != 0) rc = 1;
    platform::Sleep(1100);
    if (!other.empty()) {
      DropCaches();
      nochange_other.push_back(Worker("realtime", &rss, &result, other));
      platform::Sleep(1100);
    }
    for (int which = 0; which < (other.empty() ? 1 : 2); ++which) {
      const bool this_build = (which == 0) == (round % 2 == 0);
      // Free blocks only, so the file system stays as it was.
      std::shuffle(free_blocks.begin(), free_blocks.end(), gen);
      std::vector<int64_t> picked(free_blocks.begin(),
                                  free_blocks.begin() + std::min(want, free_blocks.size()));
      std::sort(picked.begin(), picked.end());
      Ranges changed;
      {
        platform::File v = OpenVolume(u'C', true);
        const qvn::AlignedBuffer storage = qvn::AllocateAligned(kBlock);
        for (int64_t b : picked) {
          for (int64_t i = 0; i < kBlock; i += 8) {
            const uint64_t x = gen();
            std::memcpy(storage.get() + i, &x, 8);
          }
          uint32_t done = 0;
          (void)platform::SetFilePointerEx(v, b * kBlock, nullptr, platform::FILE_BEGIN);
          (void)platform::WriteFile(v, std::span<const uint8_t>(storage.get(), kBlock), &done);
          changed.push_back({b * kBlock, kBlock});
        }
        (void)platform::FlushFileBuffers(v);
      }
      DropCaches();
      if (!this_build) {
        changed_other.push_back(Worker("realtime", &rss, &result, other));
        platform::Sleep(1100);
        continue;
      }
      changed_run.push_back(Worker("realtime", &rss, &result));
      incremental_rss = std::max(incremental_rss, rss);
      if (result != 0) rc = 1;
      platform::Sleep(1100);
      DropCaches();
      read_changed.push_back(ReadRanges(u'R', changed));
      DropCaches();
      write_changed.push_back(WriteStore(static_cast<int64_t>(changed.size()) * (kBlock + 512)));
    }
  }
  const std::string load_incr_after = Load();

  const double full_m = Median(full), read_m = Median(read_used), write_m = Median(write_image);
  const double clone_m = Median(clone);
  const double larger = std::max(read_m, write_m);
  const double nochange_m = Median(nochange);
  const double changes_m = Median(changed_run) - nochange_m;
  const double blocks_floor = Median(read_changed) + Median(write_changed);
  std::printf("volume %" PRId64 " MiB, %" PRId64 " MiB used, image %ju MiB, %d rounds, medians\n",
              size / kMiB, used_bytes / kMiB, image_bytes / static_cast<uintmax_t>(kMiB), rounds);
  std::printf("full runs (load %s .. %s):\n", load_full_before.c_str(), load_full_after.c_str());
  Row("QVNBackup weekly (full)", full_m, "O_DIRECT read of the used clusters", read_m);
  Row("", full_m, "O_DIRECT write of the image", write_m);
  Row("", full_m, "read + write", read_m + write_m);
  Row("", full_m, "ntfsclone --save-image + sync -f", clone_m);
  std::printf(
      "  target: within 1.15x of the larger floor (%.2f s): %s; faster than ntfsclone: %s\n",
      larger, full_m <= 1.15 * larger ? "met" : "NOT met", full_m < clone_m ? "met" : "NOT met");
  std::printf("incremental runs (load %s .. %s):\n", load_incr_before.c_str(),
              load_incr_after.c_str());
  std::printf("  %-34s %7.2f s\n", "QVNBackup realtime, nothing changed", nochange_m);
  Row("the changed part (changed - none)", changes_m, "O_DIRECT read + write of the blocks",
      blocks_floor);
  std::printf("  (%zu blocks changed; the run with them took %.2f s)\n",
              std::min(want, free_blocks.size()), Median(changed_run));
  std::printf("  target: the changed part within 1.5x of its reads and writes: %s\n",
              changes_m <= 1.5 * blocks_floor ? "met" : "NOT met");
  std::printf("memory (peak resident set of the worker): full %ld KiB, incremental %ld KiB\n",
              full_rss, incremental_rss);
  std::printf("the earlier in-process figures, for comparison:\n");
  Row("QVNBackup weekly, cache warm", warm_worker, "read + write", read_m + write_m);
  Row("DoBackup in this process, cache warm", warm, "read + write", read_m + write_m);
  Row("read of the used clusters: filter (C:)", Median(read_filter), "the backing, O_DIRECT",
      read_m);
  Row("  through a shadow copy's handle", snapshot_read, "the backing, O_DIRECT", read_m);
  if (!other.empty()) {
    std::printf("beside the build in %s, in the same rounds:\n", other.c_str());
    std::printf("  %-34s this %6.2f s   that %6.2f s\n", "full run", full_m, Median(full_other));
    std::printf("  %-34s this %6.2f s   that %6.2f s\n", "no-change incremental", nochange_m,
                Median(nochange_other));
    std::printf("  %-34s this %6.2f s   that %6.2f s\n", "changed part", changes_m,
                Median(changed_other) - Median(nochange_other));
  }
  if (in_process != 0 || warm_result != 0) rc = 1;

  qvn::bench::StopServing(c);
  return rc;
}
