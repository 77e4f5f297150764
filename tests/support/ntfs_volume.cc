/*
 * Builds NTFS images with files in them, enters them in the drive table, and compares a live
 * volume's clusters with a copy read by other means. AddNtfsVolume is the base: MountNtfsVolume
 * calls it and then mounts the volume through ntfs-3g, while SetUpFilteredRun calls it before
 * ServeThroughFilter, which needs the drive's entry to exist. The drive table is the state these
 * steps share: the mounting ones find the entry again by its letter, set its mount and store it
 * back. ReadClusterBitmap gives ClustersDifferingFromLive the map by which it picks the clusters
 * to compare.
 */
#include "tests/support/ntfs_volume.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <filesystem>
#include <random>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/volumes.h"

namespace qvn::test {
namespace {

// The marks are plain substrings of ntfscluster's output, and one match is enough. The root's
// index matches through "/./", while the index of an ordinary folder does not and is still
// reported.
bool RunOwnChange(const std::string& owner) {
  for (const char* mark : {"/$MFT/", "/$Bitmap/", "/System Volume Information",
                           "/./$INDEX_ALLOCATION($I30)", "is an extent of inode"}) {
    if (owner.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// An ASSERT returns from this function only, so a caller has to look at *volume and *bitmap before
// it goes on.
void ReadClusterBitmap(char16_t letter, platform::File* volume, platform::NtfsVolumeData* data,
                       std::vector<uint8_t>* bitmap) {
  *volume = platform::CreateFile(u"\\\\.\\" + std::u16string(1, letter) + u":",
                                 platform::GENERIC_READ, 3, platform::OPEN_EXISTING, 0);
  ASSERT_TRUE(*volume);
  std::array<uint8_t, platform::kNtfsVolumeDataSize> ntfs{};
  ASSERT_TRUE(
      platform::DeviceIoControl(*volume, platform::FSCTL_GET_NTFS_VOLUME_DATA, {}, ntfs, nullptr));
  *data = platform::ParseNtfsVolumeData(ntfs);
  // One bit per cluster after the 16-byte header, with 8 spare bytes that cover the rounding down:
  // 16384 clusters give 16 + 2048 + 8 = 2072 bytes.
  bitmap->assign(16 + data->total_clusters / 8 + 8, 0);
  // The request's input is the cluster to start from. Starting at 0 makes the first bit after the
  // header cluster 0, on which the index arithmetic of the comparison rests.
  const std::array<uint8_t, 8> zero{};
  ASSERT_TRUE(platform::DeviceIoControl(*volume, platform::FSCTL_GET_VOLUME_BITMAP, zero, *bitmap,
                                        nullptr));
}

std::vector<std::string> ClustersDifferingFromLive(char16_t letter, const std::string& raw,
                                                   const std::string& read) {
  std::vector<std::string> differing;
  platform::File volume;
  platform::NtfsVolumeData data;
  std::vector<uint8_t> bitmap;
  ReadClusterBitmap(letter, &volume, &data, &bitmap);
  // Failures come back as an entry too, so a caller that expects an empty list cannot take an
  // unread volume for an equal one.
  if (!volume || bitmap.empty()) return {"the volume does not open"};
  const size_t length = static_cast<size_t>(data.total_clusters) * data.bytes_per_cluster;
  std::string live(length, '\0');
  uint32_t got = 0;
  EXPECT_TRUE(platform::ReadFile(
      volume, std::span<uint8_t>(reinterpret_cast<uint8_t*>(live.data()), live.size()), &got));
  // |read| may be longer than the volume's clusters, but not shorter, since the loop compares at
  // offsets up to the last cluster.
  if (got != live.size() || read.size() < live.size()) return {"the volume does not read whole"};
  int64_t allocated = 0;
  for (int64_t c = 0; c < data.total_clusters; ++c) {
    // Lowest bit first: cluster 21 is bit 5 of byte 16 + 2 = 18. Free clusters are passed over, as
    // their content belongs to no file.
    if (!(bitmap[16 + c / 8] & (1 << (c % 8)))) continue;
    ++allocated;
    const size_t at = size_t(c) * data.bytes_per_cluster;
    if (read.compare(at, data.bytes_per_cluster, live, at, data.bytes_per_cluster) == 0) continue;
    std::string owner;
    // Asked only for clusters that differ, as it starts a process each time. Should the tool give
    // no output, no mark matches and the cluster is reported.
    platform::RunTool({"ntfscluster", "-f", "-c", std::to_string(c), raw}, &owner);
    if (!RunOwnChange(owner)) differing.push_back("cluster " + std::to_string(c) + ": " + owner);
  }
  // Without this a bitmap of zeros would compare nothing and pass.
  EXPECT_GT(allocated, 0);
  return differing;
}

std::string AddNtfsVolume(const TempHost& host, char16_t letter, const NtfsVolumeOptions& options) {
  const std::string name = platform::ToUtf8(std::u16string(1, letter));
  const std::string folder = host.root() + "/volumes";
  std::filesystem::create_directories(folder);
  const std::string image = folder + "/" + name + ".img";
  std::string error;
  // The volume's start goes in as a count of 512-byte sectors, 1048576 becoming 2048, so the
  // offset has to be a multiple of 512.
  EXPECT_TRUE(platform::MakeNtfsImage(image, options.size, options.label, &error, 4096,
                                      options.offset / 512))
      << error;
  int n = 0;
  // The files go in while the volume is still an image of its own; the copy into a disk image
  // below then carries them along.
  for (const auto& [path, bytes] : options.files) {
    const std::string source = folder + "/" + name + ".source" + std::to_string(n++);
    WriteFileBytes(source, bytes);
    EXPECT_TRUE(platform::NtfsCopyIn(image, source, path, &error)) << path << ": " << error;
    std::filesystem::remove(source);
  }
  platform::DriveEntry d;
  d.letter = letter;
  d.type = options.type;
  d.label = options.label;
  d.raw = image;
  d.length = options.size;
  d.disk_number = options.disk_number;
  d.volume_guid = u"{6b29fc40-ca47-1067-b31d-00dd010662da}";
  d.folder = options.folder;
  // The entry now names the disk image, and its offset says where the volume begins; its length
  // stays that of the volume alone. The separate image is dropped once copied.
  if (options.offset != 0) {
    d.raw = folder + "/" + name + ".disk";
    d.offset = options.offset;
    EXPECT_TRUE(platform::CopyIntoImage(image, d.raw, options.offset, options.size, &error))
        << error;
    std::filesystem::remove(image);
  }
  EXPECT_TRUE(platform::SetDrive(d));
  return d.raw;
}

std::string MountNtfsVolume(const TempHost& host, char16_t letter,
                            const NtfsVolumeOptions& options) {
  std::filesystem::create_directories(options.folder);
  AddNtfsVolume(host, letter, options);
  std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
  EXPECT_TRUE(d);
  if (!d) return {};
  d->mount = "ntfs-3g";
  EXPECT_TRUE(platform::SetDrive(*d));
  std::string error;
  if (!platform::MountNtfsDrive(*d, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return d->folder;
}

// An early return undoes nothing: after a failed mount the daemon still runs and the entry still
// says "filter".
std::string ServeThroughFilter(char16_t letter) {
  std::optional<platform::DriveEntry> d = platform::FindDrive(letter);
  EXPECT_TRUE(d);
  if (!d) return {};
  d->mount = "filter";
  EXPECT_TRUE(platform::SetDrive(*d));
  EXPECT_EQ(platform::SetFilterEnabled(true), platform::ERROR_SUCCESS);
  std::string error;
  if (!platform::StartFilterDaemon(&error)) {
    ADD_FAILURE() << error;
    return {};
  }
  if (!platform::MountFilteredDrive(*d, &error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return d->folder;
}

std::string FilteredRunsUnavailable() {
  if (!std::filesystem::exists("/dev/fuse")) return "no /dev/fuse";
  // Only the exit status counts. The interpreter is named by its full path, so a module installed
  // for another Python does not help.
  if (platform::RunTool({"/usr/bin/python3", "-c", "import pyvhdi"}) != 0)
    return "no python3-libvhdi";
  return {};
}

std::string SetUpFilteredRun(const TempHost& host, std::u16string_view computer,
                             NtfsVolumeOptions options, std::string* folder) {
  host.InstallPrograms();
  platform::SetMachineFact("ComputerName", computer);
  // |options| is a copy, and a folder the caller set in it is replaced here.
  options.folder = host.root() + "/drives/C";
  std::filesystem::create_directories(options.folder);
  const std::string raw = AddNtfsVolume(host, u'C', options);
  *folder = ServeThroughFilter(u'C');
  ConfigureRun(u"D:", u"C");
  return raw;
}

void StopServingThroughFilter(const std::string& folder) {
  // The volume is unmounted while the daemon behind it still runs; the daemon is stopped after
  // that.
  if (!folder.empty()) platform::UnmountFolder(folder, nullptr);
  std::string error;
  if (platform::FilterDaemonPid() > 0 && !platform::StopFilterDaemon(&error)) {
    ADD_FAILURE() << "daemon did not stop: " << error;
    // The pid is asked for again, since the daemon may have ended in the meantime.
    if (const int pid = platform::FilterDaemonPid(); pid > 0) ::kill(pid, SIGKILL);
  }
  // The result is ignored, because there is often nothing left to detach; -z detaches a mount that
  // is still busy.
  platform::RunTool({"fusermount3", "-u", "-z", platform::FilterFolder() + "/mnt"});
}

std::string FileBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
  // run.
  for (char& c : s) c = static_cast<char>(gen() % 7 == 0 ? 0 : gen());
  return s;
}

// The first failing ASSERT ends this function but not its caller: when Destination cannot be
// written, Source is not tried.
void ConfigureRun(std::u16string_view destination, std::u16string_view source) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, u"Software\\Quorvane",
                                     platform::KEY_ALL_ACCESS, &key),
            platform::ERROR_SUCCESS);
  for (auto [name, text] :
       {std::pair<std::u16string_view, std::u16string_view>{u"Destination", destination},
        {u"Source", source}}) {
    std::vector<uint8_t> bytes;
    for (char16_t c : std::u16string(text) + u'\0') {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    ASSERT_EQ(platform::RegSetValueEx(key, name, platform::REG_MULTI_SZ, bytes),
              platform::ERROR_SUCCESS);
  }
}

}  // namespace qvn::test
