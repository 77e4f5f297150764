/*
 * Attaches VHD files as numbered disks and answers what the host knows of them. The shared state
 * is the "attached" table of the host database, one row per disk, read and written under
 * HostDbLock. A disk is served either by the filter daemon ("chain") or by an imitation ("record")
 * that holds the file, logs the calls and takes its delays and errors from the AttachScript fact.
 * Attaching picks a number, stores the row and, for "chain", then has the daemon serve it.
 * Detaching takes the drive letter first and the row last, so a disk that stays busy can be
 * detached again.
 */
#include "platform/attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/host_internal.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/volume_tools.h"

namespace platform {
namespace {

using internal::Statement;

// The order is a contract: RowOf reads these columns by index (disk is 0, label_calls 19) and
// InsertRecord lists its values in the same order, 16 bound and the four counters as 0. A new
// column changes all three places.
constexpr const char* kColumns =
    "disk, path, linux, backend, port, path_id, target, lun, length, guid, raw, partition,"
    " online, readonly, fs, letter, address_calls, detach_calls, enumerations, label_calls";

AttachedDisk RowOf(const Statement& q) {
  AttachedDisk d;
  d.disk = static_cast<uint32_t>(q.Int(0));
  d.path = q.Text(1);
  d.linux_path = q.Utf8(2);
  d.backend = q.Utf8(3);
  d.port = static_cast<uint8_t>(q.Int(4));
  d.path_id = static_cast<uint8_t>(q.Int(5));
  d.target = static_cast<uint8_t>(q.Int(6));
  d.lun = static_cast<uint8_t>(q.Int(7));
  d.length = q.Int(8);
  d.volume_guid = q.Text(9);
  d.raw = q.Utf8(10);
  d.partition = q.Utf8(11);
  d.online = q.Int(12) != 0;
  d.read_only = q.Int(13) != 0;
  d.file_system = q.Text(14);
  const std::u16string letter = q.Text(15);
  // The letter is stored as text, and an empty text stands for no letter, which is 0 in the
  // struct.
  d.letter = letter.empty() ? 0 : letter[0];
  d.address_calls = q.Int(16);
  d.detach_calls = q.Int(17);
  d.enumerations = q.Int(18);
  d.label_calls = q.Int(19);
  return d;
}

// |where| is the tail of the statement with at most one placeholder, filled by either |bind| or
// |number|; -1 means no number, since disk 0 is a real one. It takes HostDbLock, a plain
// std::mutex, so a caller that already holds the lock would deadlock.
std::vector<AttachedDisk> Select(const std::string& where, const std::string& bind = {},
                                 int64_t number = -1) {
  std::vector<AttachedDisk> disks;
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  const std::string sql = std::string("SELECT ") + kColumns + " FROM attached " + where;
  Statement q(internal::HostDb(), sql.c_str());
  if (!q) return disks;
  if (!bind.empty()) q.Bind(1, bind);
  if (number >= 0) q.Bind(1, number);
  while (q.Row()) disks.push_back(RowOf(q));
  return disks;
}

// The record backend holds each attached file open without sharing, as an
// attached disk's file is held on Windows (so it is neither rewritten nor
// deleted while attached), in this process; its disk's bytes are a sparse
// file of the disk's size of its own, so raw opens of the disk and its
// volume work.
struct RecordHolds {
  std::mutex lock;
  std::map<std::string, File> files;
};
// Allocated once and never destroyed, so the held files do not depend on the order in which
// statics are torn down at exit.
RecordHolds& Holds() {
  static auto* holds = new RecordHolds;
  return *holds;
}

bool HoldRecordFile(const std::u16string& path, const std::string& linux_path, int64_t length,
                    const std::u16string& volume_guid, std::string* raw) {
  // Share mode 0 is the hold itself. It comes first, so a file that cannot be held fails before
  // any disk file is made.
  File file = CreateFile(path, GENERIC_READ, 0, OPEN_EXISTING, 0);
  if (!file) return false;
  ::mkdir(HostPath("attached").c_str(), 0700);
  *raw = HostPath("attached/" + ToUtf8(volume_guid) + ".disk");
  // Truncating and then extending gives a file of |length| bytes that reads as zeros and takes up
  // almost no space. The volume GUID in its name is new for every attach, so disks do not share
  // one.
  const int fd = ::open(raw->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, length) != 0) {
    if (fd >= 0) ::close(fd);
    return FailErrno();
  }
  ::close(fd);
  std::lock_guard<std::mutex> guard(Holds().lock);
  Holds().files[linux_path] = std::move(file);
  return true;
}

// Undoes HoldRecordFile. Erasing a path that is not in the map does nothing, so the raw file is
// removed even when this process holds no file for the disk.
void ReleaseRecordFile(const AttachedDisk& d) {
  {
    std::lock_guard<std::mutex> guard(Holds().lock);
    Holds().files.erase(d.linux_path);
  }
  ::unlink(d.raw.c_str());
}

// Any other value of the fact, or none, selects the filter daemon.
bool RecordBackend() { return EqualsIgnoreCase(MachineFact("AttachBackend"), u"record"); }

// Best effort: a log that cannot be opened or written does not change the result of the logged
// call. The line goes out in one appending write, so lines of several processes do not overwrite
// each other.
void LogCall(const std::string& line) {
  const int fd = ::open(AttachLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

std::string Utf8(std::u16string_view text) { return ToUtf8(text); }

// The VHD file's virtual disk size from its footer copy; false when the file
// is not a VHD (no "conectix" cookie) or cannot be read.
bool ReadDiskLength(const std::string& linux_path, int64_t* length, uint32_t* error) {
  // O_NOFOLLOW makes a path that ends in a link fail here; like every failure but a missing file,
  // that is reported as ERROR_ACCESS_DENIED.
  const int fd = ::open(linux_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return false;
  }
  uint8_t footer[512];
  // Dynamic and differencing VHDs keep a copy of the footer at offset 0. A fixed VHD has its
  // footer only at the end, so it ends as ERROR_FILE_CORRUPT.
  const ssize_t n = ::pread(fd, footer, sizeof footer, 0);
  ::close(fd);
  // Byte 48 of a VHD footer is the current size, big-endian. It is read only after a full 512
  // bytes arrived, else the buffer is not filled.
  const uint64_t size = n == 512 ? LoadBigEndian64(footer + 48) : 0;
  // The lower bound leaves at least one byte for the volume behind the partition offset, so the
  // length in AttachedVolumeEntry stays positive. The upper bound is 2^46 bytes (64 TiB), which
  // also keeps the cast to int64_t exact.
  if (n != 512 || std::memcmp(footer, "conectix", 8) != 0 ||
      size <= uint64_t{kAttachedPartitionOffset} || size > (uint64_t{1} << 46)) {
    *error = ERROR_FILE_CORRUPT;
    return false;
  }
  *length = static_cast<int64_t>(size);
  return true;
}

// Records the disk under the next free number (one above every disk the
// host knows: its drives' and the attached ones). 0 on failure.
bool InsertRecord(AttachedDisk* d) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  sqlite3* db = internal::HostDb();
  if (db == nullptr) return false;
  // IMMEDIATE takes the database's write lock before the highest number is read. With a plain
  // BEGIN another process could read the same maximum and choose the same disk number.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  bool ok = false;
  {
    Statement q(db,
                "SELECT MAX(n) FROM (SELECT MAX(disk) AS n FROM drives UNION ALL"
                " SELECT MAX(disk) FROM attached)");
    if (q.Row()) {
      // MAX over two empty tables is NULL and gives disk 0; with drives up to disk 1 and an
      // attached disk 2 the new one is 3.
      d->disk =
          sqlite3_column_type(q.get(), 0) == SQLITE_NULL ? 0 : static_cast<uint32_t>(q.Int(0) + 1);
      ok = true;
    }
  }
  if (ok) {
    // The address is derived from the disk number, so it differs between disks while numbers stay
    // below 65536: disk 258 (0x102) becomes target 2, lun 1.
    d->target = static_cast<uint8_t>(d->disk & 0xFF);
    d->lun = static_cast<uint8_t>((d->disk >> 8) & 0xFF);
    // The daemon's device paths contain the disk number, so they can be filled in only now. A
    // "record" disk arrives with its raw path already set by HoldRecordFile.
    if (d->backend == "chain") {
      d->raw = FilterDiskPath(d->disk, false);
      d->partition = FilterDiskPath(d->disk, true);
    }
    const std::string sql = std::string("INSERT INTO attached(") + kColumns +
                            ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,0,0,0)";
    Statement q(db, sql.c_str());
    q.Bind(1, int64_t{d->disk}).Bind(2, d->path).Bind(3, d->linux_path).Bind(4, d->backend);
    q.Bind(5, int64_t{d->port}).Bind(6, int64_t{d->path_id}).Bind(7, int64_t{d->target});
    q.Bind(8, int64_t{d->lun}).Bind(9, d->length).Bind(10, d->volume_guid).Bind(11, d->raw);
    q.Bind(12, d->partition).Bind(13, int64_t{d->online}).Bind(14, int64_t{d->read_only});
    q.Bind(15, d->file_system).Bind(16, std::string());
    ok = q.Run();
  }
  sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return ok ? true : Fail(ERROR_ACCESS_DENIED);
}

bool DeleteRecord(uint32_t disk) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  Statement q(internal::HostDb(), "DELETE FROM attached WHERE disk = ?");
  q.Bind(1, int64_t{disk});
  return q.Run();
}

