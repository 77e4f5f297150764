/*
 * Emulates the Windows volume shadow copy API on a Linux host: a requester object takes snapshots,
 * and a folder store remembers them across processes. Two interface layouts forward to one core,
 * which enforces the call order: initialize, gather writers, start a set, add volumes, take the
 * set. A volume the filter serves is frozen through filter control messages; any other is copied
 * into an image file. A finished copy gets a numbered text record, written under a host-wide file
 * lock, and the free functions find, list and delete copies from these records. Calls leave lines
 * in a process-wide journal and can be made to fail by injected faults.
 */
#include "platform/vss.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/filter_client.h"
#include "platform/filter_protocol.h"
#include "platform/host.h"
#include "platform/ntfs_metadata.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/vss_internal.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// Faults and the journal.

// The fault of call |name| (and |detail|, a volume): its HRESULT, or S_OK.
HRESULT Faulted(std::u16string_view name, std::u16string_view detail = {}) {
  // Builds the key a fault is matched by, such as "DoSnapshotSet" or "AddToSnapshotSet|C:\".
  // Callers mostly test the result with FAILED, so an injected code must have its top bit set:
  // 0x80042301 stops the call, while a plain 5 counts as success there.
  std::u16string path(name);
  if (!detail.empty()) path += u"|" + std::u16string(detail);
  if (FaultHit(FaultCall::kSnapshot, path)) return static_cast<HRESULT>(GetLastError());
  return S_OK;
}

struct Journal {
  std::mutex lock;
  std::vector<std::string> lines;
};
// The journal is allocated once and never destroyed, so a core released during process exit can
// still note its calls.
Journal& TheJournal() {
  static auto* journal = new Journal;
  return *journal;
}
void Note(const std::string& line) {
  std::lock_guard<std::mutex> guard(TheJournal().lock);
  TheJournal().lines.push_back(line);
}

// ---------------------------------------------------------------------------
// COM.

thread_local int com_depth = 0;
// Process-wide, unlike the per-thread depth above: security is set once for the whole process,
// whichever thread does it.
std::atomic<bool> security_done{false};

// ---------------------------------------------------------------------------
// The host's shadow-copy store.

std::string VssFolder() { return HostPath("vss"); }
std::string CopiesFolder() { return HostPath("vss/copies"); }

// Creating the copies folder creates its parent too, and an existing folder is no error. Mode 0700
// on the parent closes the records and images below it to other users as well.
void MakeFolders() {
  std::error_code ec;
  std::filesystem::create_directories(CopiesFolder(), ec);
  ::chmod(VssFolder().c_str(), 0700);
}

