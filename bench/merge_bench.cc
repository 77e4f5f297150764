// merge_bench: the image rebuilds beside a plain direct copy of the file
// each writes (the same unbuffered 2 MB transfers through the host layer,
// flushed), every one timed after the page cache is dropped:
//   merge       a chain of |images| incrementals of a 2 GiB volume, |percent|
//               % of whose blocks each image changed, merged into the newest;
//   flatten     GenerateVHDFile of the merged image (the base, empty, and it);
//   re-parent   a differential whose alternate parent is the differential
//               before it (each |percent| * |images| % of the blocks, half of
//               the newer one's blocks the same as the older's), rebuilt on it.
// It also prints what the merge read and wrote per block of the result
// (the process's read and write system-call bytes and calls).
//
//   merge_bench [images=8] [percent=5]
//
// The images are written by the engine's own finishing step in a temporary
// host under $QVN_TEST_TMPDIR (default /tmp); the volume is only virtual.
// Needs root (to drop the page cache).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/catalog.h"
#include "engine/flatten.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/merge.h"
#include "engine/resync.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/volume_tools.h"
#include "tests/support/engine_host.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace qvn;
using bench::DropCaches;
using bench::Load;

// With blocks of 2 MB this length gives 1024 blocks, so the default 5 percent changes 51 blocks in
// each image (5120 / 100, rounded down).
constexpr int64_t kVolume = int64_t{2} << 30;
constexpr double kMiB = 1024.0 * 1024.0;

struct IoCounters {
  uint64_t read = 0;
  uint64_t written = 0;
  uint64_t reads = 0;  // read and write system calls
  uint64_t writes = 0;
};

IoCounters ProcessIo() {
  IoCounters io;
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.read = value;
    if (key == "wchar:") io.written = value;
    if (key == "syscr:") io.reads = value;
    if (key == "syscw:") io.writes = value;
  }
  return io;
}

