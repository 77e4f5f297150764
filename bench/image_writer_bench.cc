// image_writer_bench: a full image of an NTFS volume by WriteImage, beside
// three other ways of copying the same volume, all from one run and on the
// same volume:
//   (a) the serial limit: an unbuffered read of the volume's used clusters
//       (runs of the cluster bitmap, 2 MB at a time) and an unbuffered write
//       of as many bytes, one after the other;
//   (b) qemu-img convert -t none -f raw -O vpc of the volume;
//   (c) ntfsclone --save-image of the volume into a file, then flushed.
// Times are printed as seconds and as ratios to WriteImage's time; the
// writer's peak resident memory is printed beside the volume's size.
//
//   image_writer_bench [size_gib=2] [percent_used=60] [rounds=3]
//
// The four are run in interleaved rounds; the best time of each is reported.
//
// The volume is made with mkntfs in a temporary host under $QVN_TEST_TMPDIR
// (default /tmp) and filled with ntfscp with incompressible files of mixed
// sizes (4 KiB to 64 MiB, log-uniform).
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_format.h"
#include "engine/image_writer.h"
#include "engine/run_records.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"
#include "tests/support/engine_host.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace qvn;
using bench::PeakKiB;
using bench::ResetPeak;
using bench::Seconds;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kCluster = 4096;
constexpr uint32_t kShareRw = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;

// Writes |size| incompressible bytes to |path| in 4 MiB pieces.
void WriteRandomFile(const std::string& path, int64_t size, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> piece(4 * kMiB / 8);
  for (int64_t left = size; left > 0;) {
    for (uint64_t& v : piece) v = random();
    const int64_t n = std::min<int64_t>(left, 4 * kMiB);
    out.write(reinterpret_cast<const char*>(piece.data()), n);
    left -= n;
  }
}

bool FillVolume(const std::string& image, const std::string& scratch, int64_t target, int* files) {
  std::mt19937_64 random(20261226);
  std::uniform_real_distribution<double> log_size(std::log(4096.0), std::log(64.0 * kMiB));
  int64_t total = 0;
  *files = 0;
  while (total < target) {
    const int64_t size =
        std::min<int64_t>(static_cast<int64_t>(std::exp(log_size(random))), target - total + 4096);
    WriteRandomFile(scratch, size, random);
    std::string error;
    if (!platform::NtfsCopyIn(image, scratch, "/file" + std::to_string(*files) + ".bin", &error)) {
      std::fprintf(stderr, "ntfscp: %s\n", error.c_str());
      return false;
    }
    total += (size + kCluster - 1) / kCluster * kCluster;
    ++*files;
  }
  std::filesystem::remove(scratch);
  return true;
}

