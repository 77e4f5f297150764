// The backup run (doc/backup-run.md): DoBackup, BackupVolumes, DealVHDFile
// and ConnectNetShare.
#include "engine/backup_run.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include "cipher/des_cipher.h"
#include "engine/backup_logon.h"
#include "engine/catalog.h"
#include "engine/image_chain.h"
#include "engine/image_rebuild.h"
#include "engine/image_writer.h"
#include "engine/log.h"
#include "engine/merge.h"
#include "engine/resync.h"
#include "engine/run_records.h"
#include "engine/settings_key.h"
#include "engine/shared_state.h"
#include "engine/snapshot.h"
#include "engine/store_recovery.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/compression.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volumes.h"
#include "platform/vss.h"

// Makes one recovery point: DoBackupImpl reads the settings, takes on the backup account, creates
// and enters the folder in the store, and BackupVolumes then selects volumes, takes one snapshot
// set, writes the images and hands those that need more work to DealVHDFile.
// VolumeBackupInfo::ImageName carries a volume's state through these steps: it starts as a root
// such as "C:\", later holds a file name, and a zero first unit means the volume is out or
// finished. Image and catalog names are relative, so the recovery point folder must stay the
// current directory until post-processing ends.
#define QVN_EXPORT __attribute__((visibility("default")))

