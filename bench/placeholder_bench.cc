// placeholder_bench: what the snapshot set's placeholder files cost on a
// volume served through the volume filter and mounted with ntfs-3g, beside
// the same work done on the mount directly.
//   layer:  100 x CreateFile(CREATE_NEW, no sharing) and close in
//           "C:\System Volume Information", then 100 x GetFileAttributes and
//           DeleteFile, as CreateSnapShot does;
//   direct: the same 100 exclusive creates and 100 unlinks from one shell
//           (`set -C; : > name`, one `rm` of them all) on the same folder.
// Each round runs both (in turn first); medians of the rounds are printed.
//
//   placeholder_bench [rounds=5] [files_in_folder=0]
//
// |files_in_folder| other files are put into the folder first (a folder that
// already holds many). Needs /dev/fuse and root.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "tests/support/engine_host.h"

namespace {

namespace fs = std::filesystem;
using qvn::bench::Median;
using qvn::bench::Seconds;

constexpr char16_t kFolder[] = u"C:\\System Volume Information\\";
constexpr char16_t kGuid[] = u"{3808876b-c176-4e48-b7ae-04046e6cc752}";

double Layer(int base) {
  const uint64_t start = platform::GetTickCount64();
  for (int k = base + 1; k <= base + 100; ++k) {
    platform::File f = platform::CreateFile(
        std::u16string(kFolder) + platform::FromUtf8(std::to_string(k)) + kGuid,
        platform::GENERIC_WRITE, 0, platform::CREATE_NEW, platform::FILE_ATTRIBUTE_NORMAL);
    if (!f) std::fprintf(stderr, "create %d failed: %u\n", k, platform::GetLastError());
  }
  for (int k = base + 1; k <= base + 100; ++k) {
    const std::u16string path =
        std::u16string(kFolder) + platform::FromUtf8(std::to_string(k)) + kGuid;
    const uint32_t attributes = platform::GetFileAttributes(path);
    if (attributes == platform::INVALID_FILE_ATTRIBUTES) continue;
    if ((attributes & platform::FILE_ATTRIBUTE_SYSTEM) != 0) continue;
    (void)platform::DeleteFile(path);
  }
  return Seconds(start);
}

double Direct(const std::string& folder, int base) {
  const std::string script = "cd '" + folder + "' && set -C && for k in $(seq " +
                             std::to_string(base + 1) + " " + std::to_string(base + 100) +
                             "); do : > \"$k" + platform::ToUtf8(kGuid) + "\"; done && rm -- *" +
                             platform::ToUtf8(kGuid);
  const uint64_t start = platform::GetTickCount64();
  if (platform::RunTool({"sh", "-c", script}) != 0) std::fprintf(stderr, "shell loop failed\n");
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  const int others = argc > 2 ? std::atoi(argv[2]) : 0;
  if (!fs::exists("/dev/fuse")) {
    std::fprintf(stderr, "placeholder_bench: needs /dev/fuse\n");
    return 1;
  }
  qvn::test::EngineHost host;
  const std::string image = host.root() + "/volumes/C.img";
  fs::create_directories(host.root() + "/volumes");
  std::string error;
  if (!platform::MakeNtfsImage(image, int64_t{256} << 20, u"BENCH", &error, 4096, 0)) {
    std::fprintf(stderr, "mkntfs: %s\n", error.c_str());
    return 1;
  }
  platform::DriveEntry c;
  c.letter = u'C';
  c.raw = image;
  c.length = int64_t{256} << 20;
  c.folder = host.root() + "/drives/C";
  c.mount = "filter";
  fs::create_directories(c.folder);
  (void)platform::SetDrive(c);
  if (!qvn::bench::ServeFiltered(c)) return 1;
  const std::string folder = c.folder + "/System Volume Information";
  fs::create_directories(folder);
  for (int i = 0; i < others; ++i) {
    std::FILE* f = std::fopen((folder + "/other-" + std::to_string(i)).c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  std::vector<double> layer, direct;
  for (int round = 0; round < rounds; ++round) {
    const int base = 1000 + round * 200;
    if (round % 2 == 0) {
      layer.push_back(Layer(base));
      direct.push_back(Direct(folder, base + 100));
    } else {
      direct.push_back(Direct(folder, base + 100));
      layer.push_back(Layer(base));
    }
  }
  std::string load;
  (void)platform::RunTool({"cat", "/proc/loadavg"}, &load);
  std::printf("100 placeholder creates and deletes, %d other files in the folder, load %s", others,
              load.c_str());
  std::printf("  through the host layer   %.3f s (median of %d)\n", Median(layer), rounds);
  std::printf("  directly on the mount    %.3f s\n", Median(direct));
  std::printf("  ratio                    %.2f (target: little more than 1)\n",
              Median(layer) / std::max(Median(direct), 1e-6));
  qvn::bench::StopServing(c);
  return 0;
}
