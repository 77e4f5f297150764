// restore_bench: RestoreVolume of a volume from a base alone and from a base
// with incrementals, beside the floors a restore cannot beat, all from one
// run and onto the same target:
//   (a) a plain unbuffered write of the blocks the restore writes (2 MB each,
//       at their places), flushed;
//   (b) an unbuffered read of every block the chain's images hold (bitmap
//       and data, image after image), then (a).
// Times are the best of the rounds, printed as seconds and as the restore's
// ratio to each floor (target: within 1.2x of (b)); the restore's peak
// resident memory is printed beside the volume's size.
//
//   restore_bench [size_gib=2] [percent_used=60] [incrementals=7] [percent_changed=5] [rounds=3]
//
// The images are written by the engine's own finishing step in a temporary
// host under $QVN_TEST_TMPDIR (default /tmp), streamed block by block; the
// target is a raw volume in an image file of the host.
#include <algorithm>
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
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/restore.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/engine_host.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace qvn;
using bench::PeakKiB;
using bench::ResetPeak;
using bench::Seconds;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr uint32_t kSlot = kSectorBitmapSize + kBlockSize;
constexpr uint32_t kPieces = kSectorBitmapSize;

// One image's blocks: block number -> the pieces it holds [first, first + count).
struct Piece {
  uint32_t first = 0;
  uint32_t count = kPieces;
};
using ImageBlocks = std::vector<std::pair<uint32_t, Piece>>;

// Writes "C.qvn" of |method| in recovery point |day| through the engine's
// finishing step, its blocks streamed with random data.
bool WriteImageOf(const test::StoreFixture& store, int day, int32_t method, int64_t volume,
                  const ImageBlocks& blocks, std::mt19937_64& random) {
  if (!platform::SetCurrentDirectory(store.RecoveryPoint(test::DatedFolder(day)))) return false;
  VolumeBackupInfo info;
  info.Method = method;
  test::WorkingImage image = test::WriteWorkingImage(info, u'C', volume);
  AlignedBuffer slot = AllocateAligned(kSlot);
  int64_t at = 0;
  if (!platform::SetFilePointerEx(info.ImageHandle, 0, &at, platform::FILE_CURRENT)) return false;
  for (const auto& [k, piece] : blocks) {
    std::memset(slot.get(), 0, kSlot);
    std::memset(slot.get() + piece.first, 0xFF, piece.count);
    for (uint32_t i = 0; i < kBlockSize; i += 8) {
      const uint64_t v = random();
      std::memcpy(slot.get() + kSectorBitmapSize + i, &v, 8);
    }
    uint32_t written = 0;
    if (!platform::WriteFile(info.ImageHandle, std::span<const uint8_t>(slot.get(), kSlot),
                             &written) ||
        written != kSlot) {
      return false;
    }
    platform::StoreBigEndian32(image.bat.get() + 4 * size_t{k}, static_cast<uint32_t>(at / 512));
    at += kSlot;
  }
  return FillFullImage(info, image.span(), CatalogReference(test::kComputer)) == 0;
}