// Host-wide lock of the store (numbers, records).
class StoreLock {
 public:
  // Not re-entrant. Each instance opens the lock file anew, and flock excludes separate opens even
  // within one process, so taking a second StoreLock while holding one would wait forever. Helpers
  // that run under the lock must not take it themselves.
  StoreLock() {
    MakeFolders();
    fd_ = ::open((VssFolder() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StoreLock() {
    // Closing the descriptor also drops the flock.
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// A missing or unreadable file gives an empty string, which callers take as "no such record" or
// "no number yet".
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes beside the target and renames over it, so a reader that holds no lock sees either the old
// text or the whole new one. The temporary name is fixed per path, so two writers of one path must
// not overlap.
bool WriteText(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::rename(temp.c_str(), path.c_str()) == 0;
}

// Call with the StoreLock held. A missing, empty or non-numeric file parses as 0 and becomes 1,
// because 0 stands for "no copy" throughout.
uint32_t ReadNextNumberLocked() {
  const std::string text = ReadText(VssFolder() + "/next");
  const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  return n == 0 ? 1 : static_cast<uint32_t>(n);
}

// The read and the write of the successor share one lock, so two processes can't draw the same
// number. With "7" in the file, this returns 7 and leaves 8. A number is not given back when its
// snapshot fails.
uint32_t AllocateNumber() {
  StoreLock lock;
  const uint32_t n = ReadNextNumberLocked();
  WriteText(VssFolder() + "/next", std::to_string(n + 1) + "\n");
  return n;
}

std::string RecordPath(uint32_t number) { return CopiesFolder() + "/" + std::to_string(number); }

// One key=value line per field. The number is not in the text: it is the file's name, and
// ParseRecord gets it from the caller. The text is built first, so the lock covers just the write.
bool StoreRecord(const ShadowCopyRecord& r) {
  std::string text = "letter=" + ToUtf8(std::u16string(1, r.letter)) + "\n";
  text += "kind=" + r.kind + "\n";
  text += "source=" + r.source + "\n";
  text += "set=" + ToUtf8(r.set_id) + "\n";
  text += "snapshot=" + ToUtf8(r.snapshot_id) + "\n";
  text += "owner=" + std::to_string(r.owner.pid) + " " + std::to_string(r.owner.start_time) + "\n";
  StoreLock lock;
  return WriteText(RecordPath(r.number), text);
}

std::optional<ShadowCopyRecord> ParseRecord(uint32_t number, const std::string& text) {
  ShadowCopyRecord r;
  r.number = number;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a source path may itself contain that character. Lines without
    // one and unknown keys are skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "letter" && !value.empty()) r.letter = static_cast<char16_t>(value[0]);
    if (key == "kind") r.kind = value;
    if (key == "source") r.source = value;
    if (key == "set") r.set_id = FromUtf8(value);
    if (key == "snapshot") r.snapshot_id = FromUtf8(value);
    if (key == "owner") {
      std::istringstream owner(value);
      owner >> r.owner.pid >> r.owner.start_time;
    }
  }
  // Deleting a copy needs both its drive letter and its source, so a record lacking either counts
  // as absent.
  if (r.letter == 0 || r.source.empty()) return std::nullopt;
  return r;
}

// The provider's identifier text: the system's setting, else the built-in one.
std::u16string ProviderGuidText() {
  std::u16string guid = u"{3808876B-C176-4e48-B7AE-04046E6CC752}";
  RegKey key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                   u"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup", KEY_READ,
                   &key) != ERROR_SUCCESS) {
    return guid;
  }
  uint8_t data[1024] = {};
  uint32_t size = sizeof data;
  uint32_t type = 0;
  if (RegQueryValueEx(key, u"VSS Default Provider", &type, data, &size) != ERROR_SUCCESS)
    return guid;
  std::u16string text;
  // Reads the value as little-endian 16-bit units and drops an odd last byte. A zero unit ends a
  // plain string, but in a multi-string it merely separates entries, so the search for braces goes
  // on past it.
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(LoadLittleEndian16(data + i));
    if (c == 0 && type != REG_MULTI_SZ) break;
    text.push_back(c);
  }
  // Takes the text from the first '{' to the first '}', braces included. If they are missing or in
  // the wrong order, the built-in identifier stays.
  const size_t close = text.find(u'}');
  const size_t open = text.find(u'{');
  if (close != std::u16string::npos && open != std::u16string::npos && open < close) {
    guid = text.substr(open, close - open + 1);
  }
  return guid;
}

// The storage file of copy |number| in the live volume's "System Volume
// Information": the name the system's placeholders use, marked system. An
// existing file (a placeholder) only gains the attribute.
std::u16string MarkStorageFile(char16_t letter, uint32_t number) {
  const std::u16string folder = std::u16string(1, letter) + u":\\System Volume Information";
  const std::u16string path =
      folder + u"\\" + FromUtf8(std::to_string(number)) + ProviderGuidText();
  CreateDirectory(folder);
  // Read before the file is opened, because it decides two things: whether the file is created or
  // reused, and which attributes are put back at the end.
  const uint32_t attributes = GetFileAttributes(path);
  // The file holds the copy's header (one cluster's worth): an empty system
  // file is a special file to ntfs-3g, and a real storage file is never empty.
  std::vector<uint8_t> header(4096, 0);
  const std::string magic = "QVNSNAP1 " + std::to_string(number) + "\n";
  std::copy(magic.begin(), magic.end(), header.begin());
  File f = CreateFile(path, GENERIC_WRITE, 0,
                      attributes == INVALID_FILE_ATTRIBUTES ? CREATE_NEW : OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL);
  // The path is returned even when the file can't be opened; the caller keeps it to delete the
  // file later or to reach the volume's mount.
  if (!f) return path;
  uint32_t written = 0;
  WriteFile(f, header, &written);
  f.Close();
  // NORMAL is valid only on its own, so it is dropped before SYSTEM is added. A file that was
  // read-only and archive (0x21) ends as 0x25; one that was just NORMAL (0x80) ends as 0x04.
  const uint32_t kept = attributes == INVALID_FILE_ATTRIBUTES
                            ? 0
                            : attributes & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
  SetFileAttributes(path, kept | FILE_ATTRIBUTE_SYSTEM);
  return path;
}

// A sparse copy of a volume's bytes (reflinked when the whole backing is
// the volume and the file system can), for a drive the filter does not serve.
bool CopyVolume(const DriveEntry& drive, const std::string& target, std::string* why) {
  const int in = ::open(drive.raw.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = drive.raw + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  ::fstat(in, &st);
  int64_t size = static_cast<int64_t>(st.st_size);
  // stat reports no useful size for a block device, so the device itself is asked. A failed query
  // becomes -1, which the range check below rejects.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    size = ::ioctl(in, BLKGETSIZE64, &bytes) == 0 ? static_cast<int64_t>(bytes) : -1;
  }
  int64_t length = drive.length;
  // A length of 0 means "to the end of the backing". With a backing of 1000 bytes and offset 100
  // it becomes 900, and the check passes since 100 > 1000 - 900 is false. A stated length of 950
  // fails, since 100 > 50. Subtracting avoids an overflow in offset + length.
  if (length == 0) length = size - drive.offset;
  // A backing that ends before the volume does (cut, or shrunk) has lost
  // those bytes: the copy must not stand them in as zeros.
  if (size < 0 || length < 0 || drive.offset > size - length) {
    *why = drive.raw + ": the backing ends before the volume";
    ::close(in);
    return false;
  }
  const int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    *why = target + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  bool ok = false;
  // FICLONE shares the whole file's blocks, so it fits only when the volume is exactly the file.
  // If the file system refuses, control falls through to the byte copy.
  if (S_ISREG(st.st_mode) && drive.offset == 0 && length == st.st_size &&
      ::ioctl(out, FICLONE, in) == 0) {
    ok = true;
  } else if (::ftruncate(out, length) == 0) {
    // The target already has its full length from ftruncate, so ranges skipped below read as zeros
    // without taking up space.
    ok = true;
    int64_t at = 0;
    while (ok && at < length) {
      // Only the data runs of a sparse backing are copied.
      off_t data =
          S_ISREG(st.st_mode) ? ::lseek(in, drive.offset + at, SEEK_DATA) : drive.offset + at;
      if (data < 0) break;  // nothing but a hole to the end
      // From here data and hole are relative to the volume, not the backing. With an offset of 1
      // MiB and a data run at 3 to 5 MiB of the backing, data is 2 MiB and hole 4 MiB; the copy
      // reads at 3 MiB, writes at 2 MiB, and the next search starts at 4 MiB. A block device is
      // treated as a single run up to length.
      data -= drive.offset;
      if (data >= length) break;
      off_t hole =
          S_ISREG(st.st_mode) ? ::lseek(in, drive.offset + data, SEEK_HOLE) - drive.offset : length;
      hole = std::min<off_t>(hole, length);
      loff_t from = drive.offset + data, to = data;
      size_t left = static_cast<size_t>(hole - data);
      // One call may copy less than asked. The kernel advances from and to by itself, so just the
      // remaining count is kept here.
      while (left > 0) {
        const ssize_t n = ::copy_file_range(in, &from, out, &to, left, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the source ended inside a run that should hold data. That is a failure too,
        // or the loop would never finish.
        if (n <= 0) {
          ok = false;
          break;
        }
        left -= static_cast<size_t>(n);
      }
      at = hole;
    }
  }
  // The message is built before the closes, which may change errno.
  if (!ok) *why = target + ": " + std::strerror(errno);
  ::close(in);
  ::close(out);
  // A partial image must not stay behind under the name of a usable copy.
  if (!ok) ::unlink(target.c_str());
  return ok;
}

// ---------------------------------------------------------------------------
// Objects.

class AsyncOperation : public IVssAsync {
 public:
  // The work is already done when this object is made: it merely carries the outcome, so waiting
  // never blocks and there is nothing left to cancel.
  AsyncOperation(std::u16string name, HRESULT result) : name_(std::move(name)), result_(result) {}
  HRESULT Cancel() override { return VSS_S_ASYNC_FINISHED; }
  HRESULT Wait(uint32_t) override {
    Note("Wait " + ToUtf8(name_));
    return Faulted(u"Wait:" + name_);
  }
  // The operation's outcome travels through hr_result, while the return value tells just that the
  // query worked. A caller that checks only the return value misses a failed snapshot. An injected
  // "Status:" fault replaces the stored outcome.
  HRESULT QueryStatus(HRESULT* hr_result, int32_t*) override {
    const HRESULT fault = Faulted(u"Status:" + name_);
    if (hr_result != nullptr) *hr_result = FAILED(fault) ? fault : result_;
    return S_OK;
  }

 private:
  std::u16string name_;
  HRESULT result_;
};

HRESULT NewAsync(std::u16string name, HRESULT result, IVssAsync** async) {
  if (async == nullptr) return E_INVALIDARG;
  *async = new AsyncOperation(std::move(name), result);
  return S_OK;
}

class WMComponent : public IVssWMComponent {
 public:
  explicit WMComponent(const std::u16string& path) {
    // Splits at the last backslash: "a\b\c" gives the logical path "a\b" and the name "c". Without
    // a backslash the path is empty and the whole text is the name.
    const size_t cut = path.rfind(u'\\');
    info_.bstrLogicalPath = cut == std::u16string::npos ? u"" : path.substr(0, cut);
    info_.bstrComponentName = cut == std::u16string::npos ? path : path.substr(cut + 1);
    info_.bstrCaption = info_.bstrComponentName;
    info_.cFileCount = 1;
  }
  HRESULT GetComponentInfo(const VSS_COMPONENTINFO** info) override {
    if (const HRESULT f = Faulted(u"GetComponentInfo"); FAILED(f)) return f;
    *info = &info_;
    return S_OK;
  }
  // Nothing to free: GetComponentInfo hands out a pointer to the member, which stays valid as long
  // as this component object does.
  HRESULT FreeComponentInfo(const VSS_COMPONENTINFO*) override { return S_OK; }

 private:
  VSS_COMPONENTINFO info_;
};

// Holds its own copy of the writer's configuration, so gathering again in the core doesn't change
// objects already handed out.
class ExamineWriterMetadata : public IVssExamineWriterMetadata {
 public:
  explicit ExamineWriterMetadata(VssWriterConfig writer) : writer_(std::move(writer)) {}
  HRESULT GetIdentity(VSS_ID* instance_id, VSS_ID* writer_id, std::u16string* writer_name,
                      VSS_USAGE_TYPE* usage, VSS_SOURCE_TYPE* source) override {
    if (const HRESULT f = Faulted(u"GetIdentity", writer_.name); FAILED(f)) return f;
    if (instance_id) *instance_id = writer_.instance_id;
    if (writer_id) *writer_id = writer_.writer_id;
    if (writer_name) *writer_name = writer_.name;
    if (usage) *usage = writer_.usage;
    if (source) *source = writer_.source;
    return S_OK;
  }
  HRESULT GetFileCounts(uint32_t* include_files, uint32_t* exclude_files,
                        uint32_t* components) override {
    if (const HRESULT f = Faulted(u"GetFileCounts", writer_.name); FAILED(f)) return f;
    // Equal to the component count because each component reports one file.
    if (include_files) *include_files = static_cast<uint32_t>(writer_.components.size());
    if (exclude_files) *exclude_files = 0;
    if (components) *components = static_cast<uint32_t>(writer_.components.size());
    return S_OK;
  }
  HRESULT GetComponent(uint32_t index, IVssWMComponent** component) override {
    if (const HRESULT f = Faulted(u"GetComponent", writer_.name); FAILED(f)) return f;
    if (index >= writer_.components.size() || component == nullptr) return E_INVALIDARG;
    *component = new WMComponent(writer_.components[index]);
    return S_OK;
  }

 private:
  VssWriterConfig writer_;
};

// What both layouts do; each layout forwards its methods here.
class BackupComponentsCore {
 public:
  ~BackupComponentsCore() {
    // The snapshots of a backup live as long as the object that made them.
    for (const Volume& v : volumes_) {
      // Zero marks a volume whose copy was never made or was already deleted. Destroying the
      // object therefore ends its snapshots, so a requester must keep it alive while reading from
      // them.
      if (v.number != 0) DeleteShadowCopy(v.number);
    }
    Note("Release");
  }

  HRESULT GetWriterComponentsCount(uint32_t* count) {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT InitializeForBackup(const char16_t*) {
    // Here and in the calls below, the journal line comes before the fault and state checks, so
    // refused calls appear in the journal too.
    Note("InitializeForBackup");
    if (const HRESULT f = Faulted(u"InitializeForBackup"); FAILED(f)) return f;
    if (initialized_) return VSS_E_BAD_STATE;
    initialized_ = true;
    return S_OK;
  }
  HRESULT SetBackupState(bool select_components, bool bootable, VSS_BACKUP_TYPE type,
                         bool partial) {
    Note("SetBackupState " + std::to_string(select_components) + " " + std::to_string(bootable) +
         " " + std::to_string(type) + " " + std::to_string(partial));
    if (const HRESULT f = Faulted(u"SetBackupState"); FAILED(f)) return f;
    if (!initialized_) return VSS_E_BAD_STATE;
    backup_type_ = type;
    return S_OK;
  }
  HRESULT GatherWriterMetadata(IVssAsync** async) {
    Note("GatherWriterMetadata");
    if (const HRESULT f = Faulted(u"GatherWriterMetadata"); FAILED(f)) return f;
    if (!initialized_) return VSS_E_BAD_STATE;
    // Gathering again replaces the list with the current configuration. Indexes from an earlier
    // gathering may then name other writers.
    writers_ = VssWriters();
    gathered_ = true;
    return NewAsync(u"GatherWriterMetadata", VSS_S_ASYNC_FINISHED, async);
  }
  HRESULT GetWriterMetadataCount(uint32_t* count) {
    if (const HRESULT f = Faulted(u"GetWriterMetadataCount"); FAILED(f)) return f;
    if (!gathered_) return VSS_E_BAD_STATE;
    *count = static_cast<uint32_t>(writers_.size());
    return S_OK;
  }
  HRESULT GetWriterMetadata(uint32_t index, VSS_ID* instance_id, IVssExamineWriterMetadata** m) {
    // The index is checked first because the fault's key contains the writer's name. An index out
    // of range skips the fault and is refused below.
    if (index < writers_.size()) {
      if (const HRESULT f = Faulted(u"GetWriterMetadata", writers_[index].name); FAILED(f))
        return f;
    }
    if (!gathered_ || index >= writers_.size()) return E_INVALIDARG;
    if (instance_id) *instance_id = writers_[index].instance_id;
    *m = new ExamineWriterMetadata(writers_[index]);
    return S_OK;
  }
  HRESULT FreeWriterMetadata() { return S_OK; }
  HRESULT AddComponent(VSS_ID instance_id, VSS_ID writer_id, VSS_COMPONENT_TYPE type,
                       const char16_t* logical_path, const char16_t* name) {
    Note("AddComponent " + ToUtf8(logical_path ? logical_path : u"") + "\\" +
         ToUtf8(name ? name : u""));
    if (const HRESULT f = Faulted(u"AddComponent"); FAILED(f)) return f;
    return gathered_ ? S_OK : VSS_E_BAD_STATE;
  }
  HRESULT PrepareForBackup(IVssAsync** async) {
    Note("PrepareForBackup");
    if (const HRESULT f = Faulted(u"PrepareForBackup"); FAILED(f)) return f;
    if (!initialized_) return VSS_E_BAD_STATE;
    // A failing writer doesn't fail this call: the failure arrives through the async object's
    // QueryStatus.
    return NewAsync(u"PrepareForBackup", WriterFailure(), async);
  }
  HRESULT AbortBackup() { return S_OK; }
  HRESULT GatherWriterStatus(IVssAsync** async) {
    Note("GatherWriterStatus");
    if (const HRESULT f = Faulted(u"GatherWriterStatus"); FAILED(f)) return f;
    if (!gathered_) return VSS_E_BAD_STATE;
    return NewAsync(u"GatherWriterStatus", VSS_S_ASYNC_FINISHED, async);
  }
  HRESULT GetWriterStatusCount(uint32_t* count) {
    if (!gathered_) return VSS_E_BAD_STATE;
    *count = static_cast<uint32_t>(writers_.size());
    return S_OK;
  }
  HRESULT FreeWriterStatus() { return S_OK; }
  HRESULT GetWriterStatus(uint32_t index, VSS_ID* instance_id, VSS_ID* writer_id,
                          std::u16string* name, VSS_WRITER_STATE* state, HRESULT* failure) {
    if (!gathered_ || index >= writers_.size()) return E_INVALIDARG;
    const VssWriterConfig& w = writers_[index];
    if (instance_id) *instance_id = w.instance_id;
    if (writer_id) *writer_id = w.writer_id;
    if (name) *name = w.name;
    if (state) *state = w.state;
    if (failure) *failure = w.failure;
    return S_OK;
  }
  HRESULT SetBackupSucceeded(VSS_ID, VSS_ID, VSS_COMPONENT_TYPE, const char16_t* logical_path,
                             const char16_t* name, bool succeeded) {
    Note("SetBackupSucceeded " + ToUtf8(logical_path ? logical_path : u"") + "\\" +
         ToUtf8(name ? name : u"") + " " + (succeeded ? "1" : "0"));
    if (const HRESULT f = Faulted(u"SetBackupSucceeded"); FAILED(f)) return f;
    return S_OK;
  }
  HRESULT StartSnapshotSet(VSS_ID* set_id) {
    Note("StartSnapshotSet");
    if (const HRESULT f = Faulted(u"StartSnapshotSet"); FAILED(f)) return f;
    if (!initialized_) return VSS_E_BAD_STATE;
    // The flag is never cleared, so an object holds one set in its lifetime; a second set needs a
    // new object.
    if (started_) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    started_ = true;
    set_id_ = NewGuid();
    *set_id = set_id_;
    return S_OK;
  }
  HRESULT AddToSnapshotSet(const char16_t* volume_name, VSS_ID, VSS_ID* snapshot_id) {
    const std::u16string name = volume_name ? volume_name : u"";
    Note("AddToSnapshotSet " + ToUtf8(name));
    if (const HRESULT f = Faulted(u"AddToSnapshotSet", name); FAILED(f)) return f;
    if (!started_ || done_) return VSS_E_BAD_STATE;
    // Accepts only a drive root of exactly three characters, such as "C:\". The bare "C:" and
    // volume GUID paths are refused.
    if (name.size() != 3 || name[1] != u':' || name[2] != u'\\') return E_INVALIDARG;
    // Folding the case makes "c:\" and "C:\" the same volume for the duplicate check below.
    const char16_t letter = ToUpper(name.substr(0, 1))[0];
    std::optional<DriveEntry> drive = FindDrive(letter);
    if (!drive || drive->raw.empty() || drive->type != DriveType::kFixed) {
      return VSS_E_VOLUME_NOT_SUPPORTED;
    }
    for (const Volume& v : volumes_) {
      if (v.letter == letter)
        return static_cast<HRESULT>(0x8004230D);  // VSS_E_OBJECT_ALREADY_EXISTS
    }
    Volume v;
    v.letter = letter;
    v.snapshot_id = NewGuid();
    volumes_.push_back(v);
    *snapshot_id = v.snapshot_id;
    return S_OK;
  }
  HRESULT DoSnapshotSet(IVssAsync** async) {
    Note("DoSnapshotSet");
    if (const HRESULT f = Faulted(u"DoSnapshotSet"); FAILED(f)) return f;
    if (!started_ || volumes_.empty()) return VSS_E_BAD_STATE;
    // A repeated call (its wait failed) hands out the same set's outcome again.
    if (!done_) {
      // Set before the work starts, so a failed set is not attempted again, and AddToSnapshotSet
      // refuses further volumes from now on.
      done_ = true;
      snapshot_result_ = TakeSnapshots();
      // A writer's failure becomes the outcome of a set that was otherwise taken. Its copies still
      // exist and keep their numbers until they are deleted or this object goes.
      if (SUCCEEDED(snapshot_result_) && FAILED(WriterFailure()))
        snapshot_result_ = WriterFailure();
    }
    return NewAsync(u"DoSnapshotSet", snapshot_result_, async);
  }
  HRESULT DeleteSnapshots(VSS_ID source_id, VSS_OBJECT_TYPE type, bool, int32_t* deleted,
                          VSS_ID* nondeleted) {
    Note("DeleteSnapshots");
    if (deleted) *deleted = 0;
    if (nondeleted) *nondeleted = GUID_NULL;
    if (const HRESULT f = Faulted(u"DeleteSnapshots"); FAILED(f)) return f;
    int32_t n = 0;
    for (Volume& v : volumes_) {
      // Type "snapshot set" compares with the set's identifier; any other type is taken as the
      // identifier of a single snapshot.
      const bool match =
          type == VSS_OBJECT_SNAPSHOT_SET ? source_id == set_id_ : source_id == v.snapshot_id;
      if (!match || v.number == 0) continue;
      DeleteShadowCopy(v.number);
      // Clearing the number keeps the destructor from deleting the copy again, and makes a
      // repeated request return VSS_E_OBJECT_NOT_FOUND.
      v.number = 0;
      ++n;
    }
    if (deleted) *deleted = n;
    return n == 0 ? VSS_E_OBJECT_NOT_FOUND : S_OK;
  }
  HRESULT BackupComplete(IVssAsync** async) {
    Note("BackupComplete");
    if (const HRESULT f = Faulted(u"BackupComplete"); FAILED(f)) return f;
    if (!initialized_) return VSS_E_BAD_STATE;
    return NewAsync(u"BackupComplete", VSS_S_ASYNC_FINISHED, async);
  }
  HRESULT GetSnapshotProperties(VSS_ID snapshot_id, VSS_SNAPSHOT_PROP* prop) {
    for (const Volume& v : volumes_) {
      if (!(v.snapshot_id == snapshot_id)) continue;
      const std::u16string root = std::u16string(1, v.letter) + u":\\";
      Note("GetSnapshotProperties " + ToUtf8(root));
      if (const HRESULT f = Faulted(u"GetSnapshotProperties", root); FAILED(f)) return f;
      // Besides "not yet taken" and "deleted", this is where a volume whose copying failed shows
      // up, because the set as a whole may still have succeeded.
      if (v.number == 0) return VSS_E_OBJECT_NOT_FOUND;
      *prop = VSS_SNAPSHOT_PROP{};
      prop->m_SnapshotId = v.snapshot_id;
      prop->m_SnapshotSetId = set_id_;
      prop->m_lSnapshotsCount = static_cast<int32_t>(volumes_.size());
      prop->m_pwszSnapshotDeviceObject =
          std::u16string(kShadowCopyDevicePrefix) + FromUtf8(std::to_string(v.number));
      // The volume's GUID path when its GUID names it alone, else its letter's.
      std::optional<DriveEntry> drive = FindDrive(v.letter);
      // Counts the drives that share this volume's GUID. When D and E are images of the same
      // volume the count is 2, the GUID path would be ambiguous, and the result is "\\.\D:". A
      // count of 1 implies that drive has a value, so using it below is valid.
      size_t same = 0;
      for (const DriveEntry& d : ListDrives()) {
        if (drive && !drive->volume_guid.empty() &&
            EqualsIgnoreCase(d.volume_guid, drive->volume_guid)) {
          ++same;
        }
      }
      prop->m_pwszOriginalVolumeName = same == 1
                                           ? u"\\\\?\\Volume" + drive->volume_guid + u"\\"
                                           : u"\\\\.\\" + std::u16string(1, v.letter) + u":\\";
      prop->m_pwszOriginatingMachine = GetComputerName();
      prop->m_pwszServiceMachine = prop->m_pwszOriginatingMachine;
      prop->m_tsCreationTimestamp = static_cast<int64_t>(created_);
      prop->m_eStatus = 12;  // VSS_SS_CREATED
      return S_OK;
    }
    return VSS_E_OBJECT_NOT_FOUND;
  }

 private:
  struct Volume {
    char16_t letter = 0;
    VSS_ID snapshot_id{};
    uint32_t number = 0;  // 0 until made, and again once deleted
  };

  // The first failure a writer reports, as the operations that involve the
  // writers report it.
  HRESULT WriterFailure() const {
    for (const VssWriterConfig& w : writers_) {
      // Relies on the enum's order, in which the failed states follow the working ones. A failed
      // state whose code isn't itself a failure gets a generic retryable error, so it can't pass
      // as success.
      if (w.state >= VSS_WS_FAILED_AT_IDENTIFY)
        return FAILED(w.failure) ? w.failure : VSS_E_WRITERERROR_RETRYABLE;
    }
    return VSS_S_ASYNC_FINISHED;
  }

  HRESULT TakeSnapshots() {
    // Copies of a run that ended without releasing its set (killed) would
    // live on, their diff areas growing with every write: they go first.
    (void)DeleteShadowCopiesOfEndedOwners();
    created_ = UnixToFileTime(UnixTime());
    const ProcessIdentity owner = GetCurrentProcessIdentity();
    std::vector<ShadowCopyRecord> records;
    std::vector<std::u16string> storage_files;
    std::string arm;
    std::vector<std::string> park_files;
    for (Volume& v : volumes_) {
      std::optional<DriveEntry> drive = FindDrive(v.letter);
      if (!drive) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
      ShadowCopyRecord r;
      r.number = AllocateNumber();
      r.letter = v.letter;
      r.set_id = GuidToString(set_id_);
      r.snapshot_id = GuidToString(v.snapshot_id);
      r.owner = owner;
      // Created before the cut, so the file is already in the volume when it is frozen. For a
      // parked mount it is also the file the flush threads open.
      const std::u16string storage = MarkStorageFile(v.letter, r.number);
      storage_files.push_back(storage);
      if (FilterServes(v.letter)) {
        r.kind = "filter";
        r.source = FilterFolder() + "/mnt/HarddiskVolumeShadowCopy" + std::to_string(r.number);
        const bool park = drive->mount == "filter" && !drive->folder.empty();
        if (park) {
          if (std::optional<std::string> p = ToLinuxPath(storage)) park_files.push_back(*p);
        }
        // One line per volume for the filter: letter, number, park flag and diff file. Drive C
        // with number 5 on a parked mount gives "C 5 1 " followed by the path ending in
        // "/snapshots/5.diff".
        arm += ToUtf8(std::u16string(1, v.letter)) + " " + std::to_string(r.number) + " " +
               (park ? "1 " : "0 ") + internal::DiffPath(r.number) + "\n";
      } else {
        r.kind = "copy";
        r.source = CopiesFolder() + "/" + std::to_string(r.number) + ".img";
      }
      records.push_back(r);
    }
    // Volumes served by the filter are armed and cut together, so they share one point in time. A
    // set made up of plain copies skips this block.
    if (!arm.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(FilterFolder() + "/snapshots", ec);
      std::vector<uint8_t> out;
      const std::vector<uint8_t> in(arm.begin(), arm.end());
      if (FilterControl(0, internal::kFilterSnapshotArm, in, &out) != ERROR_SUCCESS) {
        for (const std::u16string& path : storage_files) DeleteFile(path);
        return VSS_E_UNEXPECTED_PROVIDER_ERROR;
      }
      // Each mount comes to rest in a flush of its device, between two of
      // its own requests, and stays there until the set is cut.
      std::vector<std::thread> flushes;
      for (const std::string& path : park_files) {
        flushes.emplace_back([path] {
          // The storage file is just a way into its mount: syncfs writes back the whole file
          // system that holds the descriptor.
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return;
          ::syncfs(fd);
          ::fsync(fd);
          ::close(fd);
        });
      }
      std::vector<uint8_t> answer(4096);
      const uint32_t cut = FilterControl(0, internal::kFilterSnapshotCut, {}, &answer);
      // The joins must follow the cut, because a parked flush returns only once the set is cut;
      // joining earlier would hang. They must also precede the check below, since destroying a
      // thread that is still joinable terminates the process.
      for (std::thread& t : flushes) t.join();
      if (cut != ERROR_SUCCESS) {
        for (const std::u16string& path : storage_files) DeleteFile(path);
        return VSS_E_UNEXPECTED_PROVIDER_ERROR;
      }
      Note("Cut " + std::string(answer.begin(), answer.end()));
    }
    // records, storage_files and volumes_ run in parallel: the first loop added one entry to each
    // list per volume, in order, so index i means the same volume in all three.
    for (size_t i = 0; i < records.size(); ++i) {
      ShadowCopyRecord& r = records[i];
      if (r.kind == "copy") {
        std::optional<DriveEntry> drive = FindDrive(r.letter);
        std::string why;
        if (!CopyVolume(*drive, r.source, &why)) {  // this volume gets no snapshot
          Note("CopyVolume failed: " + why);
          DeleteFile(storage_files[i]);
          continue;
        }
      }
      if (!StoreRecord(r)) {
        DeleteFile(storage_files[i]);
        continue;
      }
      // Set last, once the record is on disk. A volume skipped above keeps 0 while the others
      // carry on, and the set still reports success.
      volumes_[i].number = r.number;
    }
    return VSS_S_ASYNC_FINISHED;
  }

  // These four flags are the object's state machine. They go from false to true and never back.
  bool initialized_ = false;
  bool gathered_ = false;
  bool started_ = false;
  bool done_ = false;
  HRESULT snapshot_result_ = VSS_S_ASYNC_FINISHED;
  VSS_BACKUP_TYPE backup_type_ = VSS_BT_UNDEFINED;
  uint64_t created_ = 0;
  VSS_ID set_id_{};
  std::vector<VssWriterConfig> writers_;
  std::vector<Volume> volumes_;
};

// The two layouts over the one core.
template <typename Interface>
class BackupComponents : public Interface {
 public:
  // These methods hold no logic. The interface fixes the layout callers see, so a change in
  // behaviour belongs in the core, where both layouts pick it up.
  HRESULT GetWriterComponentsCount(uint32_t* c) override {
    return core_.GetWriterComponentsCount(c);
  }
  HRESULT InitializeForBackup(const char16_t* x) override { return core_.InitializeForBackup(x); }
  HRESULT SetBackupState(bool a, bool b, VSS_BACKUP_TYPE t, bool p) override {
    return core_.SetBackupState(a, b, t, p);
  }
  HRESULT GatherWriterMetadata(IVssAsync** a) override { return core_.GatherWriterMetadata(a); }
  HRESULT GetWriterMetadataCount(uint32_t* c) override { return core_.GetWriterMetadataCount(c); }
  HRESULT GetWriterMetadata(uint32_t i, VSS_ID* id, IVssExamineWriterMetadata** m) override {
    return core_.GetWriterMetadata(i, id, m);
  }
  HRESULT FreeWriterMetadata() override { return core_.FreeWriterMetadata(); }
  HRESULT AddComponent(VSS_ID i, VSS_ID w, VSS_COMPONENT_TYPE t, const char16_t* l,
                       const char16_t* n) override {
    return core_.AddComponent(i, w, t, l, n);
  }
  HRESULT PrepareForBackup(IVssAsync** a) override { return core_.PrepareForBackup(a); }
  HRESULT AbortBackup() override { return core_.AbortBackup(); }
  HRESULT GatherWriterStatus(IVssAsync** a) override { return core_.GatherWriterStatus(a); }
  HRESULT GetWriterStatusCount(uint32_t* c) override { return core_.GetWriterStatusCount(c); }
  HRESULT FreeWriterStatus() override { return core_.FreeWriterStatus(); }
  HRESULT GetWriterStatus(uint32_t i, VSS_ID* id, VSS_ID* w, std::u16string* n, VSS_WRITER_STATE* s,
                          HRESULT* f) override {
    return core_.GetWriterStatus(i, id, w, n, s, f);
  }
  HRESULT SetBackupSucceeded(VSS_ID i, VSS_ID w, VSS_COMPONENT_TYPE t, const char16_t* l,
                             const char16_t* n, bool s) override {
    return core_.SetBackupSucceeded(i, w, t, l, n, s);
  }
  HRESULT StartSnapshotSet(VSS_ID* id) override { return core_.StartSnapshotSet(id); }
  HRESULT AddToSnapshotSet(const char16_t* v, VSS_ID p, VSS_ID* id) override {
    return core_.AddToSnapshotSet(v, p, id);
  }
  HRESULT DoSnapshotSet(IVssAsync** a) override { return core_.DoSnapshotSet(a); }
  HRESULT DeleteSnapshots(VSS_ID s, VSS_OBJECT_TYPE t, bool f, int32_t* d, VSS_ID* n) override {
    return core_.DeleteSnapshots(s, t, f, d, n);
  }
  HRESULT BackupComplete(IVssAsync** a) override { return core_.BackupComplete(a); }
  HRESULT GetSnapshotProperties(VSS_ID id, VSS_SNAPSHOT_PROP* p) override {
    return core_.GetSnapshotProperties(id, p);
  }

 private:
  BackupComponentsCore core_;
};

// The output is cleared before anything can fail, so a caller never sees a stale pointer. Both
// forms share one fault name, but the journal tells them apart.
template <typename Interface>
HRESULT Create(bool xp_form, Interface** components) {
  if (components == nullptr) return E_INVALIDARG;
  *components = nullptr;
  Note(xp_form ? "CreateVssBackupComponentsXP" : "CreateVssBackupComponents");
  if (const HRESULT f = Faulted(u"CreateVssBackupComponents"); FAILED(f)) return f;
  // The requested form must match the reported system: on 5.1 just the XP form works, elsewhere
  // just the other one.
  if (VssUsesXpLayout() != xp_form) return E_NOINTERFACE;
  *components = new BackupComponents<Interface>();
  return S_OK;
}

Guid GuidFromText(std::string_view seed) {
  // Stable identities for the configured writers: a hash of the name.
  Guid g;
  // Two differently seeded hashes fill the two halves of the identifier, lowest byte first.
  // Unsigned overflow wraps by definition, so the result is the same in each run; changing a
  // constant would change the identity of each writer.
  uint64_t h1 = 1469598103934665603ULL, h2 = 1099511628211ULL;
  for (char c : seed) {
    h1 = (h1 ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
    h2 = (h2 ^ static_cast<uint8_t>(c)) * 1469598103934665603ULL + 7;
  }
  for (int i = 0; i < 8; ++i) {
    g.bytes[i] = static_cast<uint8_t>(h1 >> (8 * i));
    g.bytes[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
  }
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace internal {

std::string DiffPath(uint32_t number) {
  return FilterFolder() + "/snapshots/" + std::to_string(number) + ".diff";
}

std::vector<std::string> VssJournal() {
  std::lock_guard<std::mutex> guard(TheJournal().lock);
  return TheJournal().lines;
}

void ClearVssJournal() {
  std::lock_guard<std::mutex> guard(TheJournal().lock);
  TheJournal().lines.clear();
}

// Writes the number that the next allocation hands out. A 0 written here reads back as 1.
void SetNextShadowCopyNumber(uint32_t number) {
  StoreLock lock;
  WriteText(VssFolder() + "/next", std::to_string(number) + "\n");
}

}  // namespace internal

HRESULT CoInitialize(void*) {
  if (const HRESULT f = Faulted(u"CoInitialize"); FAILED(f)) return f;
  // S_OK for the thread's first call and S_FALSE for a nested one. Both are successes and raise
  // the depth, so each needs its own CoUninitialize; an injected fault leaves the depth alone.
  return com_depth++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitializeSecurity(void*, int32_t, void*, uint32_t, uint32_t, void*, uint32_t, void*) {
  if (const HRESULT f = Faulted(u"CoInitializeSecurity"); FAILED(f)) return f;
  if (com_depth == 0) return CO_E_NOTINITIALIZED;
  bool expected = false;
  // The atomic exchange lets exactly one caller win, even when threads race; later callers get
  // RPC_E_TOO_LATE. CoUninitialize doesn't undo this.
  return security_done.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

void CoUninitialize() {
  if (com_depth > 0) --com_depth;
}

// Resets the depth of the calling thread only; other threads keep theirs.
void ResetComForTest() {
  security_done = false;
  com_depth = 0;
}

bool VssUsesXpLayout() {
  const OsVersion v = GetVersionEx();
  return v.major == 5 && v.minor == 1;
}

HRESULT CreateVssBackupComponents(IVssBackupComponents** components) {
  return Create<IVssBackupComponents>(false, components);
}

HRESULT CreateVssBackupComponentsXP(IVssBackupComponentsXP** components) {
  return Create<IVssBackupComponentsXP>(true, components);
}

std::vector<VssWriterConfig> VssWriters() {
  std::vector<VssWriterConfig> writers;
  const std::string path = VssFolder() + "/writers";
  struct stat st {};
  // The default writers appear only while the file doesn't exist. An existing but empty file is a
  // valid configuration with no writers.
  if (::stat(path.c_str(), &st) != 0) {
    VssWriterConfig system;
    system.name = u"System Writer";
    system.components = {u"System Files"};
    VssWriterConfig registry;
    registry.name = u"Registry Writer";
    registry.usage = VSS_UT_BOOTABLESYSTEMSTATE;
    registry.components = {u"Registry"};
    writers = {system, registry};
  } else {
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::vector<std::string> f;
      size_t start = 0;
      // Cuts off the text before each bar, and the line after the loop adds the rest. A line looks
      // like "System Writer|1|1|1|00000000|System Files;Other": name, usage, source, state,
      // failure in hex, components.
      for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
        f.push_back(line.substr(start, bar - start));
      }
      f.push_back(line.substr(start));
      if (f.size() < 6) continue;
      VssWriterConfig w;
      w.name = FromUtf8(f[0]);
      w.usage = static_cast<VSS_USAGE_TYPE>(std::atoi(f[1].c_str()));
      w.source = static_cast<VSS_SOURCE_TYPE>(std::atoi(f[2].c_str()));
      w.state = static_cast<VSS_WRITER_STATE>(std::atoi(f[3].c_str()));
      // Parsed as unsigned, because failure codes such as 80042301 don't fit a signed 32-bit
      // value; the cast restores the sign that FAILED tests.
      w.failure = static_cast<HRESULT>(std::strtoul(f[4].c_str(), nullptr, 16));
      size_t s = 0;
      const std::string& list = f[5];
      // For "a;b" the first pass takes "a" and moves s to 2; the second finds no semicolon, takes
      // "b" and stops. Empty pieces, as in "a;;b", are dropped.
      while (s <= list.size() && !list.empty()) {
        const size_t semi = list.find(';', s);
        const std::string c =
            list.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
        if (!c.empty()) w.components.push_back(FromUtf8(c));
        if (semi == std::string::npos) break;
        s = semi + 1;
      }
      writers.push_back(w);
    }
  }
  // Identifiers are derived from the name, not stored, so they stay the same across runs. The two
  // prefixes keep a writer's class and instance identifiers apart. Writers with equal names get
  // equal identifiers.
  for (VssWriterConfig& w : writers) {
    w.writer_id = GuidFromText("class:" + ToUtf8(w.name));
    w.instance_id = GuidFromText("instance:" + ToUtf8(w.name));
  }
  return writers;
}

// Writes the format VssWriters reads. Nothing is escaped, so names must not contain '|' or a line
// break, nor components a ';' as well. The identifiers in the argument are not saved.
bool SetVssWriters(const std::vector<VssWriterConfig>& writers) {
  std::string text;
  for (const VssWriterConfig& w : writers) {
    char failure[16];
    std::snprintf(failure, sizeof failure, "%08X", static_cast<uint32_t>(w.failure));
    text += ToUtf8(w.name) + "|" + std::to_string(w.usage) + "|" + std::to_string(w.source) + "|" +
            std::to_string(w.state) + "|" + failure + "|";
    for (size_t i = 0; i < w.components.size(); ++i) {
      text += (i ? ";" : "") + ToUtf8(w.components[i]);
    }
    text += "\n";
  }
  // Needed here because this path takes no StoreLock, which would otherwise create the folder.
  MakeFolders();
  return WriteText(VssFolder() + "/writers", text);
}

// Returns 0 for anything that is not a shadow copy path, and leaves rest untouched then. The
// prefix followed by "12\dir\f" gives 12 and a rest of "\dir\f", separator included; with nothing
// after the number, rest is empty.
uint32_t ShadowCopyNumberOf(std::u16string_view device_path, std::u16string* rest) {
  if (device_path.size() <= kShadowCopyDevicePrefix.size()) return 0;
  std::u16string head(device_path.substr(0, kShadowCopyDevicePrefix.size()));
  // Forward slashes are accepted in the prefix, but just in this copy of it, so rest keeps the
  // caller's spelling.
  for (char16_t& c : head) {
    if (c == u'/') c = u'\\';
  }
  if (!EqualsIgnoreCase(head, kShadowCopyDevicePrefix)) return 0;
  size_t i = kShadowCopyDevicePrefix.size();
  uint64_t n = 0;
  while (i < device_path.size() && device_path[i] >= u'0' && device_path[i] <= u'9') {
    n = n * 10 + (device_path[i] - u'0');
    // Checked after each digit, so the 64-bit value can't overflow however long the digit string
    // is.
    if (n > 0xFFFFFFFFu) return 0;
    ++i;
  }
  if (i == kShadowCopyDevicePrefix.size() || n == 0) return 0;
  // The number must end the path or be followed by a separator, so "12x" is not taken for copy 12.
  if (i < device_path.size() && device_path[i] != u'\\' && device_path[i] != u'/') return 0;
  if (rest != nullptr) *rest = std::u16string(device_path.substr(i));
  return static_cast<uint32_t>(n);
}

std::optional<ShadowCopyRecord> FindShadowCopy(uint32_t number) {
  if (number == 0) return std::nullopt;
  // Read without the lock: records are replaced by rename, so the text is never half written.
  const std::string text = ReadText(RecordPath(number));
  if (text.empty()) return std::nullopt;
  return ParseRecord(number, text);
}

std::vector<ShadowCopyRecord> ListShadowCopies() {
  std::vector<ShadowCopyRecord> list;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(CopiesFolder(), ec)) {
    const std::string name = e.path().filename().string();
    // The folder also holds images ("5.img") and temporary files ("5.tmp"); records are the names
    // made of digits alone.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto r = FindShadowCopy(static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10)))) {
      list.push_back(*r);
    }
  }
  // Directory order is unspecified, and sorting names as text would put 10 before 9.
  std::sort(list.begin(), list.end(), [](const ShadowCopyRecord& a, const ShadowCopyRecord& b) {
    return a.number < b.number;
  });
  return list;
}

// Works from the record alone, so any process can delete a copy that another one made. Returns
// false when there is no readable record.
bool DeleteShadowCopy(uint32_t number) {
  std::optional<ShadowCopyRecord> r = FindShadowCopy(number);
  if (!r) return false;
  // The copy's file system kept open by the file calls closes with it.
  internal::ForgetNtfsVolumes(r->source);
  if (r->kind == "filter") {
    const std::string n = std::to_string(number) + "\n";
    std::vector<uint8_t> out;
    (void)FilterControl(0, internal::kFilterSnapshotDelete,
                        std::vector<uint8_t>(n.begin(), n.end()), &out);
  } else {
    ::unlink(r->source.c_str());
  }
  // The storage file in the live volume goes with the copy.
  DeleteFile(std::u16string(1, r->letter) + u":\\System Volume Information\\" +
             FromUtf8(std::to_string(number)) + ProviderGuidText());
  // The record goes last: if the process dies earlier, the copy can still be found and a later
  // call can finish the job. The lock is taken just for this step, after the slower work.
  StoreLock lock;
  ::unlink(RecordPath(number).c_str());
  return true;
}

uint32_t DeleteShadowCopiesOfEndedOwners() {
  uint32_t deleted = 0;
  for (const ShadowCopyRecord& r : ListShadowCopies()) {
    // A record without an owner (pid 0) is kept, as nothing tells whether it is still in use.
    // Copies of running processes are kept too, including those of other backup objects in this
    // process.
    if (r.owner.pid == 0 || IsProcessRunning(r.owner)) continue;
    if (DeleteShadowCopy(r.number)) ++deleted;
  }
  return deleted;
}

// Looks without allocating, so the number may already be taken by another process when the caller
// uses it.
uint32_t NextShadowCopyNumber() {
  StoreLock lock;
  return ReadNextNumberLocked();
}

}  // namespace platform