// The drive letter of the disk's volume goes with the disk: its mount first.
// False (busy) when the mount cannot be taken down.
bool DropLetter(const AttachedDisk& d) {
  for (const DriveEntry& drive : ListDrives()) {
    if (drive.mount != kAttachedMount || !EqualsIgnoreCase(drive.volume_guid, d.volume_guid)) {
      continue;
    }
    // Unmounting comes before the drive entry is removed: when it fails, the entry still names the
    // mounted folder and a later detach can try again. An entry without a mounted folder is just
    // removed.
    if (!drive.folder.empty() && IsMountPoint(drive.folder) &&
        !UnmountFolder(drive.folder, nullptr)) {
      return false;
    }
    RemoveDrive(drive.letter);
  }
  return true;
}

}  // namespace

// Only builds the entry and stores nothing. The volume runs from the partition offset to the end
// of the disk, and the letter is the argument, not the one recorded in |disk|.
DriveEntry AttachedVolumeEntry(const AttachedDisk& disk, char16_t letter) {
  DriveEntry entry;
  entry.letter = letter;
  entry.type = DriveType::kFixed;
  entry.file_system = disk.file_system;
  entry.raw = disk.raw;
  entry.offset = kAttachedPartitionOffset;
  entry.length = disk.length - kAttachedPartitionOffset;
  entry.disk_number = disk.disk;
  entry.volume_guid = disk.volume_guid;
  entry.mount = std::string(kAttachedMount);
  return entry;
}