// (b)'s first half: every slot each image of the chain holds, read unbuffered.
bool ReadChainBlocks(const std::vector<std::u16string>& images, int64_t* bytes) {
  AlignedBuffer slot = AllocateAligned(kSlot);
  *bytes = 0;
  for (const std::u16string& path : images) {
    platform::File file =
        platform::CreateFile(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                             platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
    if (!file) return false;
    alignas(kSector) HeaderAreaBytes header{};
    uint32_t got = 0;
    if (!platform::SetFilePointerEx(file, kHeaderAreaOffset, nullptr, platform::FILE_BEGIN) ||
        !platform::ReadFile(file, header, &got)) {
      return false;
    }
    const HeaderArea area = ParseHeaderArea(header);
    const uint32_t entries = area.header.max_table_entries;
    AlignedBuffer bat = AllocateAligned(BatSizeForBlocks(entries));
    if (!platform::SetFilePointerEx(file, kBatOffset, nullptr, platform::FILE_BEGIN) ||
        !platform::ReadFile(file, std::span<uint8_t>(bat.get(), BatSizeForBlocks(entries)), &got)) {
      return false;
    }
    for (uint32_t k = 1; k < entries; ++k) {
      const uint32_t sector = platform::LoadBigEndian32(bat.get() + 4 * size_t{k});
      if (sector == kBatAbsent) continue;
      if (!platform::SetFilePointerEx(file, int64_t{sector} * kSector, nullptr,
                                      platform::FILE_BEGIN) ||
          !platform::ReadFile(file, std::span<uint8_t>(slot.get(), kSlot), &got) || got != kSlot) {
        return false;
      }
      *bytes += got;
    }
  }
  return true;
}

// (a): |blocks| 2 MB writes at their places of drive E, unbuffered, flushed.
bool WriteBlocks(const std::set<uint32_t>& blocks) {
  platform::File volume =
      platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ | platform::GENERIC_WRITE,
                           platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                           platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
  if (!volume) return false;
  AlignedBuffer data = AllocateAligned(kBlockSize);
  std::memset(data.get(), 0x5A, kBlockSize);
  for (uint32_t k : blocks) {
    uint32_t written = 0;
    if (!platform::SetFilePointerEx(volume, int64_t{k - 1} * kBlockSize, nullptr,
                                    platform::FILE_BEGIN) ||
        !platform::WriteFile(volume, std::span<const uint8_t>(data.get(), kBlockSize), &written) ||
        written != kBlockSize) {
      return false;
    }
  }
  return platform::FlushFileBuffers(volume);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size_gib = argc > 1 ? std::atoll(argv[1]) : 2;
  const int used = argc > 2 ? std::atoi(argv[2]) : 60;
  const int incrementals = argc > 3 ? std::atoi(argv[3]) : 7;
  const int changed = argc > 4 ? std::atoi(argv[4]) : 5;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  if (size_gib < 1 || size_gib > 64 || used < 1 || used > 100 || incrementals < 0 ||
      incrementals > 12 || changed < 1 || changed > 100 || rounds < 1) {
    std::fprintf(stderr,
                 "usage: restore_bench [size_gib 1..64] [percent_used 1..100] "
                 "[incrementals 0..12] [percent_changed 1..100] [rounds]\n");
    return 2;
  }
  const int64_t volume = size_gib << 30;
  const uint32_t volume_blocks = static_cast<uint32_t>(volume / kBlockSize);
  test::EngineHost host;
  test::StoreFixture store(host);
  std::mt19937_64 random(20261231);

  // The target, drive E: a raw volume in a file of the host.
  platform::DriveEntry target;
  target.letter = u'E';
  target.raw = host.root() + "/E.img";
  target.length = volume;
  std::ofstream(target.raw).close();
  std::filesystem::resize_file(target.raw, static_cast<uintmax_t>(volume));
  if (!platform::SetDrive(target)) return 1;

  // Day 1: a full image of the used blocks (the base and its empty child);
  // days 2 ..: incrementals, each changing a run of pieces in |changed| % of
  // the blocks, somewhere in the volume.
  std::printf("writing a %" PRId64
              " GiB volume's chain: a base of %d %% and %d incrementals of %d %% ...\n",
              size_gib, used, incrementals, changed);
  const uint64_t write_start = platform::GetTickCount64();
  std::vector<uint32_t> all(volume_blocks);
  for (uint32_t k = 0; k < volume_blocks; ++k) all[k] = k + 1;
  std::shuffle(all.begin(), all.end(), random);
  std::set<uint32_t> base_blocks(all.begin(), all.begin() + volume_blocks * used / 100);
  ImageBlocks base;
  for (uint32_t k : base_blocks) base.push_back({k, Piece{}});
  if (!WriteImageOf(store, 1, METHOD_FULL, volume, base, random)) return 1;
  std::set<uint32_t> chain_blocks = base_blocks;
  std::vector<std::u16string> chain = {
      std::u16string(test::kCatalogDir) + u"\\" +
      CatalogFile(store.CatalogPath()).ReadName(kBaseBackup, u'C').substr(17)};
  for (int day = 2; day <= incrementals + 1; ++day) {
    std::shuffle(all.begin(), all.end(), random);
    std::vector<uint32_t> picked(all.begin(), all.begin() + volume_blocks * changed / 100);
    std::sort(picked.begin(), picked.end());
    ImageBlocks blocks;
    for (uint32_t k : picked) {
      const uint32_t count = 64 + static_cast<uint32_t>(random() % (kPieces - 64));
      blocks.push_back({k, Piece{static_cast<uint32_t>(random() % (kPieces - count + 1)), count}});
      chain_blocks.insert(k);
    }
    if (!WriteImageOf(store, day, METHOD_INCREMENTAL, volume, blocks, random)) return 1;
  }
  for (int day = incrementals + 1; day >= 1; --day) {
    chain.insert(chain.end() - 1, store.RecoveryPoint(test::DatedFolder(day)) + u"\\C.qvn");
  }
  std::printf("written in %.1f s\n", Seconds(write_start));

  struct Case {
    const char* name;
    int day;
    std::vector<std::u16string> images;  // the chain's files, newest first
    std::set<uint32_t> blocks;           // the blocks the restore writes
    double restore = 1e9, write = 1e9, read = 1e9;
    long peak_kib = 0;
    int64_t read_bytes = 0;
  };
  std::vector<Case> cases;
  // A base alone: the full image's own recovery point (its empty child, the base).
  cases.push_back({"base alone", 1, {chain[chain.size() - 2], chain.back()}, base_blocks});
  if (incrementals > 0) {
    cases.push_back({"base + incrementals", incrementals + 1, chain, chain_blocks});
  }
  auto restore = [&](Case& c) {
    const std::u16string image = store.RecoveryPoint(test::DatedFolder(c.day)) + u"\\C.qvn";
    LockedVolume* v = LockVolume(u"E");
    if (v == nullptr) return false;
    ResetPeak();
    const long before = PeakKiB();
    const uint64_t t = platform::GetTickCount64();
    if (RestoreVolume(v, image.c_str(), nullptr) != 0) {
      std::fprintf(stderr, "restore failed\n");
      return false;
    }
    c.restore = std::min(c.restore, Seconds(t));
    c.peak_kib = std::max(c.peak_kib, PeakKiB() - before);
    return true;
  };
  auto floors = [](Case& c) {
    uint64_t t = platform::GetTickCount64();
    if (!WriteBlocks(c.blocks)) return false;
    c.write = std::min(c.write, Seconds(t));
    t = platform::GetTickCount64();
    if (!ReadChainBlocks(c.images, &c.read_bytes)) return false;
    c.read = std::min(c.read, Seconds(t));
    return true;
  };
  // The restore and the floors take turns at going first, so that neither
  // finds what the other left in a cache below the host's.
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      const bool ok = round % 2 == 0 ? restore(c) && floors(c) : floors(c) && restore(c);
      if (!ok) return 1;
    }
  }
  for (const Case& c : cases) {
    const double floor_b = c.read + c.write;
    std::printf("\n%s: %zu images, %zu blocks written (%.0f MiB), %.0f MiB of chain blocks\n",
                c.name, c.images.size(), c.blocks.size(),
                static_cast<double>(c.blocks.size()) * 2.0,
                static_cast<double>(c.read_bytes) / static_cast<double>(kMiB));
    std::printf("  restore                         %7.2f s\n", c.restore);
    std::printf("  (a) write of its blocks         %7.2f s   restore / (a) %.2f\n", c.write,
                c.restore / c.write);
    std::printf("  (b) read of the chain + (a)     %7.2f s   restore / (b) %.2f (target <= 1.2)\n",
                floor_b, c.restore / floor_b);
    std::printf("  peak memory of the restore      %7.1f MiB for a %" PRId64 " GiB volume\n",
                static_cast<double>(c.peak_kib) / 1024.0, size_gib);
  }
  return 0;
}
