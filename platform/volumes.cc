#include "platform/volumes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/accounts.h"
#include "platform/attach.h"
#include "platform/change_map.h"
#include "platform/compression.h"
#include "platform/disks.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file_state.h"
#include "platform/filter_client.h"
#include "platform/ntfs_metadata.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/volume_tools.h"
#include "platform/vss.h"

namespace platform {
namespace {

// The volume lock is a write lock on this byte of the backing, next to the
// share locks' reserved bytes (files.cc) and like them beyond any data.
constexpr off_t kVolumeLockByte = 0x7FFF'FFFF'0000'0100;

constexpr uint32_t kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// What a raw volume handle keeps beside its File::State.
struct RawVolume {
  char16_t letter = 0;
  bool locked = false;
  bool remount = false;  // the drive's mount was taken down (lock, dismount, extend)
  // The letter's lock file, read-locked while this handle keeps the drive's
  // files from opening (from its lock until it closes); -1 when not.
  int letter_lock_fd = -1;
  // A shadow copy of drive |letter|: the file that holds its bytes (vss.h).
  std::string snapshot_source;
  // The volume of an attached disk that has no letter (letter 0).
  std::optional<DriveEntry> unlettered;
  // A physical drive "\\.\PHYSICALDRIVEn": n, and its SCSI address.
  int64_t physical_disk = -1;
  ScsiAddress address;
  ~RawVolume();
};

// Raw volume handles alive in this process, so a File's attachment can be
// told to be one. Never destroyed: handles may outlive static destruction.
struct RawVolumeRegistry {
  std::mutex lock;
  std::set<const RawVolume*> live;
};
RawVolumeRegistry& Registry() {
  static auto* registry = new RawVolumeRegistry;
  return *registry;
}

void Register(const RawVolume* v) {
  std::lock_guard<std::mutex> guard(Registry().lock);
  Registry().live.insert(v);
}

// The mounts a lock, a dismount or an extension takes down and brings back:
// ntfs-3g on the backing, or on the volume filter's file.
bool HasLiveMount(const DriveEntry& drive) {
  return (drive.mount == "ntfs-3g" || drive.mount == "filter") && !drive.folder.empty() &&
         IsMountPoint(drive.folder);
}

void RemountIfTaken(RawVolume& v) {
  if (!v.remount) return;
  v.remount = false;
  std::optional<DriveEntry> drive = FindDrive(v.letter);
  if (!drive) return;
  // The file system mounts afresh where it stood: on the filter, so its
  // writes are tracked again, or on the backing.
  if (drive->mount == "ntfs-3g") MountNtfsDrive(*drive, nullptr);
  if (drive->mount == "filter" && FilterServes(v.letter)) MountFilteredDrive(*drive, nullptr);
}

// "<host>/locks/X": any read lock on its first byte marks drive X's files as
// not to be opened. Each handle that took the drive's file system down holds
// one (a lock, then a dismount, may be followed by another handle's lock
// before the first closes); they vanish with the handles, also in a crash.
std::string LetterLockPath(char16_t letter) {
  return HostPath("locks/") + static_cast<char>(letter);
}

// Marks the letter of |v| locked, unless this handle has already. False when
// the lock file cannot be had.
bool MarkLetterLocked(RawVolume& v) {
  // A volume without a letter has no files to refuse.
  if (v.letter_lock_fd >= 0 || v.letter == 0) return true;
  ::mkdir(HostPath("locks").c_str(), 0700);
  const int fd =
      ::open(LetterLockPath(v.letter).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return false;
  }
  v.letter_lock_fd = fd;
  return true;
}

RawVolume::~RawVolume() {
  {
    std::lock_guard<std::mutex> guard(Registry().lock);
    Registry().live.erase(this);
  }
  // The File::State has closed its descriptors (and so the lock) by now. The
  // drive's files stay refused until its file system is back.
  RemountIfTaken(*this);
  if (letter_lock_fd >= 0) ::close(letter_lock_fd);
}

RawVolume* RawVolumeOf(File& file) {
  File::State* s = file.state();
  if (s == nullptr || !s->attachment) return nullptr;
  auto* v = static_cast<RawVolume*>(s->attachment.get());
  std::lock_guard<std::mutex> guard(Registry().lock);
  return Registry().live.count(v) != 0 ? v : nullptr;
}

bool LockRange(int fd, short type, bool probe_only, bool* held_by_other) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kVolumeLockByte;
  fl.l_len = 1;
  if (probe_only) {
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    *held_by_other = fl.l_type != F_UNLCK;
    return true;
  }
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// "\\.\X:" -> 'X'; 0 for any other name.
char16_t DeviceLetter(std::u16string_view path) {
  if (path.size() != 6 || path[4] == 0 || path[5] != u':') return 0;
  const char16_t c = ToUpper(path.substr(4, 1))[0];
  return c >= u'A' && c <= u'Z' ? c : 0;
}

// The drive letter a root or path names ("C:\", "C:", "C:\x"); the current
// drive for an empty one; 0 when none.
char16_t RootLetter(std::u16string_view root) {
  std::u16string full = root.empty() ? GetCurrentDirectory() : std::u16string(root);
  if (full.size() < 2 || full[1] != u':') {
    full = GetFullPathName(full);
    if (full.size() < 2 || full[1] != u':') return 0;
  }
  const char16_t c = ToUpper(full.substr(0, 1))[0];
  return c >= u'A' && c <= u'Z' ? c : 0;
}

int64_t BackingSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
    return static_cast<int64_t>(bytes);
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t Load64(std::span<const uint8_t> in, size_t at) {
  return static_cast<int64_t>(LoadLittleEndian64(in.data() + at));
}
void Store64(std::span<uint8_t> out, size_t at, int64_t v) {
  StoreLittleEndian64(out.data() + at, static_cast<uint64_t>(v));
}

// The drive behind a raw volume handle; nullopt (ERROR_INVALID_HANDLE) when gone.
std::optional<DriveEntry> DriveOf(const RawVolume& v) {
  if (v.unlettered) return v.unlettered;
  std::optional<DriveEntry> drive = v.letter != 0 ? FindDrive(v.letter) : std::nullopt;
  if (!drive || drive->raw.empty()) {
    Fail(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  if (!v.snapshot_source.empty()) {
    // A shadow copy is the volume alone, in a file of its own, mounted nowhere.
    drive->raw = v.snapshot_source;
    drive->offset = 0;
    drive->mount.clear();
    drive->folder.clear();
  }
  return drive;
}

bool SetReturned(uint32_t* returned, size_t n) {
  if (returned != nullptr) *returned = static_cast<uint32_t>(n);
  return true;
}

bool VolumeBitmap(const DriveEntry& drive, std::span<const uint8_t> in, std::span<uint8_t> out,
                  uint32_t* returned) {
  if (in.size() < 8) return Fail(ERROR_INVALID_PARAMETER);
  if (out.size() < kVolumeBitmapHeaderSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> bitmap;
  int64_t total = 0;
  if (!internal::ReadNtfsClusterBitmap(drive.raw, drive.offset, &bitmap, &total)) return false;
  const int64_t asked = Load64(in, 0);
  if (asked < 0 || asked >= total) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t start = asked & ~int64_t{7};
  const int64_t clusters = total - start;
  // The bytes that hold the clusters from |start| to the end, the last one
  // with $Bitmap's own bits past the last cluster (doc/volumes.md).
  const size_t need = static_cast<size_t>((clusters + 7) / 8);
  const size_t room = out.size() - kVolumeBitmapHeaderSize;
  const size_t n = std::min(need, room);
  Store64(out, 0, start);
  Store64(out, 8, clusters);
  std::copy_n(bitmap.begin() + start / 8, n, out.begin() + kVolumeBitmapHeaderSize);
  SetReturned(returned, kVolumeBitmapHeaderSize + n);
  if (n < need) return Fail(ERROR_MORE_DATA);
  return true;
}

bool FileRetrievalPointers(File& file, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t* returned) {
  File::State* s = file.state();
  if (in.size() < 8) return Fail(ERROR_INVALID_PARAMETER);
  if (out.size() < kRetrievalHeaderSize + kRetrievalExtentSize) {
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  const std::u16string& path = s->windows_path;
  std::string backing;
  int64_t offset = 0;
  std::u16string inside;
  std::u16string copy_id;
  if (const uint32_t number = ShadowCopyNumberOf(path, &inside); number != 0) {
    // A file inside a shadow copy: its runs as the copy holds them, from
    // the copy's kept file system.
    std::optional<ShadowCopyRecord> copy = FindShadowCopy(number);
    if (!copy) return Fail(ERROR_INVALID_HANDLE);
    backing = copy->source;
    copy_id = copy->snapshot_id;
  } else {
    if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return Fail(ERROR_INVALID_FUNCTION);
    std::optional<DriveEntry> drive = FindDrive(ToUpper(path.substr(0, 1))[0]);
    if (!drive || drive->raw.empty() || !EqualsIgnoreCase(drive->file_system, u"NTFS")) {
      return Fail(ERROR_INVALID_FUNCTION);
    }
    backing = drive->raw;
    offset = drive->offset;
    inside = path.substr(2);
  }
  std::vector<internal::NtfsRun> runs;
  bool resident = false;
  if (!internal::ReadNtfsFileRuns(backing, offset, inside, &runs, &resident, copy_id)) return false;
  const int64_t asked = Load64(in, 0);
  if (asked < 0) return Fail(ERROR_INVALID_PARAMETER);
  size_t first = 0;
  while (first < runs.size() && runs[first].vcn + runs[first].length <= asked) ++first;
  if (resident || first == runs.size()) return Fail(ERROR_HANDLE_EOF);
  const size_t fit = (out.size() - kRetrievalHeaderSize) / kRetrievalExtentSize;
  const size_t n = std::min(fit, runs.size() - first);
  StoreLittleEndian32(out.data(), static_cast<uint32_t>(n));
  StoreLittleEndian32(out.data() + 4, 0);
  Store64(out, 8, runs[first].vcn);
  for (size_t i = 0; i < n; ++i) {
    const internal::NtfsRun& r = runs[first + i];
    const size_t at = kRetrievalHeaderSize + i * kRetrievalExtentSize;
    Store64(out, at, r.vcn + r.length);
    Store64(out, at + 8, r.lcn);
  }
  SetReturned(returned, kRetrievalHeaderSize + n * kRetrievalExtentSize);
  if (first + n < runs.size()) return Fail(ERROR_MORE_DATA);
  return true;
}

// Takes the drive's file system down for a lock, a dismount or an
// extension: its mount is unmounted (a mount with an open file or a current
// directory in it is busy: false) and the letter is marked, so that no file
// of the drive opens until this handle closes and the mount is back.
bool TakeMountDown(const DriveEntry& drive, RawVolume& v) {
  if (!HasLiveMount(drive)) return true;
  if (!UnmountFolder(drive.folder, nullptr)) return false;
  v.remount = true;
  (void)MarkLetterLocked(v);
  return true;
}

bool LockVolume(File& file, RawVolume& v) {
  if (v.locked) return Fail(ERROR_ACCESS_DENIED);
  File::State* s = file.state();
  bool other = false;
  if (!LockRange(s->fd, F_WRLCK, /*probe_only=*/true, &other)) return Fail(ERROR_ACCESS_DENIED);
  if (other) return Fail(ERROR_ACCESS_DENIED);
  std::optional<DriveEntry> drive = DriveOf(v);
  if (!drive) return false;
  // The files of a locked volume are not seen: the letter is marked first,
  // then its mount goes, and a mount that is in use keeps the volume from
  // being locked.
  const bool marked = v.letter_lock_fd >= 0;
  if (!MarkLetterLocked(v)) return Fail(ERROR_ACCESS_DENIED);
  if (!TakeMountDown(*drive, v)) {
    if (!marked && !v.remount) {
      ::close(v.letter_lock_fd);
      v.letter_lock_fd = -1;
    }
    return Fail(ERROR_ACCESS_DENIED);
  }
  // A mount taken down comes back when the handle closes, locked or not.
  if (!LockRange(s->fd, F_WRLCK, false, nullptr)) return Fail(ERROR_ACCESS_DENIED);
  v.locked = true;
  return true;
}

bool ExtendVolume(File& file, RawVolume& v, std::span<const uint8_t> in) {
  if (in.size() < 8) return Fail(ERROR_INVALID_PARAMETER);
  std::optional<DriveEntry> drive = DriveOf(v);
  if (!drive) return false;
  const int64_t sectors = Load64(in, 0);
  const int64_t length = file.state()->length;
  if (sectors <= 0 || sectors > length / 512) return Fail(ERROR_INVALID_PARAMETER);
  NtfsVolumeData data;
  if (!internal::ReadNtfsVolumeData(drive->raw, drive->offset, &data)) return false;
  // The file system's sectors and the backup boot sector behind them.
  const int64_t present = data.number_sectors + 1;
  if (sectors < present) return Fail(ERROR_INVALID_PARAMETER);
  if (sectors == present) return true;
  if (!TakeMountDown(*drive, v)) return Fail(ERROR_ACCESS_DENIED);
  // A volume the filter serves grows through the filter's file, so that the
  // change map marks what ntfsresize writes.
  DriveEntry target = *drive;
  if (file.state()->linux_path == FilterFilePath(v.letter)) {
    target.raw = file.state()->linux_path;
    target.offset = 0;
    target.length = length;
  }
  if (!ExtendNtfs(target, sectors * 512, nullptr)) return Fail(ERROR_GEN_FAILURE);
  return true;
}

bool UnlockVolume(File& file, RawVolume& v) {
  if (!v.locked) return Fail(ERROR_NOT_LOCKED);
  LockRange(file.state()->fd, F_UNLCK, false, nullptr);
  v.locked = false;
  // The mount comes back when this handle closes: ntfs-3g refuses a backing
  // on which any lock is held, and the handle's share locks are. Until then
  // the letter stays marked, so no file is written into the bare folder.
  return true;
}

// The drive whose volume GUID path "\\?\Volume{...}" names; 0 when none.
char16_t VolumeGuidLetter(std::u16string_view path) {
  constexpr std::u16string_view kPrefix = u"\\\\?\\Volume";
  if (path.size() <= kPrefix.size() || !EqualsIgnoreCase(path.substr(0, kPrefix.size()), kPrefix)) {
    return 0;
  }
  const std::u16string_view guid = path.substr(kPrefix.size());
  for (const DriveEntry& d : ListDrives()) {
    if (!d.volume_guid.empty() && EqualsIgnoreCase(d.volume_guid, guid)) return d.letter;
  }
  return 0;
}

// Shadow copy devices ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"):
// read-only raw handles on the copy's bytes, and handles on the files inside
// it (found by The Sleuth Kit; attributes and retrieval pointers only).
File OpenShadowCopy(uint32_t number, const std::u16string& rest, uint32_t access,
                    uint32_t share_mode, uint32_t disposition) {
  std::optional<ShadowCopyRecord> copy = FindShadowCopy(number);
  if (!copy) {
    Fail(ERROR_FILE_NOT_FOUND);
    return File();
  }
  const bool volume_itself = rest.empty() || rest == u"\\";
  if (!volume_itself) {
    // A file of the copy, found by The Sleuth Kit: a handle for its
    // attributes and retrieval pointers; its data does not read (length 0).
    internal::NtfsEntry entry;
    if (!internal::StatNtfsFile(copy->source, 0, rest, &entry, copy->snapshot_id)) return File();
  }
  if ((access & kWriteRights) != 0) {
    Fail(ERROR_ACCESS_DENIED);
    return File();
  }
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    Fail(ERROR_INVALID_PARAMETER);
    return File();
  }
  const int fd = ::open(copy->source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      Fail(ERROR_FILE_NOT_FOUND);
    } else {
      FailErrno();
    }
    return File();
  }
  auto state = std::make_unique<File::State>();
  state->fd = fd;
  state->access = access;
  state->share_mode = share_mode;
  state->linux_path = copy->source;
  state->windows_path = std::u16string(kShadowCopyDevicePrefix) + FromUtf8(std::to_string(number));
  if (!volume_itself) {
    state->windows_path += rest;
    state->base = 0;
    state->length = 0;
    SetLastError(ERROR_SUCCESS);
    return File(std::move(state));
  }
  const int64_t size = BackingSize(fd);
  if (size < 0) {
    FailErrno();
    return File();
  }
  state->base = 0;
  state->length = size;
  // A copy's bytes stay as they were taken while it lives.
  state->read_ahead = std::make_unique<internal::ReadAhead>();
  auto volume = std::make_shared<RawVolume>();
  volume->letter = copy->letter;
  volume->snapshot_source = copy->source;
  Register(volume.get());
  state->attachment = volume;
  SetLastError(ERROR_SUCCESS);
  return File(std::move(state));
}

// "\\.\PHYSICALDRIVEn": attached disk n, else disk n of the host's drives
// (the backing of its volumes, whole). The entry returned stands for the
// disk: its raw backing from offset 0.
std::optional<DriveEntry> PhysicalDrive(std::u16string_view path, RawVolume* v) {
  constexpr std::u16string_view kPrefix = u"\\\\.\\PHYSICALDRIVE";
  if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 6 ||
      !EqualsIgnoreCase(path.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  uint32_t n = 0;
  for (char16_t c : path.substr(kPrefix.size())) {
    if (c < u'0' || c > u'9') return std::nullopt;
    n = n * 10 + (c - u'0');
  }
  DriveEntry disk;
  if (std::optional<AttachedDisk> a = FindAttachedDisk(n)) {
    disk.raw = a->raw;
    disk.length = a->length;
    v->address = {a->port, a->path_id, a->target, a->lun};
  } else {
    std::optional<DriveEntry> found;
    for (DriveEntry& d : ListDrives()) {
      if (d.disk_number == n && !d.raw.empty() && d.mount != kAttachedMount) {
        found = std::move(d);
        break;
      }
    }
    if (!found) return std::nullopt;
    disk.raw = found->raw;
    v->address = HostDiskAddress(n);
  }
  disk.disk_number = n;
  v->physical_disk = n;
  return disk;
}

// "\\?\Volume{GUID}" of an attached disk's volume that has no letter.
std::optional<DriveEntry> UnletteredVolume(std::u16string_view path, RawVolume* v) {
  constexpr std::u16string_view kPrefix = u"\\\\?\\Volume";
  if (path.size() <= kPrefix.size() || !EqualsIgnoreCase(path.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  std::optional<AttachedDisk> a = FindAttachedVolume(path.substr(kPrefix.size()));
  if (!a || !AttachedVolumeVisible(*a)) return std::nullopt;
  v->unlettered = AttachedVolumeEntry(*a, 0);
  return v->unlettered;
}

// A raw handle that may write opens drive |letter| past the filter (it does
// not serve the drive now): a map the filter kept of the drive is marked
// dirty, durably, before anything can be written, so the filter serves the
// volume again with an untrusted map and the next backup run takes a
// differential image. False (the error set) when the marker cannot be made.
bool DistrustKeptMap(char16_t letter) {
  const std::string maps = FilterFolder() + "/maps";
  struct stat st {};
  if (::stat((maps + "/" + static_cast<char>(letter) + ".map").c_str(), &st) != 0) return true;
  return MarkVolumeMapDirty(maps, letter);
}

}  // namespace

namespace internal {

bool DriveFilesLocked(char16_t letter) {
  const int fd = ::open(LetterLockPath(letter).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;  // conflicts with any holder's mark
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

}  // namespace internal

// Raw volume handles ("\\.\X:" and "\\?\Volume{...}") and shadow copy
// devices. Other device names: ERROR_FILE_NOT_FOUND.
File OpenDevice(std::u16string_view path, uint32_t access, uint32_t share_mode,
                uint32_t disposition, uint32_t flags_and_attributes) {
  std::u16string rest;
  if (const uint32_t number = ShadowCopyNumberOf(path, &rest); number != 0) {
    return OpenShadowCopy(number, rest, access, share_mode, disposition);
  }
  char16_t letter = DeviceLetter(path);
  if (letter == 0) letter = VolumeGuidLetter(path);
  std::optional<DriveEntry> drive;
  auto volume = std::make_shared<RawVolume>();
  if (letter == 0) {
    // A physical drive, or the volume of an attached disk without a letter.
    drive = PhysicalDrive(path, volume.get());
    if (!drive) drive = UnletteredVolume(path, volume.get());
    if (!drive) {
      Fail(ERROR_FILE_NOT_FOUND);
      return File();
    }
  }
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    Fail(ERROR_INVALID_PARAMETER);
    return File();
  }
  if (letter != 0) drive = FindDrive(letter);
  if (!drive || drive->raw.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return File();
  }
  const bool write = (access & kWriteRights) != 0;
  const bool unbuffered = (flags_and_attributes & FILE_FLAG_NO_BUFFERING) != 0;
  const int mode = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  // A drive the volume filter serves is opened on the filter's file (the
  // volume alone, from offset 0), so raw writes pass the filter as the file
  // system's do (doc/filter.md).
  const bool filtered = letter != 0 && FilterServes(letter);
  // The daemon serves the volume at its present length (its partition may
  // have grown since it was first served).
  if (filtered) (void)RescanFilter();
  const std::string backing = filtered ? FilterFilePath(letter) : drive->raw;
  const int64_t base = filtered ? 0 : drive->offset;
  int fd = ::open(backing.c_str(), mode | (unbuffered ? O_DIRECT : 0));
  if (fd < 0 && unbuffered && errno == EINVAL) fd = ::open(backing.c_str(), mode);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Fail(ERROR_FILE_NOT_FOUND);
    } else {
      FailErrno();
    }
    return File();
  }
  auto state = std::make_unique<File::State>();
  state->fd = fd;
  state->direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
  state->access = access;
  state->share_mode = share_mode;
  // Never delete the backing when the handle closes.
  state->flags = flags_and_attributes & ~FILE_FLAG_DELETE_ON_CLOSE;
  state->linux_path = backing;
  state->windows_path =
      letter != 0 ? std::u16string(u"\\\\.\\") + letter + u":" : std::u16string(path);
  bool locked_by_other = false;
  if (LockRange(fd, F_RDLCK, /*probe_only=*/true, &locked_by_other) && locked_by_other) {
    Fail(ERROR_ACCESS_DENIED);
    return File();
  }
  const int64_t size = BackingSize(fd);
  if (size < 0) {
    FailErrno();
    return File();
  }
  state->base = base;
  state->length = drive->length != 0 ? drive->length : std::max<int64_t>(0, size - base);
  if (!internal::AcquireShareLocks(fd, backing, access, share_mode, &state->lock_fd)) {
    return File();
  }
  // Writes that pass the filter by are not in the map it kept at its last
  // stop: that map is not to be trusted when the volume is served again.
  if (write && letter != 0 && !filtered && !DistrustKeptMap(letter)) return File();
  volume->letter = letter;
  Register(volume.get());
  state->attachment = volume;
  SetLastError(ERROR_SUCCESS);
  return File(std::move(state));
}

bool DeviceIoControl(File& file, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                     uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (FaultHit(FaultCall::kDeviceIoControl, s->windows_path)) return false;
  // Compression stores the attribute by the file's name, so under the caller's
  // own identity.
  if (code == FSCTL_SET_COMPRESSION) return internal::SetCompression(file, in, returned);
  // Any other control acts on what the handle has open, whose access was
  // checked when it was opened: the layer's own reads of the backing (The
  // Sleuth Kit opens it by name) and the daemon's socket are reached as the
  // process, also on a thread that impersonates the backup account since.
  ScopedSelf self;
  if (code == FSCTL_GET_RETRIEVAL_POINTERS) {
    if (RawVolumeOf(file) != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return FileRetrievalPointers(file, in, out, returned);
  }
  RawVolume* v = RawVolumeOf(file);
  if (v == nullptr) return Fail(ERROR_INVALID_FUNCTION);
  // Taking a volume's file system away, or changing it, needs a handle that
  // may write, as on Windows.
  if ((code == FSCTL_LOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME || code == FSCTL_EXTEND_VOLUME) &&
      (s->access & kWriteRights) == 0) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (IsFilterControlCode(code)) {
    // A shadow copy's device has no filter above it.
    if (!v->snapshot_source.empty()) return Fail(ERROR_INVALID_FUNCTION);
    // The volume filter's codes, answered by its daemon (filter_client.h).
    std::vector<uint8_t> answer(out.size());
    const uint32_t error = FilterControl(v->letter, code, in, &answer);
    if (error != ERROR_SUCCESS) return Fail(error);
    const size_t n = std::min(answer.size(), out.size());
    std::copy_n(answer.begin(), n, out.begin());
    return SetReturned(returned, n);
  }
  if (v->physical_disk >= 0) {
    // A physical drive answers its address and length only.
    if (code == IOCTL_SCSI_GET_ADDRESS) {
      if (out.size() < kScsiAddressSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
      StoreScsiAddress(v->address, out.first<kScsiAddressSize>());
      return SetReturned(returned, kScsiAddressSize);
    }
    if (code != IOCTL_DISK_GET_LENGTH_INFO) return Fail(ERROR_INVALID_FUNCTION);
  }
  switch (code) {
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (out.size() < kLengthInfoSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
      Store64(out, 0, s->length);
      return SetReturned(returned, kLengthInfoSize);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
      std::optional<DriveEntry> drive = DriveOf(*v);
      if (!drive) return false;
      const DiskExtent extent{drive->disk_number, drive->offset, s->length};
      const size_t n = StoreDiskExtents(std::span<const DiskExtent>(&extent, 1), out);
      if (n == 0) return Fail(ERROR_INSUFFICIENT_BUFFER);
      return SetReturned(returned, n);
    }
    case FSCTL_GET_NTFS_VOLUME_DATA: {
      if (out.size() < kNtfsVolumeDataSize) return Fail(ERROR_INSUFFICIENT_BUFFER);
      std::optional<DriveEntry> drive = DriveOf(*v);
      if (!drive) return false;
      NtfsVolumeData data;
      if (!internal::ReadNtfsVolumeData(drive->raw, drive->offset, &data)) return false;
      StoreNtfsVolumeData(data, out.first<kNtfsVolumeDataSize>());
      return SetReturned(returned, kNtfsVolumeDataSize);
    }
    case FSCTL_GET_VOLUME_BITMAP: {
      std::optional<DriveEntry> drive = DriveOf(*v);
      if (!drive) return false;
      return VolumeBitmap(*drive, in, out, returned);
    }
    case FSCTL_LOCK_VOLUME:
      return LockVolume(file, *v);
    case FSCTL_UNLOCK_VOLUME:
      return UnlockVolume(file, *v);
    case FSCTL_EXTEND_VOLUME:
      return ExtendVolume(file, *v, in);
    case FSCTL_DISMOUNT_VOLUME: {
      // The file system is mounted afresh when the lock goes (or now, for a
      // volume nobody has locked).
      if (v->locked) return true;
      std::optional<DriveEntry> drive = DriveOf(*v);
      if (!drive) return false;
      // Mounted afresh when the handle closes.
      if (!TakeMountDown(*drive, *v)) return Fail(ERROR_ACCESS_DENIED);
      return true;
    }
    default:
      return Fail(ERROR_INVALID_FUNCTION);
  }
}

uint32_t GetDriveType(std::u16string_view root) {
  const char16_t letter = RootLetter(root);
  if (letter == 0) return DRIVE_NO_ROOT_DIR;
  std::optional<DriveEntry> drive = FindDrive(letter);
  if (!drive) return DRIVE_NO_ROOT_DIR;
  return static_cast<uint32_t>(drive->type);
}

namespace {

// Geometry and space of a drive: from a "DiskSpace.X" fact, the raw NTFS
// volume, or the folder's file system.
struct Space {
  uint32_t bytes_per_sector = 512;
  uint32_t sectors_per_cluster = 8;
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
};

// The bytes of the files below |folder| (their sizes, links not followed).
uint64_t BytesBelow(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const uintmax_t size = it->file_size(ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

bool OverrideOf(const DriveEntry& drive, Space* space) {
  const std::string fact = std::string("DiskSpace.") + static_cast<char>(drive.letter);
  const std::string text = ToUtf8(MachineFact(fact));
  if (text.empty()) return false;
  uint64_t free_bytes = 0, total_bytes = 0;
  const char* end = text.data() + text.size();
  // "files TOTAL": a drive of TOTAL bytes, free what the files in its
  // folder leave of them, so that deleting files frees space.
  if (text.rfind("files ", 0) == 0) {
    if (std::from_chars(text.data() + 6, end, total_bytes).ec != std::errc() ||
        drive.folder.empty()) {
      return false;
    }
    const uint64_t used = BytesBelow(drive.folder);
    space->free_bytes = used < total_bytes ? total_bytes - used : 0;
    space->total_bytes = total_bytes;
    return true;
  }
  auto r = std::from_chars(text.data(), end, free_bytes);
  if (r.ec != std::errc()) return false;
  total_bytes = free_bytes;
  const char* p = r.ptr;
  while (p < end && *p == ' ') ++p;
  if (p < end) std::from_chars(p, end, total_bytes);
  space->free_bytes = free_bytes;
  space->total_bytes = std::max(total_bytes, free_bytes);
  return true;
}

bool SpaceOfFolder(const std::string& folder, Space* space) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return FailErrno();
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  space->sectors_per_cluster = static_cast<uint32_t>(std::max<uint64_t>(1, unit / 512));
  space->free_bytes = static_cast<uint64_t>(st.f_bavail) * unit;
  space->total_bytes = static_cast<uint64_t>(st.f_blocks) * unit;
  return true;
}

bool SpaceOfDrive(char16_t letter, Space* space) {
  std::optional<DriveEntry> drive = FindDrive(letter);
  if (!drive || drive->type == DriveType::kNoRootDir) return Fail(ERROR_PATH_NOT_FOUND);
  // An unmounted raw NTFS volume answers from its own metadata; a mounted one
  // from its mount (ntfs-3g reports clusters), any other from its folder.
  const bool mounted =
      !drive->folder.empty() && drive->mount == "ntfs-3g" && IsMountPoint(drive->folder);
  if (!drive->raw.empty() && EqualsIgnoreCase(drive->file_system, u"NTFS") && !mounted) {
    NtfsVolumeData data;
    if (internal::ReadNtfsVolumeData(drive->raw, drive->offset, &data) &&
        data.bytes_per_sector != 0) {
      space->bytes_per_sector = data.bytes_per_sector;
      space->sectors_per_cluster = data.bytes_per_cluster / data.bytes_per_sector;
      space->free_bytes = static_cast<uint64_t>(data.free_clusters) * data.bytes_per_cluster;
      space->total_bytes = static_cast<uint64_t>(data.total_clusters) * data.bytes_per_cluster;
      OverrideOf(*drive, space);
      return true;
    }
  }
  if (drive->folder.empty()) return Fail(ERROR_NOT_READY);
  if (!SpaceOfFolder(drive->folder, space)) return false;
  OverrideOf(*drive, space);
  return true;
}

uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

}  // namespace

bool GetDiskFreeSpace(std::u16string_view root, uint32_t* sectors_per_cluster,
                      uint32_t* bytes_per_sector, uint32_t* free_clusters,
                      uint32_t* total_clusters) {
  if (FaultHit(FaultCall::kGetDiskFreeSpace, root)) return false;
  const char16_t letter = RootLetter(root);
  if (letter == 0) return Fail(ERROR_PATH_NOT_FOUND);
  Space space;
  if (!SpaceOfDrive(letter, &space)) return false;
  const uint64_t cluster = uint64_t{space.bytes_per_sector} * space.sectors_per_cluster;
  if (sectors_per_cluster != nullptr) *sectors_per_cluster = space.sectors_per_cluster;
  if (bytes_per_sector != nullptr) *bytes_per_sector = space.bytes_per_sector;
  if (free_clusters != nullptr) *free_clusters = Clamp32(space.free_bytes / cluster);
  if (total_clusters != nullptr) *total_clusters = Clamp32(space.total_bytes / cluster);
  return true;
}

bool GetDiskFreeSpaceEx(std::u16string_view path, uint64_t* free_to_caller, uint64_t* total,
                        uint64_t* total_free) {
  if (FaultHit(FaultCall::kGetDiskFreeSpace, path)) return false;
  Space space;
  const std::u16string full = GetFullPathName(path);
  const char16_t letter = RootLetter(full);
  if (letter != 0) {
    if (!SpaceOfDrive(letter, &space)) return false;
  } else {
    // A share or mapped folder: the Linux file system under it.
    std::optional<std::string> linux_path = ToLinuxPath(full);
    if (!linux_path) return false;
    if (!SpaceOfFolder(*linux_path, &space)) return false;
  }
  if (free_to_caller != nullptr) *free_to_caller = space.free_bytes;
  if (total != nullptr) *total = space.total_bytes;
  if (total_free != nullptr) *total_free = space.free_bytes;
  return true;
}

bool GetVolumeInformation(std::u16string_view root, VolumeInformation* info) {
  const char16_t letter = RootLetter(root);
  std::optional<DriveEntry> drive = letter != 0 ? FindDrive(letter) : std::nullopt;
  if (!drive || drive->type == DriveType::kNoRootDir) return Fail(ERROR_PATH_NOT_FOUND);
  if (drive->raw.empty() && drive->folder.empty()) return Fail(ERROR_NOT_READY);
  VolumeInformation v;
  v.label = drive->label;
  v.file_system = drive->file_system;
  NtfsVolumeData data;
  if (!drive->raw.empty() && EqualsIgnoreCase(drive->file_system, u"NTFS") &&
      internal::ReadNtfsVolumeData(drive->raw, drive->offset, &data)) {
    v.serial_number = static_cast<uint32_t>(data.volume_serial_number);
  } else {
    // A stable number from the volume's GUID (or its letter).
    uint32_t h = 2166136261u;
    for (char16_t c : drive->volume_guid.empty() ? std::u16string(1, letter) : drive->volume_guid) {
      h = (h ^ c) * 16777619u;
    }
    v.serial_number = h;
  }
  if (EqualsIgnoreCase(drive->file_system, u"NTFS")) {
    // Case-preserved, Unicode names, ACLs, compression, named streams.
    v.flags = 0x00000002 | 0x00000004 | 0x00000008 | 0x00000010 | 0x00040000;
  }
  *info = std::move(v);
  return true;
}

// ---------------------------------------------------------------------------
// Layouts

size_t StoreDiskExtents(std::span<const DiskExtent> extents, std::span<uint8_t> out) {
  if (out.size() < kDiskExtentsHeaderSize + kDiskExtentSize) return 0;
  const size_t fit = (out.size() - kDiskExtentsHeaderSize) / kDiskExtentSize;
  const size_t n = std::min(fit, extents.size());
  StoreLittleEndian32(out.data(), static_cast<uint32_t>(extents.size()));
  StoreLittleEndian32(out.data() + 4, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t at = kDiskExtentsHeaderSize + i * kDiskExtentSize;
    StoreLittleEndian32(out.data() + at, extents[i].disk_number);
    StoreLittleEndian32(out.data() + at + 4, 0);
    Store64(out, at + 8, extents[i].starting_offset);
    Store64(out, at + 16, extents[i].extent_length);
  }
  return kDiskExtentsHeaderSize + n * kDiskExtentSize;
}

std::optional<std::vector<DiskExtent>> ParseDiskExtents(std::span<const uint8_t> in) {
  if (in.size() < kDiskExtentsHeaderSize) return std::nullopt;
  const uint32_t count = LoadLittleEndian32(in.data());
  const size_t fit = (in.size() - kDiskExtentsHeaderSize) / kDiskExtentSize;
  std::vector<DiskExtent> extents;
  for (size_t i = 0; i < std::min<size_t>(count, fit); ++i) {
    const size_t at = kDiskExtentsHeaderSize + i * kDiskExtentSize;
    extents.push_back(
        {LoadLittleEndian32(in.data() + at), Load64(in, at + 8), Load64(in, at + 16)});
  }
  return extents;
}

void StoreNtfsVolumeData(const NtfsVolumeData& d, std::span<uint8_t, kNtfsVolumeDataSize> out) {
  Store64(out, 0, d.volume_serial_number);
  Store64(out, 8, d.number_sectors);
  Store64(out, 16, d.total_clusters);
  Store64(out, 24, d.free_clusters);
  Store64(out, 32, d.total_reserved);
  StoreLittleEndian32(out.data() + 40, d.bytes_per_sector);
  StoreLittleEndian32(out.data() + 44, d.bytes_per_cluster);
  StoreLittleEndian32(out.data() + 48, d.bytes_per_file_record_segment);
  StoreLittleEndian32(out.data() + 52, d.clusters_per_file_record_segment);
  Store64(out, 56, d.mft_valid_data_length);
  Store64(out, 64, d.mft_start_lcn);
  Store64(out, 72, d.mft2_start_lcn);
  Store64(out, 80, d.mft_zone_start);
  Store64(out, 88, d.mft_zone_end);
}

NtfsVolumeData ParseNtfsVolumeData(std::span<const uint8_t, kNtfsVolumeDataSize> in) {
  NtfsVolumeData d;
  d.volume_serial_number = Load64(in, 0);
  d.number_sectors = Load64(in, 8);
  d.total_clusters = Load64(in, 16);
  d.free_clusters = Load64(in, 24);
  d.total_reserved = Load64(in, 32);
  d.bytes_per_sector = LoadLittleEndian32(in.data() + 40);
  d.bytes_per_cluster = LoadLittleEndian32(in.data() + 44);
  d.bytes_per_file_record_segment = LoadLittleEndian32(in.data() + 48);
  d.clusters_per_file_record_segment = LoadLittleEndian32(in.data() + 52);
  d.mft_valid_data_length = Load64(in, 56);
  d.mft_start_lcn = Load64(in, 64);
  d.mft2_start_lcn = Load64(in, 72);
  d.mft_zone_start = Load64(in, 80);
  d.mft_zone_end = Load64(in, 88);
  return d;
}

std::optional<RetrievalPointers> ParseRetrievalPointers(std::span<const uint8_t> in) {
  if (in.size() < kRetrievalHeaderSize) return std::nullopt;
  RetrievalPointers r;
  const uint32_t count = LoadLittleEndian32(in.data());
  r.starting_vcn = Load64(in, 8);
  const size_t fit = (in.size() - kRetrievalHeaderSize) / kRetrievalExtentSize;
  for (size_t i = 0; i < std::min<size_t>(count, fit); ++i) {
    const size_t at = kRetrievalHeaderSize + i * kRetrievalExtentSize;
    r.extents.push_back({Load64(in, at), Load64(in, at + 8)});
  }
  return r;
}

}  // namespace platform