// Port 2, path 0, target 3, lun 0 give "Port2Path0Target3Lun0".
std::u16string ScsiAddressText(uint8_t port, uint8_t path_id, uint8_t target, uint8_t lun) {
  return FromUtf8("Port" + std::to_string(port) + "Path" + std::to_string(path_id) + "Target" +
                  std::to_string(target) + "Lun" + std::to_string(lun));
}

std::string AttachLogPath() { return HostPath("attach.log"); }

// The fact is a list such as "busy=2;file_system=NTFS", parsed anew on every call, so a change
// applies from the next call on. Entries without '=' and unknown names are skipped, a later entry
// overrides an earlier one of the same name, and a value that is no number counts as 0.
AttachScript ReadAttachScript() {
  AttachScript s;
  const std::string text = ToUtf8(MachineFact("AttachScript"));
  size_t at = 0;
  // |at| ends one past the text: for "busy=2" the end is 6 and |at| becomes 7. An empty fact makes
  // one pass over an empty entry.
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    const int64_t n = std::strtoll(value.c_str(), nullptr, 10);
    if (name == "address_not_ready") s.address_not_ready = n;
    if (name == "busy") s.busy = n;
    if (name == "volume_after") s.volume_after = n;
    if (name == "label_not_ready") s.label_not_ready = n;
    if (name == "mount_error") s.mount_error = n;
    if (name == "file_system") s.file_system = FromUtf8(value);
  }
  return s;
}

std::vector<AttachedDisk> ListAttachedDisks() { return Select("ORDER BY disk"); }

std::optional<AttachedDisk> FindAttachedDisk(uint32_t disk) {
  std::vector<AttachedDisk> d = Select("WHERE disk = ?", {}, disk);
  if (d.empty()) return std::nullopt;
  return d.front();
}

// Compares translated Linux paths, so different Windows spellings that lead to the same path find
// the same disk.
std::optional<AttachedDisk> FindAttachedDiskByPath(std::u16string_view path) {
  std::optional<std::string> lp = ToLinuxPath(GetFullPathName(path));
  if (!lp) return std::nullopt;
  std::vector<AttachedDisk> d = Select("WHERE linux = ?", *lp);
  if (d.empty()) return std::nullopt;
  return d.front();
}

