// mount_bench: mounts the newest recovery point of a chain of 8 images of a
// 2 GiB NTFS volume through vhdmount.dll and the filter daemon, and prints
// the time from Mount to the letter answering, the read of the attached
// partition in 2 MiB requests beside a plain read of a raw copy of the same
// bytes, and the daemon's memory for a chain of 2 and of 8 images.
//
//   mount_bench [incrementals=6] [percent=5]
//
// Needs root, /dev/fuse, ntfs-3g and mkntfs; works in a temporary host under
// $QVN_TEST_TMPDIR (default /tmp). The base holds the NTFS volume's own
// blocks and random bytes in a quarter of its free blocks; each incremental
// changes |percent| % of the free blocks (so NTFS stays sound).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/exports.h"
#include "engine/image_chain.h"
#include "engine/shared_state.h"
#include "platform/attach.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/paths.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/engine_host.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace qvn;

constexpr int64_t kVolume = int64_t{2} << 30;
constexpr uint32_t kRequest = 2 << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// The daemon's resident and peak memory in KiB.
std::pair<long, long> DaemonMemory() {
  std::ifstream in("/proc/" + std::to_string(platform::FilterDaemonPid()) + "/status");
  std::string key;
  long rss = 0, hwm = 0;
  while (in >> key) {
    if (key == "VmRSS:") in >> rss;
    if (key == "VmHWM:") in >> hwm;
  }
  return {rss, hwm};
}