namespace qvn {
namespace {

// Windows wants write sharing to open a volume that is in use, even for a handle that just reads.
constexpr uint32_t kShareReadWrite = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
// Without a shared state block there is nobody to tell, so the status is dropped and the run goes
// on.
void SetStatus(int32_t status) {
  if (SharedState* s = Shared()) s->BackupStatus.store(status);
}

// 'C' becomes "C:\", with the trailing backslash that the drive queries take for a root.
std::u16string Root(char16_t letter) { return std::u16string(1, letter) + u":\\"; }

// The whole field is zeroed first, so a shorter name leaves no tail of a longer one, and the cut
// at kImageNameUnits - 1 keeps a terminating zero. An empty |name| marks the record as unused.
void SetImageName(VolumeBackupInfo& v, std::u16string_view name) {
  v.ImageName.fill(0);
  const size_t n = std::min(name.size(), kImageNameUnits - 1);
  std::copy_n(name.begin(), n, v.ImageName.begin());
}

std::u16string ImageNameOf(const VolumeBackupInfo& v) {
  return std::u16string(v.ImageName.data(),
                        platform::StrLenBounded(v.ImageName.data(), kImageNameUnits));
}

// Deciphers a stored password in place when its first block is not all zero.
void DecipherStored(std::array<uint8_t, kStoredPasswordBytes>& buffer) {
  // Eight bytes are one cipher block. A blank buffer stays blank, so PasswordText later sees zeros
  // and not the deciphered form of zeros.
  if (std::all_of(buffer.begin(), buffer.begin() + 8, [](uint8_t b) { return b == 0; })) return;
  (void)DecipherPassword(std::span<uint8_t, kPasswordBufferBytes>(buffer.data(), buffer.size()));
}

// Appends |part| to |path| when the result stays within the run's buffers;
// else logs the refusal and leaves |path| alone.
bool Append(std::u16string& path, std::u16string_view part) {
  // The limit is 255, one unit less than the buffer, for the terminating zero: 250 units plus 5
  // pass, 250 plus 6 are refused. The sum is tested before |path| is touched, so a refused path
  // can still be logged.
  if (path.size() + part.size() > kStorePathLimit) {
    WriteLog(LOG_ERROR, u"DoBackup: store path too long, refused: %s", path + std::u16string(part));
    SetStatus(BACKUP_NO_ACCESS);
    return false;
  }
  path += part;
  return true;
}

// The line after a step's own failure line that names its cause: what it
// worked on (a Windows-form path, a name) and the error number, at the
// failure line's level.
void LogCause(uint32_t level, std::u16string_view what, uint32_t error) {
  WriteLog(level, u"%s (error %u).", std::u16string(what), error);
}

void LeftOut(char16_t letter, std::u16string_view why) {
  WriteLog(LOG_INFO, u"BackupVolumes: %s left out: %s.", std::u16string(1, letter),
           std::u16string(why));
}

bool SameId(const platform::Guid& a, const platform::Guid& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Gives the volume |method|; a change that a fault in the store caused
// (|logged|) says which section and why.
void Downgrade(VolumeBackupInfo& v, char16_t letter, int32_t method, std::u16string_view section,
               std::u16string_view name, std::u16string_view what, bool logged) {
  // Compared before the assignment below: a differential that meets a broken LastBackup stays a
  // differential, and as nothing changes no warning is written.
  if (logged && method != v.Method) {
    WriteLog(LOG_WARNING, u"BackupVolumes: %s: %s %s %s, %s instead.", std::u16string(1, letter),
             std::u16string(section), std::u16string(name), std::u16string(what),
             std::u16string(method == METHOD_FULL ? u"a full" : u"a differential"));
  }
  v.Method = method;
}

// Opens |name|'s chain as the readers do (mode 16, relative parents) and
// tells whether it ends at the base of id |base_id|; |lone|: |name| must be
// that base itself, a chain of one.
bool ChainEndsAtBase(std::u16string_view name, const platform::Guid& base_id, bool lone) {
  uint32_t mode = kChainModeRead;
  // The result is the index of the chain's last entry, the image without a further parent: 0 for a
  // lone image, 2 for a child, its parent and the base. A negative value is a failure, tested
  // first so that ChainEntry is not asked for it.
  const int n = CreateVHDHandle(name, &mode);
  const bool ends =
      n >= 0 && (!lone || n == 0) &&
      SameId(ParseFooter(ChainEntry(static_cast<size_t>(n)).footer, ByteOrder::kHost).unique_id,
             base_id);
  // The open chain is state outside this function, reached by index alone, so the footer has to be
  // read before this call, and the chain must be closed before the next one is opened.
  CloseVHDHandle();
  return ends;
}

// A custom run's folder that exists but holds no finished image (a run of
// the same name died before its first image had its name) is taken over: the
// folder is removed and made again, which fails while some process works in
// it or holds a file in it. |error| is the failed CreateDirectory's; true
// when the run may use the folder.
bool TakeOverCustomFolder(int32_t method, const std::u16string& path, uint32_t error) {
  // Other methods name their folder by the time to the second and give up on an existing one. For
  // a custom run too, an error other than an existing name is final.
  if (method != METHOD_CUSTOM || error != platform::ERROR_ALREADY_EXISTS) return false;
  if (!platform::OpenFolderNoFollow(path).valid()) return false;
  if (!FilesMatching(path + u"\\*.qvn").empty()) return false;
  // RemoveDirectory takes an empty folder, so any leftover file makes the takeover fail and the
  // folder stays as it was.
  if (!platform::RemoveDirectory(path) || !platform::CreateDirectory(path)) return false;
  WriteLog(LOG_INFO, u"DoBackup: %s holds no finished image, taken over.", path);
  return true;
}

}  // namespace

// The method moves in one direction, from incremental or cumulative to differential to full, so
// each early return leaves a method whose needs were checked. KeepVolume calls this with custom
// runs already turned into differentials, and they pass the same base checks.
void ApplyDowngradeRules(VolumeBackupInfo& v, char16_t letter, const CatalogFile& catalog) {
  if (v.Method == METHOD_FULL) return;
  const int64_t base_length = catalog.ReadBaseLength(letter);
  // A negative length rules out a differential but lets an incremental go on. With a volume of
  // 1000 bytes and a stored -1000, a differential becomes a full, while an incremental passes here
  // and at the next test.
  if (base_length < 0 && v.Method == METHOD_DIFFERENTIAL) {
    v.Method = METHOD_FULL;
    return;
  }
  // A volume that was resized or replaced no longer fits the base's blocks. A missing length reads
  // as 0, which matches no real volume, so a volume without a catalog entry gets its first full
  // here.
  if (v.VolumeLength != base_length && v.VolumeLength != -base_length) {
    v.Method = METHOD_FULL;
    return;
  }
  // Each section must name an image of the store that carries the section's
  // id; the first that does not ends the check: the base gives a full, any
  // later one a differential. An empty name is no image yet. The base must
  // also open as a chain of one, as the image writer opens it for a
  // differential: a damaged base takes a new one.
  const std::u16string_view sections[] = {kBaseBackup, kLastFullBackup, kLastIncrFullBackup,
                                          kLastBackup};
  std::array<std::u16string, 4> names;
  // Read once and used twice: as the id the base section must carry, and as the id at which the
  // later chains must end.
  const platform::Guid base_id = catalog.ReadGuid(kBaseBackup, letter);
  for (size_t i = 0; i < std::size(sections); ++i) {
    const int32_t instead = i == 0 ? METHOD_FULL : METHOD_DIFFERENTIAL;
    names[i] = catalog.ReadName(sections[i], letter);
    const CatalogImage check =
        CheckCatalogImage(names[i], i == 0 ? base_id : catalog.ReadGuid(sections[i], letter));
    // kEmpty is the normal state after a new base was recorded, so it changes the method without a
    // warning; the other results are faults and are logged.
    if (check != CatalogImage::kImage) {
      Downgrade(v, letter, instead, sections[i], names[i], CatalogImageText(check),
                check != CatalogImage::kEmpty);
      return;
    }
    // The id in the first footer can be right while the rest of the file is not readable as a
    // disk; opening the chain finds that. It must have one member, since a base with a parent is
    // no base.
    if (i == 0 && !ChainEndsAtBase(names[0], base_id, true)) {
      Downgrade(v, letter, METHOD_FULL, kBaseBackup, names[0], u"is damaged", true);
      return;
    }
  }
  if (v.Method != METHOD_INCREMENTAL && v.Method != METHOD_CUMULATIVE) return;
  // An incremental or cumulative image hangs from LastBackup and is later
  // re-parented onto LastIncrFullBackup: both chains must reach the base, or
  // the new image could not be read either.
  for (size_t i : {size_t{3}, size_t{2}}) {
    if (!ChainEndsAtBase(names[i], base_id, false)) {
      Downgrade(v, letter, METHOD_DIFFERENTIAL, sections[i], names[i], u"does not reach its base",
                true);
      return;
    }
  }
}

namespace {

// Volume selection of one drive-list character. True when the volume is
// chosen. |filter_error| gets the error of the filter's control codes when
// they fail (0 when they succeed or are not asked).
bool ChooseVolume(VolumeBackupInfo& v, char16_t c, int32_t method, uint32_t* filter_error) {
  // BuildDriveList puts a dot in place of the destination's own drive. The record stays zeroed and
  // is passed over by all later steps.
  if (c == u'.') return false;
  const std::u16string root = Root(c);
  // Set before the checks, because a nonzero first unit is what marks the volume as chosen;
  // leave() takes the mark back on each refusal.
  SetImageName(v, root);
  auto leave = [&](std::u16string_view why) {
    LeftOut(c, why);
    v.ImageName.fill(0);
    return false;
  };
  if (platform::GetDriveType(root) != platform::DRIVE_FIXED) return leave(u"not a fixed drive");
  uint32_t free_clusters = 0, total_clusters = 0;
  if (!platform::GetDiskFreeSpace(root, &v.SectorsPerCluster, &v.BytesPerSector, &free_clusters,
                                  &total_clusters)) {
    return leave(u"GetDiskFreeSpace failed");
  }
  // "\\.\C:" without a trailing backslash opens the volume itself; with one it would open the root
  // folder, which the control codes below do not work on.
  platform::File volume =
      platform::CreateFile(u"\\\\.\\" + std::u16string(1, c) + u":", platform::GENERIC_READ,
                           kShareReadWrite, platform::OPEN_EXISTING, 0);
  if (!volume) return leave(u"the volume does not open");
  std::array<uint8_t, platform::kNtfsVolumeDataSize> ntfs{};
  if (!platform::DeviceIoControl(volume, platform::FSCTL_GET_NTFS_VOLUME_DATA, {}, ntfs, nullptr)) {
    return leave(u"not NTFS");
  }
  const platform::NtfsVolumeData data = platform::ParseNtfsVolumeData(ntfs);
  // The NTFS figures replace those of GetDiskFreeSpace. With 4096 bytes per cluster and 512 per
  // sector this gives 8; a sector size of 0 gives 0 instead of a division by zero.
  v.BytesPerSector = data.bytes_per_sector;
  v.SectorsPerCluster =
      data.bytes_per_sector == 0 ? 0 : data.bytes_per_cluster / data.bytes_per_sector;
  (void)platform::DeviceIoControl(volume, platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {},
                                  v.DiskExtents, nullptr);
  // A mounted image is known by the drive table's mark of the disks the VHD
  // attach library attached, not by where its extent starts.
  if (std::optional<platform::DriveEntry> drive = platform::FindDrive(c);
      drive && drive->mount == platform::kAttachedMount) {
    return leave(u"a mounted image");
  }
  std::array<uint8_t, platform::kLengthInfoSize> length{};
  if (!platform::DeviceIoControl(volume, platform::IOCTL_DISK_GET_LENGTH_INFO, {}, length,
                                 nullptr)) {
    return leave(u"IOCTL_DISK_GET_LENGTH_INFO failed");
  }
  // This length is what ApplyDowngradeRules compares with the base's and what sizes the virtual
  // disk, so it must be known before a method is settled.
  std::memcpy(&v.VolumeLength, length.data(), sizeof v.VolumeLength);
  v.Method = method;
  // A custom image hangs directly from the base and needs no change map, so the filter is not
  // asked. IsCustom keeps FillFullImage from moving the Last sections, so the regular series goes
  // on as if this run had not been.
  if (method == METHOD_CUSTOM) {
    v.IsCustom = 1;
    v.Method = METHOD_DIFFERENTIAL;
  } else if (platform::DeviceIoControl(volume, platform::IOCTL_PROBE, {}, {}, nullptr)) {
    // A filter that answers the probe but not this call leaves Granularity unset, and KeepVolume
    // then treats the volume as one without a change map.
    std::array<uint8_t, 4> granularity{};
    if (platform::DeviceIoControl(volume, platform::IOCTL_GETGRANULARITY, {}, granularity,
                                  nullptr)) {
      std::memcpy(&v.Granularity, granularity.data(), sizeof v.Granularity);
    } else {
      *filter_error = platform::GetLastError();
    }
  } else {
    *filter_error = platform::GetLastError();
  }
  volume.Close();
  return true;
}

// The rest of the selection, on the store under the run's identity.
bool KeepVolume(VolumeBackupInfo& v, const CatalogFile& catalog, uint32_t filter_error) {
  // Copied because the record's name is cleared below, while the messages still need the letter.
  const char16_t c = v.ImageName[0];
  ApplyDowngradeRules(v, c, catalog);
  // Tested after the downgrade rules, since a volume that became a full or a differential needs no
  // change map. An incremental run on an unserved volume with no base yet is kept and makes a
  // full; the next run, with a good catalog, is left out here.
  if ((v.Method == METHOD_INCREMENTAL || v.Method == METHOD_CUMULATIVE) && v.Granularity == 0) {
    LeftOut(c, u"no change map for an incremental image");
    WriteLog(LOG_WARNING,
             u"BackupVolumes: %s: is not served by the volume filter, which realtime and daily "
             u"runs need for their incremental and cumulative images (error %u).",
             std::u16string(1, c), filter_error);
    v.ImageName.fill(0);
    return false;
  }
  return true;
}

}  // namespace

bool IsSupportedWindowsVersion() { return platform::GetVersionEx().major > 4; }

uint32_t ConnectNetShare(std::u16string_view share, std::u16string_view user,
                         std::u16string_view password) {
  // Too short to hold even the two backslashes a share name begins with, so no connection is
  // tried.
  if (share.size() < 2) return platform::ERROR_INVALID_PARAMETER;
  platform::NetResource resource;
  resource.scope = platform::RESOURCE_GLOBALNET;
  resource.type = platform::RESOURCETYPE_DISK;
  resource.display_type = platform::RESOURCEDISPLAYTYPE_SHARE;
  resource.usage = platform::RESOURCEUSAGE_CONNECTABLE;
  resource.remote_name = std::u16string(share);
  resource.comment = std::u16string(kShareComment);
  uint32_t result = 0;
  // The result code decides how long to go on. Success, an existing connection and refused
  // credentials are final, as repeating them changes nothing; an unreachable network gets one
  // wait; other codes are tried again at once, up to ten times in all.
  for (int attempt = 0; attempt < 10; ++attempt) {
    result = platform::WNetAddConnection2(resource, password, user, 0);
    switch (result) {
      case platform::NO_ERROR:
      case platform::ERROR_ALREADY_ASSIGNED:
      case platform::ERROR_ACCESS_DENIED:
      case platform::ERROR_INVALID_PASSWORD:
      case platform::ERROR_LOGON_FAILURE:
      case platform::ERROR_BAD_USERNAME:
        return result;
      case platform::ERROR_BAD_NETPATH:
      case platform::ERROR_BAD_NET_NAME:
      case platform::ERROR_NO_NETWORK:
      case platform::ERROR_NETWORK_UNREACHABLE:
        // Gives a network that is still coming up three seconds. On attempt 0 it waits; the same
        // code on attempt 1 or later is returned.
        if (attempt != 0) return result;
        platform::Sleep(3000);
        break;
      default:
        break;
    }
  }
  return result;
}

// An exchange of files that was cut short is finished first, since it decides which file bears
// |name|. Then a working file from an earlier try is used, deleted or left to its owner, and the
// image's own status picks merge or re-parenting.
int DealVHDFile(std::u16string_view name) {
  (void)FinishInterruptedExchange(name);
  // Goes in as a request to go by the image's status and comes back as the kind of work to do; the
  // choice between Merge and Resync below rests on it.
  uint32_t mode = kChainModeStatus;
  int n = CreateVHDHandle(name, &mode);
  if (n == kChainFailed) return -1;
  const std::u16string working = WorkingFileName(name);
  if (!working.empty() &&
      platform::GetFileAttributes(working) != platform::INVALID_FILE_ATTRIBUTES) {
    // Asked before the completeness test, because a file still being written would look incomplete
    // and be deleted under the process that writes it.
    if (platform::IsFileInUse(working)) {
      // Another process rebuilds this image now; its work is not ours to take.
      WriteLog(LOG_INFO, u"DealVHDFile: .qvn.new is in use, try again later: %s",
               std::u16string(name));
      CloseVHDHandle();
      return -1;
    }
    if (IsWorkingFileComplete(working)) {
      WriteLog(LOG_INFO, u"DealVHDFile: .qvn.new is ready: %s", std::u16string(name));
      // The finished file is kept and n becomes 0 in place of the chain's last index; Merge or
      // Resync receives that value.
      n = 0;
    } else {
      WriteLog(LOG_INFO, u"DealVHDFile: .qvn.new isn't ready, delete it: %s", std::u16string(name));
      platform::DeleteFile(working);
    }
  }
  const int result = mode == kChainModeMerge ? Merge(name, n) : Resync(name, n, mode);
  // After the work, not before: Merge and Resync get an index into the chain that is open until
  // here.
  CloseVHDHandle();
  return result;
}

// All per-volume state lies in one vector with a record for each character of |drive_list|, and
// each stage skips records whose name is empty. One volume's failure does not stop the others; it
// shows in the result. The mutex is held from the wait until the final status is set.
int BackupVolumes(std::u16string_view drive_list, platform::Mutex mutex, int32_t method) {
  const platform::OsVersion version = platform::GetVersionEx();
  if (version.major <= 4) {
    WriteLog(LOG_ERROR, u"BackupVolumes: No supported Windows version.");
    return -1;
  }
  // Windows 5.0 passes the test above and is turned away here. 5.1 takes the XP form of the
  // snapshot calls below, later versions the other.
  if (version.major == 5 && version.minor == 0) {
    WriteLog(LOG_ERROR, u"BackupVolumes: No supported Windows version2.");
    return -1;
  }
  const bool xp = version.major == 5 && version.minor == 1;
  const std::u16string computer = platform::GetComputerName();
  if (computer.empty()) {
    WriteLog(LOG_ERROR, u"BackupVolumes:GetComputerName failed.");
    return -1;
  }
  const std::u16string catalog_path = CatalogReference(computer);
  const CatalogFile catalog(catalog_path);

  // A custom run waits until the run before it has ended. Other runs do not queue: with a timeout
  // of 0 they give up at once when the mutex is taken.
  const uint32_t wait =
      platform::WaitForSingleObject(mutex, method == METHOD_CUSTOM ? platform::INFINITE : 0);
  // An abandoned mutex still passes to the waiter, so this thread owns it and must release it like
  // any other. After the remaining results it is not owned, and that path returns without a
  // release.
  if (wait == platform::WAIT_ABANDONED) {
    WriteLog(LOG_WARNING,
             u"BackupVolumes: $$QVNSINGLE$$ was abandoned by a run that ended, taking it over.");
  } else if (wait != platform::WAIT_OBJECT_0) {
    WriteLog(LOG_WARNING,
             u"BackupVolumes: another run holds $$QVNSINGLE$$, so this run is not made "
             u"(wait result %u).",
             wait);
    return -1;
  }
  // Released before it is closed, since closing the handle does not give up ownership. Each return
  // after a successful wait goes through here.
  auto let_go = [&] {
    platform::ReleaseMutex(mutex);
    mutex.Close();
  };

  std::vector<VolumeBackupInfo> records(drive_list.size());
  std::vector<uint32_t> filter_errors(drive_list.size());
  size_t chosen = 0;
  {
    // The volumes are opened under the process's own identity, as the
    // snapshot step opens them.
    platform::ScopedSelf self;
    for (size_t i = 0; i < drive_list.size(); ++i)
      (void)ChooseVolume(records[i], drive_list[i], method, &filter_errors[i]);
  }
  // A second pass outside the ScopedSelf block: the catalog and images lie in the store, which is
  // reached as the backup account, while the volumes above needed the process's own rights.
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].ImageName[0] != 0 && KeepVolume(records[i], catalog, filter_errors[i])) ++chosen;
  }
  if (chosen == 0) {
    WriteLog(LOG_ERROR, u"BackupVolumes: No volume chosen.");
    SetStatus(BACKUP_FAILED);
    let_go();
    return -1;
  }

  SetStatus(BACKUP_SNAPSHOT);
  // The snapshot step clears the name of a volume it could not take. The letters saved here show
  // afterwards which volumes were asked for and are now gone.
  std::vector<char16_t> chosen_letters(records.size(), 0);
  for (size_t i = 0; i < records.size(); ++i) chosen_letters[i] = records[i].ImageName[0];
  const uint32_t count = static_cast<uint32_t>(records.size());
  uint32_t writers = 0;
  platform::IVssExamineWriterMetadata** metadata = nullptr;
  platform::IVssBackupComponents* set = nullptr;
  platform::IVssBackupComponentsXP* set_xp = nullptr;
  for (int attempt = 0; attempt < 3 && set == nullptr && set_xp == nullptr; ++attempt) {
    // An exception counts as a failed attempt. Both pointers are reset so that the loop condition
    // sees no set and tries again, three times at most.
    try {
      if (xp) {
        set_xp = CreateSnapShotXP(records.data(), count, &writers, &metadata);
      } else {
        set = CreateSnapShot(records.data(), count, &writers, &metadata);
      }
    } catch (...) {
      set = nullptr;
      set_xp = nullptr;
    }
  }
  if (set == nullptr && set_xp == nullptr) {
    let_go();
    WriteLog(LOG_ERROR, u"BackupVolumes:CreateSnapShot failed.");
    return -1;
  }

  SetStatus(BACKUP_WRITING);
  int result = 0;
  int written = 0;
  // A chosen volume that got no snapshot makes no image: the run did not do
  // all it was asked, and says so.
  for (size_t i = 0; i < records.size(); ++i) {
    if (chosen_letters[i] != 0 && records[i].ImageName[0] == 0) {
      WriteLog(LOG_ERROR, u"BackupVolumes: %s got no snapshot, no image.",
               std::u16string(1, chosen_letters[i]));
      result = -1;
    }
  }
  for (VolumeBackupInfo& v : records) {
    if (v.ImageName[0] == 0) continue;
    // Saved because the call below can clear or change the name, and both branches still need the
    // letter.
    const char16_t letter = v.ImageName[0];
    const int r = WriteImage(v, catalog_path);
    if (r == 0) {
      written = 1;
      // An empty name after a success means the image is finished. One that still has a name needs
      // post-processing, and gets its final name, such as "C.qvn", for DealVHDFile at the end.
      if (v.ImageName[0] != 0) SetImageName(v, std::u16string(1, letter) + u".qvn");
    } else {
      // The failure may have come before or after the rename, so both names are removed. The
      // folder is new, so neither can belong to an earlier run.
      platform::DeleteFile(std::u16string(1, letter) + u".qvn.new");
      platform::DeleteFile(std::u16string(1, letter) + u".qvn");
      v.ImageName.fill(0);
      // The lowest code wins: with one volume at -1 and another at -2 the run reports -2, and the
      // status becomes BACKUP_WRITE_FAILED.
      result = std::min(result, r);
    }
  }

  bool close_threw = false;
  try {
    if (xp) {
      // |written| is a flag, not a count: 1 as soon as one volume has an image, even if others
      // failed.
      CloseSnapShotXP(set_xp, metadata, writers, written);
    } else {
      CloseSnapShot(set, metadata, writers, written);
    }
  } catch (...) {
    close_threw = true;
    WriteLog(LOG_ERROR, u"BackupVolumes:CloseSnapShot failed.");
  }
  platform::CoUninitialize();
  if (!close_threw) platform::CoUninitialize();

  if (result == 0) {
    SetStatus(method == METHOD_CUSTOM ? BACKUP_CUSTOM_DONE : BACKUP_IDLE);
  } else {
    SetStatus(result == -2 ? BACKUP_WRITE_FAILED : BACKUP_FAILED);
  }
  // Released before the post-processing, which can take long on big images, so the next run need
  // not wait for it. DealVHDFile looks for a working file in use by itself.
  let_go();

  for (VolumeBackupInfo& v : records) {
    if (v.ImageName[0] == 0) continue;
    const std::u16string name = ImageNameOf(v);
    // The image was written and counts as made, so a failure here is logged but does not change
    // |result|.
    if (DealVHDFile(name) != 0) {
      platform::SetFileAttributes(name, platform::FILE_ATTRIBUTE_NORMAL);
      WriteLog(LOG_ERROR, u"BackupVolumes:DealVHDFile failed: %s.", name);
    }
  }
  return result;
}

