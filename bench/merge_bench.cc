// merge_bench: merges a chain of 8 incrementals of a 2 GiB volume, 5 % of
// whose blocks each image changed, and prints what the merge read and wrote
// per block of the result and its time, beside a plain copy of the bytes the
// merge wrote (the same unbuffered 2 MB transfers through the host layer).
//
//   merge_bench [images=8] [percent=5]
//
// The images are written by the engine's own finishing step in a temporary
// host under $QVN_TEST_TMPDIR (default /tmp); the volume is only virtual.
// Byte counts are the process's read and write system-call bytes.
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
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/merge.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/engine_host.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace qvn;

constexpr int64_t kVolume = int64_t{2} << 30;
constexpr double kMiB = 1024.0 * 1024.0;

struct IoCounters {
  uint64_t read = 0;
  uint64_t written = 0;
};

IoCounters ProcessIo() {
  IoCounters io;
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.read = value;
    if (key == "wchar:") io.written = value;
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
    if (!platform::ReadFile(in, std::span<uint8_t>(buffer.get(), kBlockSize), &read)) return false;
    if (read == 0) break;
    if (!platform::WriteFile(out, std::span<const uint8_t>(buffer.get(), read), &written) ||
        written != read) {
      return false;
    }
  }
  return platform::FlushFileBuffers(out);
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

  auto backup = [&](int day, int32_t method, const std::vector<test::TestBlock>& blocks) {
    return test::WritePoint(store, day, method, kVolume, blocks);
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

  const uint64_t c0 = platform::GetTickCount64();
  if (!PlainCopy(u"C.qvn", u"C.copy")) return 1;
  const uint64_t c1 = platform::GetTickCount64();
  const IoCounters io2 = ProcessIo();

  const double blocks = static_cast<double>(result_blocks.size());
  const double read = static_cast<double>(io1.read - io0.read);
  const double written = static_cast<double>(io1.written - io0.written);
  const double per_read = read / blocks / kBlockSize;
  const double per_written = written / blocks / kBlockSize;
  const uint64_t merge_ms = t1 - t0, copy_ms = c1 - c0;
  const double ratio = copy_ms ? static_cast<double>(merge_ms) / static_cast<double>(copy_ms) : 0.0;
  std::printf("result: %zu blocks of %u changed copies\n", result_blocks.size(), changed * images);
  std::printf("merge: read %.1f MiB, wrote %.1f MiB in %" PRIu64 " ms\n", read / kMiB,
              written / kMiB, merge_ms);
  std::printf(
      "per block of the result: read %.3f, wrote %.3f blocks (%.3f transfers; target <= 2)\n",
      per_read, per_written, per_read + per_written);
  std::printf("plain copy of the merged image: read %.1f MiB, wrote %.1f MiB in %" PRIu64 " ms\n",
              static_cast<double>(io2.read - io1.read) / kMiB,
              static_cast<double>(io2.written - io1.written) / kMiB, copy_ms);
  std::printf("merge / plain copy: %.2f (target <= 1.5)\n", ratio);
  return 0;
}