std::optional<AttachedDisk> FindAttachedVolume(std::u16string_view volume_guid) {
  for (AttachedDisk& d : ListAttachedDisks()) {
    if (EqualsIgnoreCase(d.volume_guid, volume_guid)) return std::move(d);
  }
  return std::nullopt;
}

bool SetAttachedDiskState(uint32_t disk, bool online, bool read_only) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  Statement q(internal::HostDb(), "UPDATE attached SET online = ?, readonly = ? WHERE disk = ?");
  q.Bind(1, int64_t{online}).Bind(2, int64_t{read_only}).Bind(3, int64_t{disk});
  // An UPDATE that matches no row still succeeds, so the change count is what reveals an unknown
  // disk. Setting the state a disk already has counts as one change and succeeds.
  return q.Run() && q.Changes() == 1 ? true : Fail(ERROR_FILE_NOT_FOUND);
}

// Changes the attached row only; the drive entry and its mount are separate.
bool SetAttachedDiskLetter(uint32_t disk, char16_t letter) {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  Statement q(internal::HostDb(), "UPDATE attached SET letter = ? WHERE disk = ?");
  q.Bind(1, letter == 0 ? std::string() : ToUtf8(std::u16string(1, letter))).Bind(2, int64_t{disk});
  return q.Run();
}

// Answers the count before this call, so the first call gets 0 and "count < N" holds for exactly
// the first N calls.
int64_t CountAttachedDiskCall(uint32_t disk, std::string_view counter) {
  // The counter becomes a column name in the SQL text, where a placeholder cannot stand, so only
  // these names are accepted.
  if (counter != "address_calls" && counter != "detach_calls" && counter != "label_calls") return 0;
  std::optional<AttachedDisk> d = FindAttachedDisk(disk);
  if (!d) return 0;
  const int64_t before = counter == "address_calls"  ? d->address_calls
                         : counter == "detach_calls" ? d->detach_calls
                                                     : d->label_calls;
  // Taken only here because FindAttachedDisk above locks the same mutex itself.
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  const std::string sql = "UPDATE attached SET " + std::string(counter) + " = " +
                          std::string(counter) + " + 1 WHERE disk = ?";
  Statement q(internal::HostDb(), sql.c_str());
  q.Bind(1, int64_t{disk});
  q.Run();
  return before;
}

// Counts on every attached disk at once; since a row starts at 0, each disk's count covers the
// enumerations since its own attach.
void CountVolumeEnumeration() {
  std::lock_guard<std::mutex> guard(internal::HostDbLock());
  Statement q(internal::HostDb(), "UPDATE attached SET enumerations = enumerations + 1");
  q.Run();
}

bool AttachedVolumeVisible(const AttachedDisk& disk) {
  if (!disk.online) return false;
  if (disk.backend != "record") return true;
  // With volume_after=2 the volume shows once two enumerations were counted; with 0 it shows at
  // once.
  return disk.enumerations >= ReadAttachScript().volume_after;
}

int AttachVirtualDisk(std::u16string_view path) {
  const std::u16string full = GetFullPathName(path);
  const bool record = RecordBackend();
  std::optional<std::string> lp = ToLinuxPath(full);
  // Every result leaves through here, so the record backend logs one line per call, failures
  // included.
  auto answer = [&](int rc) {
    if (record) LogCall("MountVHD " + Utf8(full) + " -> " + std::to_string(rc));
    return rc;
  };
  if (!lp) return answer(static_cast<int>(ERROR_PATH_NOT_FOUND));
  if (record && ReadAttachScript().mount_error != 0) {
    return answer(static_cast<int>(ReadAttachScript().mount_error));
  }
  // Refused before anything is held or recorded, so the existing attachment is not disturbed.
  if (FindAttachedDiskByPath(full)) return answer(static_cast<int>(ERROR_SHARING_VIOLATION));
  AttachedDisk d;
  uint32_t error = 0;
  if (!ReadDiskLength(*lp, &d.length, &error)) return answer(static_cast<int>(error));
  d.path = full;
  d.linux_path = *lp;
  d.backend = record ? "record" : "chain";
  d.port = 2;
  d.volume_guid = GuidToString(NewGuid());
  if (record) {
    d.file_system = ReadAttachScript().file_system;
    if (!HoldRecordFile(full, *lp, d.length, d.volume_guid, &d.raw)) {
      return answer(static_cast<int>(GetLastError()));
    }
  }
  // Windows 6.x servers bring new disks up offline and read-only (SAN policy).
  const OsVersion v = GetVersionEx();
  // Such a disk's volume stays hidden from AttachedVolumeVisible until SetAttachedDiskState brings
  // it online.
  if (v.major == 6 && v.server) {
    d.online = false;
    d.read_only = true;
  }
  if (!InsertRecord(&d)) {
    // Saved first, since the calls in ReleaseRecordFile may replace the last error.
    const uint32_t error = GetLastError();
    if (record) ReleaseRecordFile(d);
    return answer(static_cast<int>(error));
  }
  if (!record) {
    std::string why;
    // The row has to exist by now, because the daemon is given the number InsertRecord chose. If
    // it does not start or refuses the file, the row is taken out again.
    uint32_t rc =
        StartFilterDaemon(&why) ? FilterAttachDisk(d.disk, d.linux_path) : ERROR_INVALID_FUNCTION;
    if (rc != ERROR_SUCCESS) {
      DeleteRecord(d.disk);
      return answer(static_cast<int>(rc));
    }
  }
  return answer(0);
}