// Copies |from| to |to| in 2 MB unbuffered transfers; false on a failure.
bool PlainCopy(std::u16string_view from, std::u16string_view to) {
  platform::File in =
      platform::CreateFile(from, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                           platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
  platform::File out = platform::CreateFile(to, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                                            platform::FILE_FLAG_NO_BUFFERING);
  if (!in || !out) return false;
  AlignedBuffer buffer = AllocateAligned(kBlockSize);
  for (;;) {
    uint32_t read = 0, written = 0;
    // End of file arrives as a successful read of zero bytes, so only a false return counts as a
    // failure.
    if (!platform::ReadFile(in, std::span<uint8_t>(buffer.get(), kBlockSize), &read)) return false;
    if (read == 0) break;
    if (!platform::WriteFile(out, std::span<const uint8_t>(buffer.get(), read), &written) ||
        written != read) {
      return false;
    }
  }
  // The flush falls inside the caller's timed span, so the copy's time includes it.
  return platform::FlushFileBuffers(out);
}

// A plain direct copy of |file| (into |file| + ".copy", removed after),
// timed after the page cache is dropped; -1 on a failure.
double TimedCopy(const std::u16string& file) {
  DropCaches();
  const uint64_t start = platform::GetTickCount64();
  if (!PlainCopy(file, file + u".copy")) return -1;
  const double took = static_cast<double>(platform::GetTickCount64() - start) / 1000.0;
  (void)platform::DeleteFile(file + u".copy");
  return took;
}

// O_DIRECT reads of the whole |files|, 2 MB a read, after the page cache is
// dropped; -1 on a failure.
double TimedReads(const std::vector<std::u16string>& files) {
  DropCaches();
  AlignedBuffer buffer = AllocateAligned(kBlockSize);
  const uint64_t start = platform::GetTickCount64();
  for (const std::u16string& name : files) {
    platform::File in =
        platform::CreateFile(name, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                             platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
    if (!in) return -1;
    uint32_t read = 0;
    do {
      if (!platform::ReadFile(in, std::span<uint8_t>(buffer.get(), kBlockSize), &read)) return -1;
    } while (read > 0);
  }
  return static_cast<double>(platform::GetTickCount64() - start) / 1000.0;
}

void Row(const char* what, double took, double copy, uint64_t bytes) {
  std::printf("%-10s %6.2f s   plain direct copy of its %5.0f MiB %6.2f s   ratio %.2f  %s\n", what,
              took, static_cast<double>(bytes) / kMiB, copy, took / (copy > 0 ? copy : 1e-6),
              took <= 1.3 * copy ? "(target 1.3: met)" : "(target 1.3: NOT met)");
}

uint64_t SizeOf(const std::u16string& file) {
  platform::File f = platform::CreateFile(file, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                          platform::OPEN_EXISTING, 0);
  int64_t size = 0;
  (void)platform::GetFileSizeEx(f, &size);
  return static_cast<uint64_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::atoi(argv[1]) : 8;
  const int percent = argc > 2 ? std::atoi(argv[2]) : 5;
  if (images < 2 || images > 13 || percent < 1 || percent > 100) {
    std::fprintf(stderr, "usage: merge_bench [images 2..13] [percent 1..100]\n");
    return 2;
  }
  test::EngineHost host;
  test::StoreFixture store(host);
  const uint32_t volume_blocks = static_cast<uint32_t>(kVolume / kBlockSize);
  const uint32_t changed = volume_blocks * static_cast<uint32_t>(percent) / 100;
  std::mt19937_64 random(20261226);

  auto backup = [&](int day, int32_t method, const std::vector<test::TestBlock>& blocks,
                    char16_t letter = u'C') {
    if (!platform::SetCurrentDirectory(store.RecoveryPoint(test::DatedFolder(day)))) return false;
    VolumeBackupInfo info;
    info.Method = method;
    test::WorkingImage image = test::WriteWorkingImage(info, letter, kVolume, blocks);
    return FillFullImage(info, image.span(), CatalogReference(test::kComputer)) == 0;
  };
  std::printf("writing a chain of %d incrementals of a 2 GiB volume, %u blocks (%d %%) each ...\n",
              images, changed, percent);
  if (!backup(1, METHOD_FULL, {})) return 1;  // the base and its empty child
  std::set<uint32_t> result_blocks;
  for (int day = 2; day <= images + 1; ++day) {
    std::set<uint32_t> picked;
    while (picked.size() < changed)
      picked.insert(1 + static_cast<uint32_t>(random() % volume_blocks));
    std::vector<test::TestBlock> blocks;
    for (uint32_t k : picked) blocks.push_back({k, test::RandomBlock(random), 0, 4096});
    if (!backup(day, METHOD_INCREMENTAL, blocks)) return 1;
    result_blocks.insert(picked.begin(), picked.end());
  }
  const int newest = images + 1;
  const std::u16string folder = store.RecoveryPoint(test::DatedFolder(newest));
  {
    std::fstream file(host.LinuxPath(folder + u"\\C.qvn"),
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kImageStatusOffset);
    file.put(static_cast<char>(IMAGE_INCR_MERGE));
  }

  if (!platform::SetCurrentDirectory(folder)) return 1;
  uint32_t mode = kChainModeStatus;
  const int n = CreateVHDHandle(u"C.qvn", &mode);
  if (n != images || mode != kChainModeMerge) {
    std::fprintf(stderr, "chain: %d\n", n);
    return 1;
  }
  DropCaches();
  const std::string load_before = Load();
  const IoCounters io0 = ProcessIo();
  const uint64_t t0 = platform::GetTickCount64();
  const int merged = Merge(u"C.qvn", n);
  const uint64_t t1 = platform::GetTickCount64();
  const IoCounters io1 = ProcessIo();
  CloseVHDHandle();
  if (merged != 0) {
    std::fprintf(stderr, "merge failed\n");
    return 1;
  }

  // QVN_BENCH_KEEP: the files written are kept in that folder (two builds'
  // are compared by bench/same_image_bytes.py).
  const char* keep = std::getenv("QVN_BENCH_KEEP");
  auto kept = [&](const std::u16string& file, const char* name) {
    if (keep != nullptr) {
      std::filesystem::copy_file(host.LinuxPath(file), std::string(keep) + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  };
  kept(u"C.qvn", "merged.qvn");
  const double merge_copy = TimedCopy(u"C.qvn");
  const IoCounters io2 = ProcessIo();
  const uint64_t merged_bytes = SizeOf(u"C.qvn");

  // Flatten the merged image into D:\flat.
  (void)platform::CreateDirectory(u"D:\\flat");
  const std::u16string image_path = folder + u"\\C.qvn";
  DropCaches();
  const uint64_t f0 = platform::GetTickCount64();
  const int flattened = GenerateVHDFile(image_path.c_str(), u"D:\\flat");
  const double flatten_s = static_cast<double>(platform::GetTickCount64() - f0) / 1000.0;
  const std::u16string flat = u"D:\\flat\\" + test::DatedFolder(newest) + u"\\C.vhd";
  kept(flat, "flattened.vhd");
  const double flatten_copy = TimedCopy(flat);
  const uint64_t flat_bytes = SizeOf(flat);
  (void)platform::DeleteFile(flat);

  // Re-parent: E: gets a base with every changed block, then two
  // differentials; the second's alternate parent is the first.
  std::printf("writing a base and two differentials of E: ...\n");
  const uint32_t diff_blocks = std::min(volume_blocks - 1, changed * static_cast<uint32_t>(images));
  std::vector<test::TestBlock> base_blocks, diff1, diff2;
  for (uint32_t k = 1; k <= diff_blocks; ++k)
    base_blocks.push_back({k, test::RandomBlock(random), 0, 4096});
  for (uint32_t k = 1; k <= diff_blocks; ++k)
    diff1.push_back({k, test::RandomBlock(random), 0, 4096});
  for (uint32_t k = 1; k <= diff_blocks; ++k) {
    diff2.push_back(k % 2 == 0 ? diff1[k - 1]
                               : test::TestBlock{k, test::RandomBlock(random), 0, 4096});
  }
  const int first_day = newest + 1;
  if (!backup(first_day, METHOD_FULL, base_blocks, u'E') ||
      !backup(first_day + 1, METHOD_DIFFERENTIAL, diff1, u'E') ||
      !backup(first_day + 2, METHOD_DIFFERENTIAL, diff2, u'E')) {
    return 1;
  }
  base_blocks.clear();
  diff1.clear();
  diff2.clear();
  if (!platform::SetCurrentDirectory(store.RecoveryPoint(test::DatedFolder(first_day + 2)))) {
    return 1;
  }
  const uint64_t differential_bytes = SizeOf(u"E.qvn");
  // What re-parenting must read: the image and every holder of its blocks in
  // its alternate chain (the differential before it and the base).
  const std::u16string base_e = CatalogFile(store.CatalogPath()).ReadName(kBaseBackup, u'E');
  const double resync_reads = TimedReads(
      {u"E.qvn", store.RecoveryPoint(test::DatedFolder(first_day + 1)) + u"\\E.qvn", base_e});
  uint32_t resync_mode = kChainModeStatus;
  const int chain = CreateVHDHandle(u"E.qvn", &resync_mode);
  if (chain < 1 || resync_mode != kChainModeResyncDiff) {
    std::fprintf(stderr, "re-parent chain: %d mode %u\n", chain, resync_mode);
    return 1;
  }
  DropCaches();
  const uint64_t r0 = platform::GetTickCount64();
  const int resynced = Resync(u"E.qvn", chain, resync_mode);
  const double resync_s = static_cast<double>(platform::GetTickCount64() - r0) / 1000.0;
  CloseVHDHandle();
  kept(u"E.qvn", "reparented.qvn");
  const double resync_copy = TimedCopy(u"E.qvn");
  const uint64_t resynced_bytes = SizeOf(u"E.qvn");
  const std::string load_after = Load();

  const double blocks = static_cast<double>(result_blocks.size());
  const double read = static_cast<double>(io1.read - io0.read);
  const double written = static_cast<double>(io1.written - io0.written);
  const double per_read = read / blocks / kBlockSize;
  const double per_written = written / blocks / kBlockSize;
  std::printf("load %s .. %s\n", load_before.c_str(), load_after.c_str());
  std::printf("merge: %zu blocks of %u changed copies; read %.1f MiB, wrote %.1f MiB\n",
              result_blocks.size(), changed * images, read / kMiB, written / kMiB);
  std::printf(
      "per block of the result: read %.3f, wrote %.3f blocks in %.2f reads and %.2f writes\n",
      per_read, per_written, static_cast<double>(io1.reads - io0.reads) / blocks,
      static_cast<double>(io1.writes - io0.writes) / blocks);
  (void)io2;
  Row("merge", static_cast<double>(t1 - t0) / 1000.0, merge_copy, merged_bytes);
  Row("flatten", flattened == 0 ? flatten_s : -1, flatten_copy, flat_bytes);
  std::printf("re-parent: a differential of %.0f MiB onto the one before it (result %d)\n",
              static_cast<double>(differential_bytes) / kMiB, resynced);
  Row("re-parent", resync_s, resync_copy, resynced_bytes);
  std::printf(
      "  its floor: O_DIRECT reads of the image and its holders %.2f s + the copy's %.2f s"
      " = %.2f s, ratio %.2f\n",
      resync_reads, resync_copy, resync_reads + resync_copy,
      resync_s / std::max(resync_reads + resync_copy, 1e-6));
  return flattened == 0 && resynced == 0 ? 0 : 1;
}
