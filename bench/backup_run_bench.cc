// backup_run_bench: a full and an incremental backup run of one NTFS volume
// through DoBackup, each beside a plain read of what it has to copy:
//   full        vs. an unbuffered read of the volume's used clusters (runs of
//               the cluster bitmap, 2 MB at a time);
//               and vs. an unbuffered write of as many bytes to the store;
//   incremental vs. an unbuffered read of the changed 2 MB blocks, after
//               |percent| % of the volume's blocks were rewritten through the
//               volume filter (change tracker on); then an incremental with
//               nothing changed, whose time every run pays, and the
//               difference, which is what the changes cost.
//
//   backup_run_bench [size_gib=2] [percent_used=50] [percent_changed=5]
//
// The volume is made with mkntfs in a temporary host under $QVN_TEST_TMPDIR
// (default /tmp), filled with ntfscp, mounted through ntfs-3g on the filter;
// the store is a folder drive D: in the same host. Needs /dev/fuse and root.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/backup_run.h"
#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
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
#include "tests/support/engine_host.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kBlock = 2 * kMiB;

double Seconds(uint64_t start_ms) {
  return static_cast<double>(platform::GetTickCount64() - start_ms) / 1000.0;
}

platform::File OpenVolume(bool write) {
  return platform::CreateFile(u"\\\\.\\C:",
                              platform::GENERIC_READ | (write ? platform::GENERIC_WRITE : 0),
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                              platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
}

// The cluster bitmap of C: (bit per cluster) and its cluster size.
std::vector<uint8_t> ClusterBitmap(int64_t* clusters, uint32_t* cluster_size) {
  platform::File v = OpenVolume(false);
  std::array<uint8_t, platform::kNtfsVolumeDataSize> ntfs{};
  (void)platform::DeviceIoControl(v, platform::FSCTL_GET_NTFS_VOLUME_DATA, {}, ntfs, nullptr);
  const platform::NtfsVolumeData data = platform::ParseNtfsVolumeData(ntfs);
  *clusters = data.total_clusters;
  *cluster_size = data.bytes_per_cluster;
  std::vector<uint8_t> out(16 + data.total_clusters / 8 + 8);
  const std::array<uint8_t, 8> zero{};
  (void)platform::DeviceIoControl(v, platform::FSCTL_GET_VOLUME_BITMAP, zero, out, nullptr);
  out.erase(out.begin(), out.begin() + 16);
  return out;
}

bool Used(const std::vector<uint8_t>& bitmap, int64_t c) { return bitmap[c / 8] & (1 << (c % 8)); }

// Reads the given byte ranges of C: unbuffered, 2 MB at a time.
double ReadRanges(const std::vector<std::pair<int64_t, int64_t>>& ranges, int64_t* bytes) {
  platform::File v = OpenVolume(false);
  const qvn::AlignedBuffer storage = qvn::AllocateAligned(kBlock);
  uint8_t* buffer = storage.get();
  *bytes = 0;
  const uint64_t start = platform::GetTickCount64();
  for (auto [offset, length] : ranges) {
    for (int64_t at = offset; at < offset + length; at += kBlock) {
      const uint32_t n = static_cast<uint32_t>(std::min(kBlock, offset + length - at));
      uint32_t got = 0;
      (void)platform::SetFilePointerEx(v, at, nullptr, platform::FILE_BEGIN);
      (void)platform::ReadFile(v, std::span<uint8_t>(buffer, n), &got);
      *bytes += got;
    }
  }
  return Seconds(start);
}

// An unbuffered write of |bytes| to a new file of the store, 2 MB at a time
// (what a full image's data costs to write alone); the file is removed.
double WriteStore(int64_t bytes) {
  const std::u16string name = u"D:\\write-floor.bin";
  platform::File f = platform::CreateFile(name, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                                          platform::FILE_FLAG_NO_BUFFERING);
  const qvn::AlignedBuffer storage = qvn::AllocateAligned(kBlock);
  uint8_t* buffer = storage.get();
  std::memset(buffer, 0xA5, kBlock);
  const uint64_t start = platform::GetTickCount64();
  for (int64_t done = 0; done < bytes; done += kBlock) {
    uint32_t n = 0;
    (void)platform::WriteFile(f, std::span<const uint8_t>(buffer, kBlock), &n);
  }
  const double took = Seconds(start);
  f.Close();
  (void)platform::DeleteFile(name);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 2) << 30;
  const int used_percent = argc > 2 ? std::atoi(argv[2]) : 50;
  const int changed_percent = argc > 3 ? std::atoi(argv[3]) : 5;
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
  // Incompressible files of 16 to 256 MiB up to the used share.
  std::mt19937_64 gen(7);
  int64_t filled = 0;
  for (int i = 0; filled < size * used_percent / 100; ++i) {
    const int64_t n =
        std::min<int64_t>((16 << (i % 5)) * kMiB, size * used_percent / 100 - filled + kMiB);
    std::string bytes(static_cast<size_t>(n), '\0');
    for (size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const uint64_t r = gen();
      std::memcpy(&bytes[j], &r, 8);
    }
    const std::string source = host.root() + "/source.bin";
    qvn::test::WriteFileBytes(source, bytes);
    if (!platform::NtfsCopyIn(image, source, "/f" + std::to_string(i) + ".bin", &error)) {
      std::fprintf(stderr, "ntfscp: %s\n", error.c_str());
      return 1;
    }
    fs::remove(source);
    filled += n;
  }
  platform::DriveEntry c;
  c.letter = u'C';
  c.raw = image;
  c.length = size;
  c.label = u"BENCH";
  c.folder = host.root() + "/drives/C";
  c.mount = "filter";
  fs::create_directories(c.folder);
  (void)platform::SetDrive(c);
  {
    platform::RegKey key;
    (void)qvn::CreateSettingsKey(platform::KEY_ALL_ACCESS, &key);
    (void)qvn::WriteSettingsText(key, qvn::kDestinationValue, qvn::kDestinationType, u"D:");
    (void)qvn::WriteSettingsText(key, qvn::kSourceValue, qvn::kSourceType, u"C");
  }
  (void)platform::SetFilterEnabled(true);
  if (!platform::StartFilterDaemon(&error) || !platform::MountFilteredDrive(c, &error)) {
    std::fprintf(stderr, "filter: %s\n", error.c_str());
    platform::StopFilterDaemon(nullptr);
    return 1;
  }
  const std::u16string home = platform::GetCurrentDirectory();
  int rc = 0;

  // Full run, and a read of the used clusters.
  int64_t clusters = 0;
  uint32_t cluster_size = 4096;
  const std::vector<uint8_t> bitmap = ClusterBitmap(&clusters, &cluster_size);
  std::vector<std::pair<int64_t, int64_t>> used;
  for (int64_t k = 0; k < clusters;) {
    if (!Used(bitmap, k)) {
      ++k;
      continue;
    }
    int64_t e = k;
    while (e < clusters && Used(bitmap, e)) ++e;
    used.push_back({k * cluster_size, (e - k) * cluster_size});
    k = e;
  }
  int64_t used_bytes = 0;
  const double read_used = ReadRanges(used, &used_bytes);
  uint64_t start = platform::GetTickCount64();
  const int full = DoBackup(qvn::METHOD_FULL, u"");
  const double full_time = Seconds(start);
  platform::SetCurrentDirectory(home);
  platform::Sleep(1100);  // recovery point names go by the second

  // Rewrite |changed_percent| % of the blocks through the filter: free blocks
  // only, so the file system stays as it was.
  std::vector<int64_t> free_blocks;
  const int64_t per_block = kBlock / cluster_size;
  for (int64_t b = 0; (b + 1) * per_block <= clusters; ++b) {
    bool any = false;
    for (int64_t k = b * per_block; k < (b + 1) * per_block && !any; ++k) any = Used(bitmap, k);
    if (!any) free_blocks.push_back(b);
  }
  std::shuffle(free_blocks.begin(), free_blocks.end(), gen);
  const size_t want = static_cast<size_t>(size / kBlock * changed_percent / 100);
  free_blocks.resize(std::min(want, free_blocks.size()));
  std::sort(free_blocks.begin(), free_blocks.end());
  std::vector<std::pair<int64_t, int64_t>> changed;
  {
    platform::File v = OpenVolume(true);
    const qvn::AlignedBuffer storage = qvn::AllocateAligned(kBlock);
    uint8_t* buffer = storage.get();
    std::memset(buffer, 0x5A, kBlock);
    for (int64_t b : free_blocks) {
      uint32_t done = 0;
      (void)platform::SetFilePointerEx(v, b * kBlock, nullptr, platform::FILE_BEGIN);
      (void)platform::WriteFile(v, std::span<const uint8_t>(buffer, kBlock), &done);
      changed.push_back({b * kBlock, kBlock});
    }
    (void)platform::FlushFileBuffers(v);
  }
  int64_t changed_bytes = 0;
  const double read_changed = ReadRanges(changed, &changed_bytes);
  start = platform::GetTickCount64();
  const int incremental = DoBackup(qvn::METHOD_INCREMENTAL, u"");
  const double incremental_time = Seconds(start);
  platform::SetCurrentDirectory(home);
  // The same run with nothing changed: what every run costs whatever the
  // changes (the snapshot set with its placeholder files, the skip files,
  // the map, finishing), so the rest of an incremental is what its changes cost.
  platform::Sleep(1100);
  start = platform::GetTickCount64();
  const int unchanged = DoBackup(qvn::METHOD_INCREMENTAL, u"");
  const double fixed_time = Seconds(start);
  platform::SetCurrentDirectory(home);
  const double write_used = WriteStore(used_bytes);

  std::printf("volume %" PRId64 " MiB, %" PRId64 " MiB used, %zu blocks (%d %%) changed\n",
              size / kMiB, used_bytes / kMiB, changed.size(), changed_percent);
  std::printf(
      "full run             %6.2f s (result %d)   read of the used clusters  %6.2f s   ratio "
      "%.2f\n",
      full_time, full, read_used, full_time / std::max(read_used, 1e-6));
  std::printf(
      "                                          unbuffered write of as much %5.2f s   ratio "
      "%.2f\n",
      write_used, full_time / std::max(write_used, 1e-6));
  std::printf(
      "incremental run      %6.2f s (result %d)   read of the changed blocks %6.2f s   ratio "
      "%.2f\n",
      incremental_time, incremental, read_changed, incremental_time / std::max(read_changed, 1e-6));
  std::printf(
      "  the same, no change %5.2f s (result %d)   what the changes cost      %6.2f s   ratio "
      "%.2f\n",
      fixed_time, unchanged, incremental_time - fixed_time,
      (incremental_time - fixed_time) / std::max(read_changed, 1e-6));
  if (full != 0 || incremental != 0 || unchanged != 0) rc = 1;

  platform::UnmountFolder(c.folder, nullptr);
  if (!platform::StopFilterDaemon(&error)) std::fprintf(stderr, "filter stop: %s\n", error.c_str());
  platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
  return rc;
}