// (a): the used clusters' runs read unbuffered from the raw volume, 2 MB at
// most at a time, each piece written unbuffered to |out_path| at once.
bool SerialLimit(std::u16string_view out_path, int64_t* bytes) {
  platform::File volume =
      platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ, kShareRw, platform::OPEN_EXISTING,
                           platform::FILE_FLAG_NO_BUFFERING);
  platform::File out =
      platform::CreateFile(out_path, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS,
                           platform::FILE_FLAG_NO_BUFFERING);
  if (!volume || !out) return false;
  std::vector<uint8_t> from0(8, 0), probe(24);
  platform::DeviceIoControl(volume, platform::FSCTL_GET_VOLUME_BITMAP, from0, probe, nullptr);
  const uint64_t clusters = platform::LoadLittleEndian64(probe.data() + 8);
  std::vector<uint8_t> bitmap(16 + (clusters + 7) / 8);
  if (!platform::DeviceIoControl(volume, platform::FSCTL_GET_VOLUME_BITMAP, from0, bitmap,
                                 nullptr)) {
    return false;
  }
  auto used = [&](uint64_t c) { return (bitmap[16 + c / 8] >> (c % 8)) & 1; };
  AlignedBuffer buffer = AllocateAligned(kBlockSize);
  *bytes = 0;
  for (uint64_t c = 0; c < clusters;) {
    if (!used(c)) {
      ++c;
      continue;
    }
    uint64_t end = c;
    while (end < clusters && used(end) && (end - c) * kCluster < kBlockSize) ++end;
    const uint32_t n = static_cast<uint32_t>((end - c) * kCluster);
    uint32_t got = 0, put = 0;
    if (!platform::SetFilePointerEx(volume, static_cast<int64_t>(c) * kCluster, nullptr,
                                    platform::FILE_BEGIN) ||
        !platform::ReadFile(volume, std::span<uint8_t>(buffer.get(), n), &got) ||
        !platform::WriteFile(out, std::span<const uint8_t>(buffer.get(), got), &put)) {
      return false;
    }
    *bytes += got;
    c = end;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 2) << 30;
  const int percent = argc > 2 ? std::atoi(argv[2]) : 60;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);

  test::EngineHost host;
  test::StoreFixture store(host);
  const std::string image = host.root() + "/volumes/E.img";
  std::filesystem::create_directories(host.root() + "/volumes");
  std::string error;
  // QVN_BENCH_VOLUME: a volume made by an earlier run is used again (and a
  // new one is kept there), so two builds image the same bytes;
  // QVN_BENCH_KEEP: the last image is kept in that folder.
  const char* volume_copy = std::getenv("QVN_BENCH_VOLUME");
  const char* keep = std::getenv("QVN_BENCH_KEEP");
  int files = 0;
  const uint64_t fill_start = platform::GetTickCount64();
  if (volume_copy != nullptr && std::filesystem::exists(volume_copy)) {
    std::filesystem::copy_file(volume_copy, image);
  } else {
    if (!platform::MakeNtfsImage(image, size, u"BENCH", &error)) {
      std::fprintf(stderr, "mkntfs: %s\n", error.c_str());
      return 1;
    }
    if (!FillVolume(image, host.root() + "/fill.bin", size * percent / 100, &files)) return 1;
    if (volume_copy != nullptr) std::filesystem::copy_file(image, volume_copy);
  }
  platform::DriveEntry drive;
  drive.letter = u'E';
  drive.raw = image;
  drive.length = size;
  drive.disk_number = 1;
  drive.volume_guid = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
  if (!platform::SetDrive(drive)) return 1;
  platform::RunTool({"sync"});
  std::printf("volume: %" PRId64 " MiB, %d files, %d %% used (filled in %.1f s)\n", size / kMiB,
              files, percent, Seconds(fill_start));

  // Rounds of the four, interleaved, so that each meets the machine in the
  // same states; the best time of each counts.
  double full = 1e9, serial = 1e9, qemu = 1e9, clone = 1e9;
  std::vector<double> round_ratios;  // WriteImage / (a) of each round
  int64_t used_bytes = 0;
  uintmax_t image_bytes = 0;
  long rss_before = 0, rss_peak = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::u16string folder = store.RecoveryPoint(test::DatedFolder(round));
    const std::string out = host.LinuxPath(folder);

    // (a) the serial limit.
    double serial_round = 0;
    auto run_serial = [&]() {
      const uint64_t t = platform::GetTickCount64();
      if (!SerialLimit(folder + u"\\serial.bin", &used_bytes)) {
        std::fprintf(stderr, "serial limit failed: %u\n", platform::GetLastError());
        return false;
      }
      serial_round = Seconds(t);
      std::filesystem::remove(out + "/serial.bin");
      return true;
    };

    // The full image.
    double full_round = 0;
    auto run_full = [&]() {
      if (!platform::SetCurrentDirectory(folder)) return false;
      VolumeBackupInfo info;
      info.VolumeHandle = platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ, kShareRw,
                                               platform::OPEN_EXISTING, 0);
      info.SnapshotHandle =
          platform::CreateFile(u"\\\\.\\E:", platform::GENERIC_READ, kShareRw,
                               platform::OPEN_EXISTING, platform::FILE_FLAG_NO_BUFFERING);
      info.Method = METHOD_FULL;
      info.SectorsPerCluster = 8;
      info.BytesPerSector = 512;
      info.VolumeLength = size;
      info.ImageName[0] = u'E';
      info.ImageName[1] = u':';
      info.ImageName[2] = u'\\';
      info.SnapshotDevicePath[0] = u'E';
      info.SnapshotDevicePath[1] = u':';
      ResetPeak();
      rss_before = PeakKiB();
      const uint64_t t = platform::GetTickCount64();
      const int result = WriteImage(info, CatalogReference(test::kComputer));
      full_round = Seconds(t);
      rss_peak = std::max(rss_peak, PeakKiB());
      if (result != 0) {
        std::fprintf(stderr, "WriteImage failed: %d\n", result);
        return false;
      }
      const std::u16string base = CatalogFile(store.CatalogPath()).ReadName(kBaseBackup, u'E');
      image_bytes = std::filesystem::file_size(host.LinuxPath(base));
      if (keep != nullptr) {
        std::filesystem::copy_file(host.LinuxPath(base), std::string(keep) + "/E.qvn",
                                   std::filesystem::copy_options::overwrite_existing);
      }
      std::filesystem::remove(host.LinuxPath(base));
      return true;
    };
    // Odd rounds run the serial limit first, even rounds the image.
    if (round % 2 == 1 ? !(run_serial() && run_full()) : !(run_full() && run_serial())) return 1;
    uint64_t start = 0;

    // (b) qemu-img, (c) ntfsclone.
    start = platform::GetTickCount64();
    if (platform::RunTool({"qemu-img", "convert", "-t", "none", "-f", "raw", "-O", "vpc", image,
                           out + "/qemu.vhd"},
                          &error) != 0) {
      std::fprintf(stderr, "qemu-img: %s\n", error.c_str());
      return 1;
    }
    const double qemu_round = Seconds(start);
    std::filesystem::remove(out + "/qemu.vhd");
    start = platform::GetTickCount64();
    if (platform::RunTool({"ntfsclone", "--save-image", "-f", "-O", out + "/clone.img", image},
                          &error) != 0 ||
        platform::RunTool({"sync", out + "/clone.img"}) != 0) {
      std::fprintf(stderr, "ntfsclone: %s\n", error.c_str());
      return 1;
    }
    const double clone_round = Seconds(start);
    std::filesystem::remove(out + "/clone.img");
    std::printf("round %d: WriteImage %.2f s, (a) %.2f s, (b) %.2f s, (c) %.2f s\n", round,
                full_round, serial_round, qemu_round, clone_round);
    round_ratios.push_back(full_round / serial_round);
    full = std::min(full, full_round);
    serial = std::min(serial, serial_round);
    qemu = std::min(qemu, qemu_round);
    clone = std::min(clone, clone_round);
  }

  std::printf("used clusters: %" PRId64 " MiB; image file: %ju MiB\n", used_bytes / kMiB,
              image_bytes / static_cast<uintmax_t>(kMiB));
  std::printf("best of %d rounds:\n", rounds);
  std::printf("WriteImage full image:        %6.2f s  (%.0f MiB/s of used clusters)\n", full,
              static_cast<double>(used_bytes) / kMiB / full);
  std::printf("(a) serial limit:             %6.2f s  ratio %.2f\n", serial, serial / full);
  std::printf("(b) qemu-img convert -O vpc:  %6.2f s  ratio %.2f\n", qemu, qemu / full);
  std::printf("(c) ntfsclone --save-image:   %6.2f s  ratio %.2f\n", clone, clone / full);
  std::sort(round_ratios.begin(), round_ratios.end());
  std::printf(
      "WriteImage / serial limit: %.2f of the best times, %.2f the median of the rounds "
      "(target at most 1.20)\n",
      full / serial, round_ratios[round_ratios.size() / 2]);
  std::printf("WriteImage peak resident memory: %ld KiB (%ld KiB before) for a %" PRId64
              " MiB volume\n",
              rss_peak, rss_before, size / kMiB);
  return 0;
}
