// snapshot_bench: what a snapshot set costs on volumes the filter serves.
//
//   snapshot_bench [write_mib=64]
//
// 1. Taking a set does not grow with the volume: a 2 GiB and a 20 GiB sparse
//    NTFS volume, each mounted with ntfs-3g on the filter, get a snapshot
//    (the provider's DoSnapshotSet alone, and the engine's whole
//    CreateSnapShot with its 100 placeholders); then the same for an
//    unmounted volume the filter does not serve (a sparse copy).
// 2. A write during a snapshot costs at most 2x a write without one:
//    write_mib MiB are written in 1 MiB pieces to a file of the 2 GiB
//    volume's mount and synced, once without a snapshot and once over fresh
//    pieces while one is held (every piece then has its old contents saved first).
//
// Needs root and /dev/fuse. The host lives under $QVN_TEST_TMPDIR (default /tmp).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/run_records.h"
#include "engine/snapshot.h"
#include "platform/clock.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/vss.h"
#include "tests/support/engine_host.h"

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

double Seconds(uint64_t start_ms) { return (platform::GetTickCount64() - start_ms) / 1000.0; }

bool AddVolume(const qvn::test::TempHost& host, char16_t letter, int64_t size, bool filtered) {
  const std::string name = platform::ToUtf8(std::u16string(1, letter));
  const std::string image = host.root() + "/" + name + ".img";
  std::string error;
  if (!platform::MakeNtfsImage(image, size, u"BENCH", &error, 4096, 0)) {
    std::fprintf(stderr, "mkntfs %s: %s\n", name.c_str(), error.c_str());
    return false;
  }
  platform::DriveEntry d;
  d.letter = letter;
  d.raw = image;
  d.length = size;
  d.folder = host.root() + "/drives/" + name;
  std::filesystem::create_directories(d.folder);
  d.volume_guid = u"{0000000" + std::u16string(1, letter) + u"-0000-0000-0000-000000000000}";
  d.mount = filtered ? "filter" : "";
  return platform::SetDrive(d);
}

// The provider's DoSnapshotSet for one volume, timed; the set is released after.
double ProviderSnapshot(char16_t letter) {
  platform::IVssBackupComponents* c = nullptr;
  if (platform::CreateVssBackupComponents(&c) != platform::S_OK) return -1;
  c->InitializeForBackup(nullptr);
  c->SetBackupState(true, true, platform::VSS_BT_COPY, false);
  platform::IVssAsync* a = nullptr;
  c->GatherWriterMetadata(&a);
  a->Wait(platform::INFINITE);
  a->Release();
  platform::VSS_ID set{}, id{};
  c->StartSnapshotSet(&set);
  const std::u16string root = std::u16string(1, letter) + u":\\";
  c->AddToSnapshotSet(root.c_str(), platform::GUID_NULL, &id);
  c->PrepareForBackup(&a);
  a->Wait(platform::INFINITE);
  a->Release();
  const uint64_t start = platform::GetTickCount64();
  c->DoSnapshotSet(&a);
  a->Wait(platform::INFINITE);
  const double took = Seconds(start);
  a->Release();
  c->Release();
  return took;
}

double EngineSnapshot(char16_t letter) {
  std::vector<qvn::VolumeBackupInfo> v(1);
  v[0].ImageName[0] = letter;
  v[0].ImageName[1] = u':';
  v[0].ImageName[2] = u'\\';
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  const uint64_t start = platform::GetTickCount64();
  platform::IVssBackupComponents* set = qvn::CreateSnapShot(v.data(), 1, &writers, &metadata);
  const double took = Seconds(start);
  v[0].VolumeHandle.Close();
  v[0].SnapshotHandle.Close();
  qvn::CloseSnapShot(set, metadata, writers, 0);
  platform::CoUninitialize();
  return set == nullptr ? -1 : took;
}

double WriteFile(const std::string& path, int mib) {
  const std::string block(1 << 20, 'q');
  const uint64_t start = platform::GetTickCount64();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  for (int i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
  std::fflush(f);
  std::fclose(f);
  platform::RunTool({"sync", "-f", path});
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int write_mib = argc > 1 ? std::atoi(argv[1]) : 64;
  if (!std::filesystem::exists("/dev/fuse")) {
    std::fprintf(stderr, "snapshot_bench: no /dev/fuse\n");
    return 1;
  }
  qvn::test::EngineHost host;
  host.InstallPrograms();
  if (!AddVolume(host, u'E', 2 * kGiB, true) || !AddVolume(host, u'F', 20 * kGiB, true) ||
      !AddVolume(host, u'G', 20 * kGiB, false)) {
    return 1;
  }
  std::string error;
  if (platform::SetFilterEnabled(true) != 0 || !platform::StartFilterDaemon(&error)) {
    std::fprintf(stderr, "filter: %s\n", error.c_str());
    return 1;
  }
  int rc = 0;
  std::vector<std::string> mounted;
  for (char16_t letter : {u'E', u'F'}) {
    std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
    if (!platform::MountFilteredDrive(*d, &error)) {
      std::fprintf(stderr, "mount: %s\n", error.c_str());
      rc = 1;
      break;
    }
    mounted.push_back(d->folder);
  }
  if (rc == 0) {
    std::printf("taking a set (seconds)      DoSnapshotSet  CreateSnapShot\n");
    std::printf("  2 GiB on the filter       %13.4f  %14.4f\n", ProviderSnapshot(u'E'),
                EngineSnapshot(u'E'));
    std::printf(" 20 GiB on the filter       %13.4f  %14.4f\n", ProviderSnapshot(u'F'),
                EngineSnapshot(u'F'));
    std::printf(" 20 GiB sparse copy         %13.4f  %14.4f\n", ProviderSnapshot(u'G'),
                EngineSnapshot(u'G'));

    const std::string folder = mounted[0];
    const double plain = WriteFile(folder + "/plain.bin", write_mib);
    // Hold a snapshot, then write the same amount over pieces it has not saved yet.
    std::vector<qvn::VolumeBackupInfo> v(1);
    v[0].ImageName[0] = u'E';
    v[0].ImageName[1] = u':';
    v[0].ImageName[2] = u'\\';
    uint32_t writers = 0;
    platform::IVssExamineWriterMetadata** metadata = nullptr;
    platform::IVssBackupComponents* set = qvn::CreateSnapShot(v.data(), 1, &writers, &metadata);
    const double during = WriteFile(folder + "/during.bin", write_mib);
    v[0].VolumeHandle.Close();
    v[0].SnapshotHandle.Close();
    qvn::CloseSnapShot(set, metadata, writers, 0);
    std::printf("writing %d MiB (seconds)   without %.3f  during a snapshot %.3f  ratio %.2f%s\n",
                write_mib, plain, during, during / plain,
                during / plain <= 2.0 ? "" : "  (over 2x)");
  }
  for (const std::string& folder : mounted) platform::UnmountFolder(folder, nullptr);
  platform::StopFilterDaemon(&error);
  return rc;
}