int DetachVirtualDisk(std::u16string_view path) {
  const std::u16string full = GetFullPathName(path);
  const bool record = RecordBackend();
  auto answer = [&](int rc) {
    if (record) LogCall("UnmountVHD " + Utf8(full) + " -> " + std::to_string(rc));
    return rc;
  };
  std::optional<AttachedDisk> d = FindAttachedDiskByPath(full);
  if (!d) return answer(static_cast<int>(ERROR_FILE_NOT_FOUND));
  // The row decides how to detach, not the present AttachBackend fact, which may have changed
  // since the attach; the fact only controls logging here.
  if (d->backend == "record") {
    const int64_t busy = ReadAttachScript().busy;
    const int64_t calls = CountAttachedDiskCall(d->disk, "detach_calls");
    // With busy=2 the calls that see counts 0 and 1 answer busy and the third goes on; a negative
    // value answers busy every time.
    if (busy < 0 || calls < busy) return answer(static_cast<int>(kAttachBusy));
    if (!DropLetter(*d)) return answer(static_cast<int>(kAttachBusy));
    ReleaseRecordFile(*d);
  } else {
    if (!DropLetter(*d)) return answer(static_cast<int>(kAttachBusy));
    const uint32_t rc = FilterDetachDisk(d->disk);
    if (rc == ERROR_BUSY) return answer(static_cast<int>(kAttachBusy));
    // A daemon that no longer serves the disk (it was stopped and the file
    // is gone) leaves nothing attached.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return answer(static_cast<int>(rc));
  }
  DeleteRecord(d->disk);
  return answer(0);
}

int GetAttachedDiskAddress(std::u16string_view path, uint32_t size, char16_t* buffer) {
  const std::u16string full = GetFullPathName(path);
  std::optional<AttachedDisk> d = FindAttachedDiskByPath(full);
  const bool record = d && d->backend == "record";
  auto answer = [&](int rc) {
    if (RecordBackend()) LogCall("GetSCSIAddress " + Utf8(full) + " -> " + std::to_string(rc));
    return rc;
  };
  if (!d) return answer(static_cast<int>(ERROR_FILE_NOT_FOUND));
  // Counted before the buffer is looked at, so a call with too small a buffer uses up one of the
  // not-ready answers too.
  if (record &&
      CountAttachedDiskCall(d->disk, "address_calls") < ReadAttachScript().address_not_ready) {
    return answer(static_cast<int>(ERROR_NOT_READY));
  }
  const std::u16string text = ScsiAddressText(d->port, d->path_id, d->target, d->lun);
  // |size| counts characters and must leave room for the terminating 0: the 21 characters of
  // "Port2Path0Target3Lun0" need a size of 22.
  if (buffer == nullptr || size <= text.size())
    return answer(static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return answer(0);
}

// Answers how many daemon-served disks would not detach. The loop runs over a list read
// beforehand, so deleting rows meanwhile does not disturb it.
int DetachAllVirtualDisks() {
  int left = 0;
  for (const AttachedDisk& d : ListAttachedDisks()) {
    // Record disks bypass DetachVirtualDisk, so a scripted busy count cannot keep them attached
    // and no call is logged.
    if (d.backend == "record") {
      DropLetter(d);
      ReleaseRecordFile(d);
      DeleteRecord(d.disk);
      continue;
    }
    if (DetachVirtualDisk(d.path) != 0) ++left;
  }
  return left;
}

}  // namespace platform