// With source "CDE" and destination "d:\store" the result is "C.E". The dot keeps the other
// letters in place and makes ChooseVolume skip the drive, so the store is not backed up into
// itself.
std::u16string BuildDriveList(std::u16string_view source, std::u16string_view destination) {
  std::u16string list;
  if (!source.empty() && source[0] == u'*') {
    for (char16_t c = u'C'; c <= u'Z'; ++c) {
      if (platform::GetDriveType(Root(c)) == platform::DRIVE_FIXED) list += c;
    }
  } else {
    list = std::u16string(source);
  }
  // The first character decides: a backslash means a share, which has no local letter to leave
  // out.
  if (destination.empty() || destination[0] == u'\\') return list;
  auto fold = [](char16_t c) -> char16_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
  for (char16_t& c : list) {
    if (fold(c) == fold(destination[0])) c = u'.';
  }
  return list;
}

void ImpersonateBackupAccount(std::u16string_view function, std::u16string_view username,
                              std::u16string_view password) {
  // A reference to the run's own pointer, so a reset or an assignment below is seen by later calls
  // in this process.
  std::shared_ptr<platform::Token>& token = BackupRun().LogonToken;
  if (token) {
    if (!platform::ImpersonateLoggedOnUser(*token)) {
      // A token that no longer works is dropped without a new logon in this call; the thread goes
      // on as it is, and the next call finds no token and logs on with its arguments.
      token->Close();
      token.reset();
    }
    return;
  }
  if (username.empty()) return;
  auto made = std::make_shared<platform::Token>();
  if (!LogonBackupAccount(username, password, made.get())) {
    // Read before anything is logged, because writing the log may set another last error.
    const uint32_t error = platform::GetLastError();
    WriteLog(LOG_WARNING, u"%s:LogonUser failed.", std::u16string(function));
    LogCause(LOG_WARNING,
             std::u16string(function) + u": the backup account " + std::u16string(username) +
                 u" cannot log on; going on under the process's own account",
             error);
  } else if (platform::ImpersonateLoggedOnUser(*made)) {
    token = std::move(made);
  } else {
    made->Close();
  }
}