// Reads |path| whole in 2 MiB requests (to |copy| too when given); the
// milliseconds it took, a checksum in *sum; -1 on a failure.
int64_t ReadAll(const std::string& path, uint64_t* sum, const std::string& copy = {}) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::FILE* out = copy.empty() ? nullptr : std::fopen(copy.c_str(), "wb");
  if (in == nullptr || (!copy.empty() && out == nullptr)) return -1;
  std::setvbuf(in, nullptr, _IONBF, 0);
  std::vector<uint8_t> buffer(kRequest);
  *sum = 0;
  const uint64_t t0 = platform::GetTickCount64();
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0) break;
    for (size_t i = 0; i < n; i += 4096) *sum = *sum * 31 + buffer[i];
    if (out != nullptr && std::fwrite(buffer.data(), 1, n, out) != n) return -1;
  }
  const uint64_t t1 = platform::GetTickCount64();
  std::fclose(in);
  if (out != nullptr) std::fclose(out);
  return static_cast<int64_t>(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int incrementals = argc > 1 ? std::atoi(argv[1]) : 6;
  const int percent = argc > 2 ? std::atoi(argv[2]) : 5;
  if (incrementals < 1 || incrementals > 12 || percent < 1 || percent > 50) {
    std::fprintf(stderr, "usage: mount_bench [incrementals 1..12] [percent 1..50]\n");
    return 2;
  }
  test::EngineHost host;
  host.InstallPrograms();
  DetachEngineForTest();
  DllMain();
  if (Engine().MountVHD == nullptr) {
    std::fprintf(stderr, "vhdmount.dll not bound\n");
    return 1;
  }
  test::StoreFixture store(host);

  // The volume: a fresh NTFS file system; its used blocks go into the base.
  const std::string ntfs = host.root() + "/ntfs.img";
  std::string why;
  if (!platform::MakeNtfsImage(ntfs, kVolume, u"BENCH", &why)) {
    std::fprintf(stderr, "mkntfs: %s\n", why.c_str());
    return 1;
  }
  std::mt19937_64 random(20261231);
  const uint32_t blocks = static_cast<uint32_t>(kVolume / kBlockSize);
  std::vector<test::TestBlock> base;
  std::vector<uint32_t> free_blocks;
  {
    std::ifstream in(ntfs, std::ios::binary);
    std::string data(kBlockSize, '\0');
    for (uint32_t k = 1; k <= blocks; ++k) {
      in.read(data.data(), kBlockSize);
      if (data.find_first_not_of('\0') != std::string::npos) {
        base.push_back({k, data, 0, 4096});
      } else {
        free_blocks.push_back(k);
      }
    }
  }
  for (size_t i = 0; i < free_blocks.size(); i += 4)
    base.push_back({free_blocks[i], test::RandomBlock(random), 0, 4096});
  auto backup = [&](int day, int32_t method, const std::vector<test::TestBlock>& blocks) {
    return test::WritePoint(store, day, method, kVolume, blocks);
  };
  const uint32_t changed =
      static_cast<uint32_t>(free_blocks.size()) * static_cast<uint32_t>(percent) / 100;
  std::printf(
      "writing a chain of %d images of a 2 GiB volume (base %zu blocks, %u changed each) ...\n",
      incrementals + 2, base.size(), changed);
  if (!backup(1, METHOD_FULL, base)) return 1;
  base.clear();
  for (int day = 2; day <= incrementals + 1; ++day) {
    std::set<uint32_t> picked;
    while (picked.size() < changed) picked.insert(free_blocks[random() % free_blocks.size()]);
    std::vector<test::TestBlock> b;
    for (uint32_t k : picked) b.push_back({k, test::RandomBlock(random), 0, 4096});
    if (!backup(day, METHOD_INCREMENTAL, b)) return 1;
  }
  const std::u16string newest =
      store.RecoveryPoint(test::DatedFolder(incrementals + 1)) + u"\\C.qvn";
  const std::u16string oldest = store.RecoveryPoint(test::DatedFolder(1)) + u"\\C.qvn";
  std::string error;
  if (!platform::StartFilterDaemon(&error)) {
    std::fprintf(stderr, "qvnfilterd: %s\n", error.c_str());
    return 1;
  }
  const auto idle = DaemonMemory();

  const uint64_t m0 = platform::GetTickCount64();
  const int index = Mount(newest.c_str());
  const std::u16string root = std::u16string{static_cast<char16_t>(u'A' + index), u':', u'\\'};
  platform::VolumeInformation info;
  const bool answers = index >= 2 && platform::GetVolumeInformation(root, &info) &&
                       platform::IsMountPoint(platform::FindDrive(root[0])->folder);
  const uint64_t m1 = platform::GetTickCount64();
  if (!answers) {
    std::fprintf(stderr, "Mount: %d\n", index);
    return 1;
  }
  std::vector<platform::AttachedDisk> disks = platform::ListAttachedDisks();
  const std::string partition = disks.at(0).partition;

  const std::string copy = host.root() + "/raw.copy";
  uint64_t sum_chain = 0, sum_copy = 0;
  if (ReadAll(partition, &sum_chain, copy) < 0) return 1;  // makes the copy, warms both
  const int64_t chain_ms = ReadAll(partition, &sum_chain);
  const int64_t copy_ms = ReadAll(copy, &sum_copy);
  const auto read8 = DaemonMemory();
  if (chain_ms < 0 || copy_ms < 0 || sum_chain != sum_copy) {
    std::fprintf(stderr, "the reads differ\n");
    return 1;
  }
  // The floor of any file the daemon serves: the raw copy itself served as
  // a volume (a drive on the filter), read the same way.
  platform::DriveEntry floor_drive;
  floor_drive.letter = u'R';
  floor_drive.raw = copy;
  floor_drive.mount = "filter";
  uint64_t sum_floor = 0;
  int64_t floor_ms = -1;
  if (platform::SetDrive(floor_drive) && platform::SetFilterEnabled(true) == 0 &&
      platform::FilterServes(u'R')) {
    floor_ms = ReadAll(platform::FilterFilePath(u'R'), &sum_floor);
  }

  const int second = Mount(oldest.c_str());
  disks = platform::ListAttachedDisks();
  uint64_t sum2 = 0;
  if (second < 2 || ReadAll(disks.at(1).partition, &sum2) < 0) return 1;
  const auto read2 = DaemonMemory();
  (void)Unmount(26);
  platform::StopFilterDaemon(&error);

  const double mib = static_cast<double>(kVolume) / kMiB;
  std::printf("Mount to the letter answering: %" PRIu64 " ms\n", m1 - m0);
  std::printf(
      "read of the attached partition (%d images): %.0f MiB in %" PRId64 " ms, %.0f MiB/s\n",
      incrementals + 2, mib, chain_ms, mib * 1000.0 / static_cast<double>(chain_ms ? chain_ms : 1));
  std::printf("plain read of a raw copy:                  %.0f MiB in %" PRId64 " ms, %.0f MiB/s\n",
              mib, copy_ms, mib * 1000.0 / static_cast<double>(copy_ms ? copy_ms : 1));
  std::printf("the raw copy through the daemon (a plain volume file): %" PRId64 " ms\n", floor_ms);
  std::printf("chain / plain: %.2f (target <= 1.5); chain / the daemon's plain file: %.2f\n",
              static_cast<double>(chain_ms) / static_cast<double>(copy_ms ? copy_ms : 1),
              static_cast<double>(chain_ms) / static_cast<double>(floor_ms > 0 ? floor_ms : 1));
  std::printf(
      "daemon memory (resident KiB): idle %ld, after reading the %d-image chain %ld, after adding"
      " and reading a 2-image chain %ld (peak %ld)\n",
      idle.first, incrementals + 2, read8.first, read2.first, read2.second);
  return 0;
}