// The settings are read and the mutex is made under the process's own account; from the
// impersonation on, the store is worked on as the backup account. The path then grows step by
// step, and a failure returns -1 at the step where it occurs.
int32_t DoBackupImpl(int32_t method, std::u16string_view folder_name) {
  std::tm local{};
  // Taken once at the start: a recovery point is named after the moment the run began, not after
  // the connection and recovery work before its folder is made.
  if (!platform::LocalTime(static_cast<int32_t>(platform::UnixTime()), &local)) {
    WriteLog(LOG_WARNING, u"DoBackup:_localtime32_s failed.");
    return -1;
  }
  platform::RegKey key;
  if (const uint32_t opened = OpenSettingsKey(platform::KEY_READ, &key);
      opened != platform::ERROR_SUCCESS) {
    WriteLog(LOG_ERROR, u"DoBackup:RegOpenKeyEx failed.");
    LogCause(LOG_ERROR,
             u"DoBackup: cannot open HKEY_LOCAL_MACHINE\\" + std::u16string(kSettingsKeyPath),
             opened);
    return -1;
  }
  // Nothing configured makes no run; the worker and the log say which value is missing.
  auto nothing_configured = [&] {
    WriteLog(LOG_WARNING, u"DoBackup: nothing to back up, no run made: %s.",
             DescribeRunTargets(CheckRunTargets(key)));
    return 0;
  };
  std::array<char16_t, kDestinationBytes / 2> destination_buffer{};
  std::array<char16_t, kSourceBytes / 2> source_buffer{};
  std::array<char16_t, kUserNameBytes / 2> username{};
  std::array<uint8_t, kStoredPasswordBytes> password{};
  std::array<char16_t, kUserNameBytes / 2> remote_username{};
  std::array<uint8_t, kStoredPasswordBytes> remote_password{};
  ReadSettingsText(key, kDestinationValue, destination_buffer);
  // Both checks come while the key is still open, because nothing_configured reads it again to
  // name the missing value.
  if (destination_buffer[0] == 0) return nothing_configured();
  ReadSettingsText(key, kSourceValue, source_buffer);
  if (source_buffer[0] == 0) return nothing_configured();
  ReadSettingsText(key, kUsernameValue, username);
  ReadSettingsBytes(key, kPasswordValue, password);
  ReadSettingsText(key, kRemoteUsernameValue, remote_username);
  ReadSettingsBytes(key, kRemotePasswordValue, remote_password);
  key = platform::RegKey();

  const platform::OsVersion version = platform::GetVersionEx();
  if (version.major <= 4) {
    WriteLog(LOG_ERROR, u"DoBackup: No supported Windows version.");
    return -1;
  }
  // Made without taking ownership; the wait is in BackupVolumes, which can tell a busy mutex from
  // a broken one.
  platform::Mutex mutex = platform::CreateMutex(false, kSingleMutexName);
  if (!mutex) {
    const uint32_t error = platform::GetLastError();
    WriteLog(LOG_ERROR, u"DoBackup:CreateMutex failed.");
    LogCause(LOG_ERROR, u"DoBackup: cannot create " + std::u16string(kSingleMutexName), error);
    return -1;
  }

  // Must come before the two calls below, which decipher with this key.
  StoreCipherKey();
  DecipherStored(password);
  DecipherStored(remote_password);

  ImpersonateBackupAccount(u"DoBackup", SettingsText(username), PasswordText(password));
  // Cleared after the logon and not before: PasswordText hands out the buffer's contents. Later
  // steps work with the token.
  std::fill(password.begin(), password.end(), 0);

  const std::u16string destination(SettingsText(destination_buffer));
  // Connected after the impersonation, because Windows keeps network connections per logon session
  // and the folders below are reached as the backup account.
  if (remote_username[0] != 0) {
    // Its outcome decides nothing: a share out of reach fails the folders below.
    const uint32_t connected =
        ConnectNetShare(destination, SettingsText(remote_username), PasswordText(remote_password));
    if (connected != platform::NO_ERROR && connected != platform::ERROR_ALREADY_ASSIGNED) {
      LogCause(LOG_WARNING,
               u"DoBackup: cannot connect " + destination + u" as " +
                   std::u16string(SettingsText(remote_username)),
               connected);
    }
  }
  std::fill(remote_password.begin(), remote_password.end(), 0);

  const std::u16string computer = platform::GetComputerName();
  if (computer.empty() || computer.size() > 127) {
    const uint32_t error =
        computer.empty() ? platform::GetLastError() : platform::ERROR_INSUFFICIENT_BUFFER;
    WriteLog(LOG_ERROR, u"DoBackup:GetComputerName failed.");
    LogCause(LOG_ERROR, u"DoBackup: no computer name of at most 127 characters", error);
    return -1;
  }

  std::u16string path = destination;
  if (!Append(path, u"\\QVNImageBackup\\")) return -1;
  // True only for a folder made just now, so compression is asked for once, when the store is
  // first created, and what is made inside inherits it. An existing store keeps its setting.
  if (platform::CreateDirectory(path)) {
    platform::File folder = platform::CreateFile(
        path, platform::GENERIC_READ | platform::GENERIC_WRITE, kShareReadWrite,
        platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    uint16_t format = platform::COMPRESSION_FORMAT_DEFAULT;
    std::array<uint8_t, 2> in{};
    std::memcpy(in.data(), &format, 2);
    if (!folder ||
        !platform::DeviceIoControl(folder, platform::FSCTL_SET_COMPRESSION, in, {}, nullptr)) {
      const uint32_t error = platform::GetLastError();
      WriteLog(LOG_WARNING, u"DoBackup:FSCTL_SET_COMPRESSION failed.");
      LogCause(LOG_WARNING, u"DoBackup: cannot compress " + path, error);
    }
  }
  {
    // A copy, because |path| itself goes on to RecoveryPoint.
    std::u16string catalog = path;
    if (!Append(catalog, u"Catalog")) return -1;
    platform::CreateDirectory(catalog);
  }
  if (!Append(path, u"RecoveryPoint\\")) return -1;
  // The result is not looked at, since an existing folder also returns false. A level that really
  // could not be made shows when the recovery point folder is created below.
  platform::CreateDirectory(path);
  if (!Append(path, computer)) return -1;
  platform::CreateDirectory(path);
  // What runs, merges and prunes that died left in the store is finished or
  // cleared away first: it is never the work of a live process.
  (void)RecoverDeadWork(path, destination + u"\\QVNImageBackup\\Catalog", computer);

  std::u16string folder;
  bool refused = false;
  if (method == METHOD_CUSTOM) {
    folder = std::u16string(folder_name);
    // The folder must lie directly under the computer's: the catalog is found three levels up from
    // it, and a backslash in the name would add a level.
    refused = folder.empty() || folder.find_first_of(u"\\/") != std::u16string::npos;
  } else {
    folder = RecoveryPointFolderName(local);
  }
  if (!Append(path, u"\\" + folder)) return -1;
  bool made = !refused && platform::CreateDirectory(path);
  // Read straight after the call, before the takeover can set another error. It has a meaning only
  // when the folder was not made.
  const uint32_t create_error = refused ? platform::ERROR_INVALID_NAME : platform::GetLastError();
  if (!made && !refused) made = TakeOverCustomFolder(method, path, create_error);
  if (!made) {
    SetStatus(BACKUP_NO_ACCESS);
    WriteLog(LOG_WARNING, u"DoBackup:CreateDirectory failed.");
    LogCause(LOG_WARNING,
             refused ? u"DoBackup: a custom recovery point must be one folder name, not " + path
                     : u"DoBackup: cannot create " + path,
             create_error);
    return -1;
  }
  // Needed before BackupVolumes: the catalog, the working files and the final names are all given
  // relative to this folder.
  if (!platform::SetCurrentDirectory(path)) {
    const uint32_t error = platform::GetLastError();
    WriteLog(LOG_WARNING, u"DoBackup:SetCurrentDirectory failed.");
    LogCause(LOG_WARNING, u"DoBackup: cannot enter " + path, error);
    return -1;
  }

  const std::u16string drive_list = BuildDriveList(SettingsText(source_buffer), destination);
  const int result = BackupVolumes(drive_list, std::move(mutex), method);
  if (result != 0) {
    // Windows does not remove a folder that is a process's current directory, so the run steps out
    // first. The removal takes an empty folder only: when "C.qvn" was written and D failed, the
    // folder and its good image stay.
    platform::SetCurrentDirectory(u"..\\");
    platform::RemoveDirectory(path);
  }
  return result;
}

}  // namespace qvn

// A null name becomes an empty one. That is harmless for the timed methods, which do not read it,
// while a custom run refuses it as an invalid folder name.
extern "C" QVN_EXPORT int32_t DoBackup(int32_t method, const char16_t* folder_name) {
  const std::u16string_view name =
      folder_name == nullptr ? std::u16string_view()
                             : std::u16string_view(folder_name, platform::StrLen(folder_name));
  return qvn::DoBackupImpl(method, name);
}
