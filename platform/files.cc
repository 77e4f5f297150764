/*
 * Carries out Windows file calls on Linux files. Paths are translated first, sharing modes become
 * byte locks far beyond the data, Windows attributes live in an extended attribute, and errno
 * becomes the thread's last error. CreateFile builds a File::State with the descriptors, the
 * rights asked for and a file pointer of its own; reads and writes work from that pointer, and
 * destroying the state does the deferred work and drops the locks. Calls that delete, rename or
 * remove a name look at the same locks, because Linux itself would let them through. A search
 * takes its whole result when it starts and then hands it out entry by entry.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file_state.h"
#include "platform/ntfs_metadata.h"
#include "platform/paths.h"
#include "platform/paths_internal.h"
#include "platform/text.h"
#include "platform/vss.h"

namespace platform {
namespace {

// Share locks live on single bytes this far into the file, beyond any end a
// file reaches, so they never meet a lock on data.
constexpr off_t kLockBase = 0x7FFF'FFFF'0000'0000;
// Byte 0 is the gate, bytes 1 to 3 are rights in use, 4 to 6 are rights denied, 7 is the hold.
// kLockSpan marks the end of the sharing bytes and shares its value with kHold. Processes that
// open the same file must agree on these offsets.
enum LockByte : off_t {
  kGate = 0,
  kHaveRead = 1,  // + right: kHaveRead, kHaveWrite, kHaveDelete
  kDenyRead = 4,  // + right: kDenyRead, kDenyWrite, kDenyDelete
  kLockSpan = 7,
  kHold = 7,  // HoldFile: held by a live process, outside sharing
};
// The order read, write, delete is also the index order of |want| and |deny| in AcquireShareLocks
// and the offset added to kHaveRead and kDenyRead.
constexpr int kRights = 3;  // read, write, delete
constexpr off_t kDenyDelete = kDenyRead + 2;

// FILE_EXECUTE counts as reading for sharing, as on Windows.
constexpr uint32_t kFileExecute = 0x0020;
// Wider than kReadDataRights below: an opener with execute rights takes part in sharing as a
// reader, yet ReadFile refuses it.
constexpr uint32_t kShareReadRights =
    GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | kFileExecute;
constexpr uint32_t kShareWriteRights =
    GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr uint32_t kShareDeleteRights = DELETE | GENERIC_ALL;

constexpr uint32_t kReadDataRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
// Append is left out on purpose of this set: AppendOnly relies on it to tell a handle that may
// only append from one that may write anywhere.
constexpr uint32_t kWriteDataRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;

// Attribute bits a file keeps; FILE_ATTRIBUTE_NORMAL means "none of them".
constexpr uint32_t kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_COMPRESSED;
// Being able to read this attribute is also how the code below recognises a file on an ntfs-3g
// mount.
constexpr const char* kNtfsAttributeName = "system.ntfs_attrib_be";  // ntfs-3g, big-endian
constexpr const char* kOwnAttributeName = "user.qvn.attrib";         // little-endian

// What the layer creates is its account's alone (images hold whole volumes):
// under impersonation that account is the one taken on. On an ntfs-3g mount
// the modes are the mount's (doc/volumes.md).
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;

std::atomic<bool> rename_noreplace_refused{false};

bool CanReadData(uint32_t access) { return (access & kReadDataRights) != 0; }
bool CanWriteData(uint32_t access) { return (access & (kWriteDataRights | FILE_APPEND_DATA)) != 0; }
// FILE_APPEND_DATA alone gives true; together with GENERIC_WRITE it gives false, and the handle
// writes at its own position.
bool AppendOnly(uint32_t access) {
  return (access & FILE_APPEND_DATA) != 0 && (access & kWriteDataRights) == 0;
}

// fcntl on |count| reserved bytes from |byte|, retried on EINTR.
bool LockByte(int fd, off_t byte, short type, bool wait, off_t count = 1) {
  // Zeroed because open-file-description locks require l_pid to be 0. Such locks belong to the
  // description, not the process: two handles in one process conflict like two processes, and
  // closing an unrelated descriptor of the file does not drop them.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = count;
  int r;
  do {
    r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// True when an open description other than |fd|'s holds a lock on |byte|.
bool OtherHolds(int fd, off_t byte) {
  struct flock fl {};
  // Asks about a write lock because that conflicts with the read locks openers hold; asking about
  // a read lock would not see them. F_OFD_GETLK places nothing.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // no locks on this file system
  return fl.l_type != F_UNLCK;
}

// A second description of the file |fd| has open, or -1.
int OpenSame(int fd, const std::string& path, int mode) {
  // O_NONBLOCK keeps the open from waiting for a peer if the name now belongs to a FIFO.
  const int other = ::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (other < 0) return -1;
  struct stat a {
  }, b{};
  // The path may have been renamed or replaced since |fd| was opened. Locks on another file would
  // say nothing about this one, so device and inode must match.
  if (::fstat(fd, &a) != 0 || ::fstat(other, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    ::close(other);
    return -1;
  }
  return other;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string ParentOf(const std::string& linux_path) {
  const size_t cut = linux_path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  if (cut == 0) return "/";
  return linux_path.substr(0, cut);
}

// The result points into |linux_path| and must not outlive it.
std::string_view BaseName(const std::string& linux_path) {
  const size_t cut = linux_path.find_last_of('/');
  return cut == std::string::npos ? std::string_view(linux_path)
                                  : std::string_view(linux_path).substr(cut + 1);
}

// The error for a name that does not exist: the file is missing, or already
// the folder it should be in.
bool FailNotFound(const std::string& linux_path) {
  struct stat st {};
  const std::string parent = ParentOf(linux_path);
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_FILE_NOT_FOUND);
  return Fail(ERROR_PATH_NOT_FOUND);
}

// A stat failure as Windows reports it.
bool FailStat(const std::string& linux_path, int error) {
  if (error == ENOENT) return FailNotFound(linux_path);
  if (error == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
  return FailErrno(error);
}

// The last component of a Windows path, as written.
std::u16string_view LastComponent(std::u16string_view path) {
  while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  const size_t cut = path.find_last_of(u"\\/");
  if (cut != std::u16string_view::npos) return path.substr(cut + 1);
  // "C:name" has no separator, so the drive prefix is cut here and "name" is left.
  if (path.size() >= 2 && path[1] == u':') return path.substr(2);
  return path;
}

std::u16string FullPath(std::u16string_view path) { return GetFullPathName(path); }

// Unbuffered handles need the file position, the length and the memory address all on sector
// boundaries. A length of 0 passes its part of the test.
bool Aligned(int64_t position, size_t length, const void* buffer) {
  return position % kSectorSize == 0 && length % kSectorSize == 0 &&
         reinterpret_cast<uintptr_t>(buffer) % kSectorSize == 0;
}

// Drops O_DIRECT after the file system refused an aligned transfer with it.
bool DropDirect(File::State& s) {
  // True tells the caller to repeat the transfer. As |direct| is cleared on success, a second
  // EINVAL gets false here and is reported as a real error, so the retry cannot go round forever.
  if (!s.direct) return false;
  const int fl = ::fcntl(s.fd, F_GETFL);
  if (fl < 0 || ::fcntl(s.fd, F_SETFL, fl & ~O_DIRECT) != 0) return false;
  s.direct = false;
  return true;
}

// The shortest regular file ntfs-3g lets keep the system attribute.
constexpr off_t kShortestSystemFile = 2;

bool HasNtfsAttributes(const std::string& path) {
  uint8_t bytes[4];
  return ::getxattr(path.c_str(), kNtfsAttributeName, bytes, sizeof(bytes)) == 4;
}

// ntfs-3g's attribute wins over the layer's own. The mask hides bits NTFS keeps for itself, and a
// file with neither attribute has no bits.
uint32_t StoredAttributeBits(const std::string& path) {
  uint8_t bytes[4];
  if (::getxattr(path.c_str(), kNtfsAttributeName, bytes, sizeof(bytes)) == 4) {
    return LoadBigEndian32(bytes) & kKeptAttributes;
  }
  if (::getxattr(path.c_str(), kOwnAttributeName, bytes, sizeof(bytes)) == 4) {
    return LoadLittleEndian32(bytes) & kKeptAttributes;
  }
  return 0;
}

struct ProcessUse {
  bool current_directory = false;  // some process works in the folder or below it
  bool open_file = false;          // some descriptor names something below it
};

bool ReadLink(const std::string& path, std::string* target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
  if (n <= 0) return false;
  // readlink does not terminate its result, so the length comes from |n|.
  target->assign(buffer, static_cast<size_t>(n));
  return true;
}

// A plain prefix is not enough: "/a/bc" starts with "/a/b" but is not below it, hence the test for
// '/' right after the prefix. |or_equal| decides about the folder itself.
bool Below(const std::string& path, const std::string& folder, bool or_equal) {
  if (path == folder) return or_equal;
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Scans /proc for processes whose working directory is |folder| or below it,
// and descriptors naming anything below it (files deleted while open
// included: on Windows such a file still holds its folder).
ProcessUse ScanProcesses(const std::string& folder) {
  ProcessUse use;
  DIR* proc = ::opendir("/proc");
  // Without /proc nothing can be found and the folder counts as unused. Processes whose links
  // cannot be read are likewise passed over.
  if (proc == nullptr) return use;
  while (dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    // Entries of /proc whose names are all digits are the processes.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string base = "/proc/" + std::string(name);
    std::string target;
    if (ReadLink(base + "/cwd", &target) && Below(target, folder, true)) {
      use.current_directory = true;
    }
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] == '.') continue;
      if (!ReadLink(base + "/fd/" + fd_entry->d_name, &target)) continue;
      constexpr std::string_view kDeleted = " (deleted)";
      if (target.size() > kDeleted.size() &&
          target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        target.resize(target.size() - kDeleted.size());
      }
      // A descriptor on the folder itself does not count here; RemoveDirectory asks DeleteDenied
      // about those handles.
      if (Below(target, folder, false)) use.open_file = true;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return use;
}

bool FolderIsEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return true;  // rmdir will tell
  bool empty = true;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Copies the bytes of |from| to |to| (both positioned at 0).
bool CopyBytes(int from, int to) {
  // Explicit offsets leave both descriptors' file pointers alone and carry over: if
  // copy_file_range gives up partway, the loop below goes on from the same byte.
  off_t in_offset = 0, out_offset = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &in_offset, to, &out_offset, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that the kernel or the file systems cannot copy this way, which the plain
    // loop can make up for. Any other error is a failed copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return FailErrno();
    }
    break;
  }
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in_offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno();
    if (n == 0) return true;
    ssize_t done = 0;
    // pwrite may take less than it was given. If 300 of 1000 bytes go out, the next turn writes
    // 700 from |done| = 300.
    while (done < n) {
      const ssize_t w =
          ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), out_offset + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return FailErrno();
      done += w;
    }
    in_offset += n;
    out_offset += n;
  }
}

FindData FindEntry(const std::string& linux_path, std::u16string name) {
  FindData data;
  data.name = std::move(name);
  struct statx stx {};
  // Follows links. An entry that cannot be examined, such as a link to nothing, is still listed,
  // with the normal attribute and the size and times FindData starts with.
  if (::statx(AT_FDCWD, linux_path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    data.attributes = FILE_ATTRIBUTE_NORMAL;
    return data;
  }
  const bool is_directory = S_ISDIR(stx.stx_mode);
  data.attributes = internal::AttributesOf(linux_path, is_directory);
  data.size = is_directory ? 0 : stx.stx_size;
  // Not every file system records a birth time; the last write time then stands in for it.
  const auto& born = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_mtime;
  data.creation_time = UnixToFileTime(born.tv_sec, born.tv_nsec);
  data.last_access_time = UnixToFileTime(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
  data.last_write_time = UnixToFileTime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer-internal mechanisms.

namespace internal {

// An opener read-locks one byte for each right it uses and one for each right it denies, then
// looks for other openers on the opposite bytes. A reader that shares only reading holds bytes 1,
// 5 and 6; a later writer finds byte 5 taken and gets a sharing violation. Read locks do not
// exclude each other, so any number of compatible openers can hold the same byte.
bool AcquireShareLocks(int fd, const std::string& linux_path, uint32_t access, uint32_t share_mode,
                       int* lock_fd) {
  *lock_fd = -1;
  const bool want[kRights] = {(access & kShareReadRights) != 0, (access & kShareWriteRights) != 0,
                              (access & kShareDeleteRights) != 0};
  // An open for attributes only takes no part in sharing, as on Windows.
  if (!want[0] && !want[1] && !want[2]) return true;
  // A share mode of 0 denies all three rights.
  const bool deny[kRights] = {(share_mode & FILE_SHARE_READ) == 0,
                              (share_mode & FILE_SHARE_WRITE) == 0,
                              (share_mode & FILE_SHARE_DELETE) == 0};
  // The mode the descriptor really has: CreateFile opens read-write for a handle that asked just
  // to write, and falls back to write-only when reading is refused.
  const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;

  // Read locks need a readable description: a write-only open keeps its locks
  // on a second one (none when the file cannot be read: it then only checks).
  int holder = fd;
  if (mode == O_WRONLY) {
    holder = OpenSame(fd, linux_path, O_RDONLY);
    *lock_fd = holder;
  }
  // The gate (a write lock) needs a writable description; a folder, a file
  // that cannot be written or a device (whose close after writing makes udev
  // probe it again) goes without, which the order below keeps safe.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A descriptor that can write serves as its own gate. An extra one exists only for the gate and
  // is closed again below.
  int gate = mode != O_RDONLY ? fd : regular ? OpenSame(fd, linux_path, O_WRONLY) : -1;
  // Waits for its turn. Without the gate, two openers arriving together could each see the other's
  // fresh locks and both fail, where one of them should succeed.
  const bool gated = gate >= 0 && LockByte(gate, kGate, F_WRLCK, /*wait=*/true);

  // Set first, then look: of two conflicting openers at least the later
  // one sees the other, with or without the gate.
  if (holder >= 0) {
    // Results are not checked: where the file system has no locks, the open goes ahead without
    // sharing control.
    for (int r = 0; r < kRights; ++r) {
      if (want[r]) LockByte(holder, kHaveRead + r, F_RDLCK, false);
      if (deny[r]) LockByte(holder, kDenyRead + r, F_RDLCK, false);
    }
  }
  // Must be the description that holds the locks. An exclusive writer holds both "have write" and
  // "deny write"; seen through another description, its own locks would look like a conflict.
  const int probe = holder >= 0 ? holder : fd;
  bool conflict = false;
  for (int r = 0; r < kRights && !conflict; ++r) {
    conflict = (want[r] && OtherHolds(probe, kDenyRead + r)) ||
               (deny[r] && OtherHolds(probe, kHaveRead + r));
  }
  // Releases bytes 1 to 6 in one call. The gate at 0 has its own release below.
  if (conflict && holder >= 0) LockByte(holder, kHaveRead, F_UNLCK, false, kLockSpan - kHaveRead);
  if (gated) LockByte(gate, kGate, F_UNLCK, false);
  if (gate >= 0 && gate != fd) ::close(gate);
  if (conflict) {
    if (*lock_fd >= 0) ::close(*lock_fd);
    *lock_fd = -1;
    return Fail(ERROR_SHARING_VIOLATION);
  }
  return true;
}

bool DeleteDenied(const std::string& linux_path) {
  const int fd =
      ::open(linux_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // The description is new and holds no locks, so handles of this very process are seen as well. A
  // file that cannot be opened was reported as not denied above.
  const bool denied = OtherHolds(fd, kDenyDelete);
  ::close(fd);
  return denied;
}

uint32_t AttributesOf(const std::string& linux_path, bool is_directory) {
  uint32_t bits = StoredAttributeBits(linux_path);
  if (is_directory) bits |= FILE_ATTRIBUTE_DIRECTORY;
  // FILE_ATTRIBUTE_NORMAL stands for "nothing set" and is not combined with other bits; a plain
  // folder reports just the directory bit.
  return bits == 0 ? FILE_ATTRIBUTE_NORMAL : bits;
}

bool StoreAttributes(const std::string& linux_path, uint32_t attributes) {
  const uint32_t bits = attributes & kKeptAttributes;
  uint8_t bytes[4];
  // Setting read-only on a file that is hidden and sparse leaves it read-only and sparse: the kept
  // bits are replaced as a group, the rest is carried over.
  if (::getxattr(linux_path.c_str(), kNtfsAttributeName, bytes, sizeof(bytes)) == 4) {
    // ntfs-3g: keep the bits NTFS owns (directory, sparse, ...), replace ours.
    StoreBigEndian32(bytes, (LoadBigEndian32(bytes) & ~kKeptAttributes) | bits);
    if (::setxattr(linux_path.c_str(), kNtfsAttributeName, bytes, sizeof(bytes), 0) != 0) {
      return FailErrno();
    }
    return true;
  }
  // No bits are stored as no attribute at all, the state StoredAttributeBits reads as 0. An
  // attribute that was not there, or a file system without them, is therefore success.
  if (bits == 0) {
    if (::removexattr(linux_path.c_str(), kOwnAttributeName) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
      return FailErrno();
    }
    return true;
  }
  StoreLittleEndian32(bytes, bits);
  if (::setxattr(linux_path.c_str(), kOwnAttributeName, bytes, sizeof(bytes), 0) != 0) {
    return FailErrno();
  }
  return true;
}

void SetRenameNoReplaceRefusedForTest(bool refused) { rename_noreplace_refused = refused; }

}  // namespace internal

// ---------------------------------------------------------------------------
// File

File::State::~State() {
  read_ahead.reset();  // a read in flight uses |fd|
  // Runs before the descriptor closes, and in a failed CreateFile too, since that also ends by
  // destroying the state.
  if (fd >= 0 && deferred_attributes.has_value()) {
    // Through the descriptor: the file may have been renamed meanwhile.
    struct stat st {};
    uint8_t bytes[4];
    // A file that is still shorter than two bytes at this point does not get the deferred bits.
    if (::fstat(fd, &st) == 0 && st.st_size >= kShortestSystemFile &&
        ::fgetxattr(fd, kNtfsAttributeName, bytes, sizeof(bytes)) == 4) {
      StoreBigEndian32(bytes, (LoadBigEndian32(bytes) & ~kKeptAttributes) |
                                  (*deferred_attributes & kKeptAttributes));
      ::fsetxattr(fd, kNtfsAttributeName, bytes, sizeof(bytes), 0);
    }
  }
  // CreateFile adds the flag to |flags| once everything else has worked, so an open that fails on
  // the way does not delete the file it was refused.
  if (fd >= 0 && (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 && !linux_path.empty()) {
    // Only the file this handle has open, should the name have moved on.
    struct stat mine {
    }, named{};
    if (::fstat(fd, &mine) == 0 && ::lstat(linux_path.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      if (directory) {
        ::rmdir(linux_path.c_str());
      } else {
        ::unlink(linux_path.c_str());
      }
    }
  }
  // Closing the last descriptor of a description drops its locks. The name was removed above while
  // the denials still stood.
  if (lock_fd >= 0) ::close(lock_fd);
  if (fd >= 0) ::close(fd);
}

File::File() = default;
File::~File() = default;
File::File(std::unique_ptr<State> state) : state_(std::move(state)) {}
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

// Destroying the state does the work, and what goes wrong there is not reported. A second Close
// finds no state and fails.
bool File::Close() {
  if (!state_) return Fail(ERROR_INVALID_HANDLE);
  state_.reset();
  return true;
}

// The descriptor stays owned by |file|; the caller must not close it or use it after the handle is
// gone.
int FileDescriptor(const File& file) { return file.state() ? file.state()->fd : -1; }

// Compares device and inode, so two hard links to one file count as the same and a renamed file
// still matches itself.
bool SameFile(const File& a, const File& b) {
  struct stat sa {
  }, sb{};
  if (!a.valid() || !b.valid() || ::fstat(a.state()->fd, &sa) != 0 ||
      ::fstat(b.state()->fd, &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool RestrictToOwner(File& file) {
  if (!file.valid()) return Fail(ERROR_INVALID_HANDLE);
  // Works on the descriptor, so a rename since the open cannot direct the change to another file.
  if (::fchmod(file.state()->fd, 0600) != 0) return FailErrno();
  return true;
}

namespace {

// The super options of the mount that holds device |dev| (the last field
// of its /proc/self/mountinfo line) when it is a FUSE file system.
std::optional<std::string> FuseSuperOptions(dev_t dev) {
  FILE* info = ::fopen("/proc/self/mountinfo", "re");
  if (info == nullptr) return std::nullopt;
  // The third field of a mountinfo line has this form, for instance "8:1".
  const std::string device = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::optional<std::string> options;
  char* line = nullptr;
  size_t capacity = 0;
  while (::getline(&line, &capacity, info) > 0) {
    std::vector<std::string> fields;
    char* rest = nullptr;
    for (char* field = ::strtok_r(line, " \n", &rest); field != nullptr;
         field = ::strtok_r(nullptr, " \n", &rest)) {
      fields.emplace_back(field);
    }
    // A usable line has six fixed fields, the dash and three more. In "36 35 98:0 / /mnt rw -
    // fuseblk /dev/x rw,user_id=0" the dash is fields[6], dash[1] the type and dash[3] the
    // options. Tags before the dash vary in number, so it has to be searched for.
    if (fields.size() < 10 || fields[2] != device) continue;
    // Optional fields end with "-"; then type, source and super options.
    auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 4) break;
    const std::string& type = dash[1];
    if (type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0) options = dash[3];
    // The first line with the device decides, whether or not it is a FUSE mount.
    break;
  }
  ::free(line);
  ::fclose(info);
  return options;
}

// Compares whole items between commas: "user_id=0" is not found in "user_id=01,rw".
bool HasOption(const std::string& options, std::string_view option) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    if (std::string_view(options).substr(start, end - start) == option) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// True for a regular file owned by root that group and others cannot write. On a FUSE mount the
// mode bits may be the mount's and not the file's, so wide bits are accepted if root made the
// mount and "allow_other" is absent, as the kernel then keeps other users out.
bool IsAdministratorFile(const File& file) {
  struct stat st {};
  if (!file.valid() || ::fstat(file.state()->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  const std::optional<std::string> fuse = FuseSuperOptions(st.st_dev);
  return fuse && HasOption(*fuse, "user_id=0") && !HasOption(*fuse, "allow_other");
}

bool IsOwnerOnlyWritableFolder(std::u16string_view path) {
  std::optional<std::string> lp = ToLinuxPath(FullPath(path));
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder is not accepted as one.
  if (!lp || ::lstat(lp->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// Works in stages: choose the open flags, open or create the file in a loop that tolerates others
// changing the name, take the share locks, and then empty the file and store its attributes.
// Success sets the last error too: callers such as CopyFile read ERROR_ALREADY_EXISTS to learn
// that the file was there before.
File CreateFile(std::u16string_view path, uint32_t access, uint32_t share_mode,
                uint32_t disposition, uint32_t flags_and_attributes) {
  if (IsDevicePath(path)) {
    if (FaultHit(FaultCall::kCreateFile, path)) return File();
    return OpenDevice(path, access, share_mode, disposition, flags_and_attributes);
  }
  std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kCreateFile, full)) return File();
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    Fail(ERROR_INVALID_PARAMETER);
    return File();
  }
  // A create of a new file leaves the last name to the exclusive create
  // itself: no look-up by name, no listing of the folder for each file.
  bool variant = false;
  std::optional<internal::TranslatedPath> translated =
      disposition == CREATE_NEW ? internal::TranslatePathForCreate(full, &variant)
                                : internal::TranslatePath(full);
  if (!translated) return File();
  const std::string& lp = translated->linux_path;
  const uint32_t new_attributes = flags_and_attributes & kKeptAttributes;
  const bool overwrite = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  // The right to append is not enough here, since emptying a file destroys data.
  if (disposition == TRUNCATE_EXISTING && (access & kWriteDataRights) == 0) {
    Fail(ERROR_ACCESS_DENIED);
    return File();
  }

  // Made before the open, so that from the moment the descriptor is stored any early return closes
  // it and its locks through the destructor.
  auto state = std::make_unique<File::State>();
  state->access = access;
  state->share_mode = share_mode;
  // Delete-on-close only once the open has succeeded.
  state->flags = flags_and_attributes & ~FILE_FLAG_DELETE_ON_CLOSE;
  state->linux_path = lp;
  state->windows_path = std::move(full);

  int base_flags = O_CLOEXEC | O_NOCTTY;
  // Read-write even if the caller asked just to write, because the share locks need a readable
  // descriptor. ReadFile checks the rights asked for, so the handle gains nothing by it.
  if (CanWriteData(access)) {
    base_flags |= O_RDWR;
  } else {
    base_flags |= O_RDONLY;
  }
  if (AppendOnly(access)) base_flags |= O_APPEND;
  if ((flags_and_attributes & FILE_FLAG_WRITE_THROUGH) != 0) base_flags |= O_DSYNC;
  // A link at the last component is not followed (ELOOP: access denied).
  if ((flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0 &&
      (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
    base_flags |= O_NOFOLLOW;
  }
  const bool unbuffered = (flags_and_attributes & FILE_FLAG_NO_BUFFERING) != 0;

  // Opens |lp| with |extra| flags: O_DIRECT where the file system takes it,
  // write-only when the file may be written but not read and no reading is asked.
  // A FIFO (ntfs-3g shows an empty system file as one) must not block the open.
  bool special = false;
  // A path on a share is opened beneath the share's folder (paths_internal.h).
  auto open_file = [&](int extra) {
    int flags = base_flags | extra | (special ? O_NONBLOCK : 0);
    auto open_once = [&](int f) { return internal::OpenTranslated(*translated, f, kNewFileMode); };
    int fd = open_once(flags | (unbuffered ? O_DIRECT : 0));
    // The file system does not take O_DIRECT and the file is opened buffered instead.
    // FILE_FLAG_NO_BUFFERING stays in the state's flags, so the alignment rules still apply.
    if (fd < 0 && unbuffered && errno == EINVAL) fd = open_once(flags);
    if (fd < 0 && errno == EACCES && (flags & O_ACCMODE) == O_RDWR && !CanReadData(access)) {
      flags = (flags & ~O_ACCMODE) | O_WRONLY;
      fd = open_once(flags | (unbuffered ? O_DIRECT : 0));
      if (fd < 0 && unbuffered && errno == EINVAL) fd = open_once(flags);
    }
    return fd;
  };

  bool existed = false;
  uint32_t current = 0;  // the attributes of an existing file
  int fd = -1;
  // Leaves with an open descriptor or returns. A new turn is needed when the name changes between
  // the look and the open: it vanished before open_file(0), or appeared before the exclusive
  // create. The limit of 8 keeps a name that comes and goes from holding the caller.
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == 0 && disposition == CREATE_NEW && !variant) {
      fd = open_file(O_CREAT | O_EXCL);
      if (fd >= 0) break;
      if (errno != EEXIST) {
        // With O_CREAT a missing last name is no error, so ENOENT speaks of a folder on the way to
        // it.
        if (errno == ENOENT || errno == ENOTDIR) {
          Fail(ERROR_PATH_NOT_FOUND);
        } else {
          FailErrno();
        }
        return File();
      }
      // The name exists: told apart below (a folder, a file).
    }
    struct stat st {};
    if (::stat(lp.c_str(), &st) == 0) {
      existed = true;
      if (S_ISDIR(st.st_mode)) {
        if ((flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
          Fail(ERROR_ACCESS_DENIED);
          return File();
        }
        if (disposition == CREATE_NEW) {
          Fail(ERROR_FILE_EXISTS);
          return File();
        }
        if (overwrite) {
          Fail(ERROR_ACCESS_DENIED);
          return File();
        }
        // Folders are opened for reading whatever rights were asked; |access| still goes to the
        // share locks as the caller gave it.
        fd = internal::OpenTranslated(*translated, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0) {
          FailStat(lp, errno);
          return File();
        }
        state->directory = true;
        break;
      }
      if (disposition == CREATE_NEW) {
        Fail(ERROR_FILE_EXISTS);
        return File();
      }
      special = !S_ISREG(st.st_mode);
      current = StoredAttributeBits(lp);
      // Read-only lives in an extended attribute that the kernel does not enforce, so it has to be
      // checked before the open.
      if ((current & FILE_ATTRIBUTE_READONLY) != 0 && (CanWriteData(access) || overwrite)) {
        Fail(ERROR_ACCESS_DENIED);
        return File();
      }
      // Overwriting a hidden or system file must name those attributes again.
      if (disposition == CREATE_ALWAYS &&
          (current & ~new_attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
        Fail(ERROR_ACCESS_DENIED);
        return File();
      }
      fd = open_file(0);
      if (fd < 0 && errno == ENOENT && attempt < 8 &&
          (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) {
        existed = false;
        continue;  // went away meanwhile: create it
      }
      if (fd < 0) {
        FailStat(lp, errno);
        return File();
      }
    } else {
      if (errno != ENOENT) {
        FailStat(lp, errno);
        return File();
      }
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        FailNotFound(lp);
        return File();
      }
      existed = false;
      // O_EXCL makes sure that the file is this call's own creation. |existed| depends on it, and
      // with it the attributes stored below and the last error.
      fd = open_file(O_CREAT | O_EXCL);
      // Somebody else created the name first. CREATE_ALWAYS and OPEN_ALWAYS can go round and use
      // that file; CREATE_NEW has to fail.
      if (fd < 0 && errno == EEXIST && disposition != CREATE_NEW && attempt < 8) continue;
      if (fd < 0) {
        if (errno == EEXIST) {
          Fail(ERROR_FILE_EXISTS);
        } else if (errno == ENOENT || errno == ENOTDIR) {
          Fail(ERROR_PATH_NOT_FOUND);
        } else {
          FailErrno();
        }
        return File();
      }
    }
  }
  state->fd = fd;
  // Asked of the descriptor, because open_file may have gone on without O_DIRECT.
  state->direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;

  // Has to come before the truncation and the attribute changes: an open refused for sharing must
  // leave an existing file's contents alone.
  if (!internal::AcquireShareLocks(fd, lp, access, share_mode, &state->lock_fd)) return File();
  if (!state->directory) {
    // ntfs-3g shows an empty (or one-byte) system file as an Interix FIFO (or
    // socket), which turns the open file into a bad inode: there the system
    // bit waits until the handle closes on a longer file.
    uint8_t ntfs_bytes[4];
    const bool ntfs = ::fgetxattr(fd, kNtfsAttributeName, ntfs_bytes, sizeof(ntfs_bytes)) == 4;
    if (!existed) internal::NoteCreated(lp);
    if (existed && overwrite) {
      // The system bit goes before the file becomes empty. TRUNCATE_EXISTING keeps the file's
      // attributes, so they are set aside for the close; CREATE_ALWAYS takes new ones below.
      if (ntfs && (current & FILE_ATTRIBUTE_SYSTEM) != 0) {
        internal::StoreAttributes(lp, current & ~FILE_ATTRIBUTE_SYSTEM);
        if (disposition == TRUNCATE_EXISTING) state->deferred_attributes = current;
      }
      // A separate step and not O_TRUNC at the open, which would empty the file before the share
      // locks were checked.
      if (::ftruncate(fd, 0) != 0) {
        FailErrno();
        return File();
      }
    }
    if (!existed || disposition == CREATE_ALWAYS) {
      uint32_t now = new_attributes;
      if (ntfs && (now & FILE_ATTRIBUTE_SYSTEM) != 0) {
        state->deferred_attributes = now;
        now &= ~FILE_ATTRIBUTE_SYSTEM;
      }
      // Best effort: a file system without extended attributes keeps none.
      if (!ntfs || (existed && overwrite)) {
        internal::StoreAttributes(lp, now);
      } else {
        // A new file on NTFS: its bits as read at the open, written only
        // when they change (each write is a file record written by ntfs-3g).
        const uint32_t old_bits = LoadBigEndian32(ntfs_bytes);
        const uint32_t new_bits = (old_bits & ~kKeptAttributes) | (now & kKeptAttributes);
        if (new_bits != old_bits) {
          StoreBigEndian32(ntfs_bytes, new_bits);
          ::fsetxattr(fd, kNtfsAttributeName, ntfs_bytes, sizeof(ntfs_bytes), 0);
        }
      }
    }
  }
  state->flags = flags_and_attributes;
  // Also clears whatever error the steps above left behind, so success does not carry an old
  // number.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return File(std::move(state));
}

// Reads at base + position and moves the position by what arrived, also when the read fails
// partway. The end of a file is success with fewer bytes than asked, 0 at the very end.
// |bytes_read| is set on each way out.
bool ReadFile(File& file, std::span<uint8_t> buffer, uint32_t* bytes_read) {
  if (bytes_read != nullptr) *bytes_read = 0;
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (FaultHit(FaultCall::kReadFile, s->windows_path)) return false;
  if (s->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!CanReadData(s->access)) return Fail(ERROR_ACCESS_DENIED);
  if ((s->flags & FILE_FLAG_NO_BUFFERING) != 0 &&
      !Aligned(s->position, buffer.size(), buffer.data())) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // The count must fit in 32 bits. Rounding the limit down to a sector multiple leaves the
  // position aligned after a shortened transfer.
  size_t want = std::min<size_t>(buffer.size(), 0xFFFFFFFFu & ~(kSectorSize - 1));
  if (s->length >= 0) {
    // With length 1000 and position 900, a request for 512 becomes 100. A position beyond the end
    // would give a negative rest, which the max turns into 0 before the conversion to an unsigned
    // size.
    want =
        std::min<size_t>(want, static_cast<size_t>(std::max<int64_t>(0, s->length - s->position)));
  }
  size_t done = 0;
  const int64_t at = s->base + s->position;
  // All or nothing: a hit supplies the whole request and the loop below does not run.
  if (s->read_ahead != nullptr && want > 0 && s->read_ahead->Take(at, want, buffer.data())) {
    done = want;
  }
  while (done < want) {
    const ssize_t n =
        ::pread(s->fd, buffer.data() + done, want - done, at + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Nothing is lost on this retry: |done| stands, and the same bytes are asked for again without
    // O_DIRECT.
    if (n < 0 && errno == EINVAL && DropDirect(*s)) continue;
    if (n < 0) {
      s->position += static_cast<int64_t>(done);
      if (bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(done);
      return FailErrno();
    }
    if (n == 0) {
      if (s->length < 0) break;
      // A device handle covers a fixed range (a volume): its backing ending
      // inside it is a read fault, not the end of the volume's data.
      s->position += static_cast<int64_t>(done);
      if (bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(done);
      return Fail(ERROR_READ_FAULT);
    }
    done += static_cast<size_t>(n);
  }
  // Tells the read-ahead what was just read and where the range ends, so that it need not go
  // beyond the volume.
  if (s->read_ahead != nullptr && s->length >= 0) {
    s->read_ahead->Follow(s->fd, at, done, s->base + s->length);
  }
  s->position += static_cast<int64_t>(done);
  if (bytes_read != nullptr) *bytes_read = static_cast<uint32_t>(done);
  return true;
}

// Writes at base + position, or at the end of the file for an append-only handle. After an error
// |bytes_written| tells how much had gone out before it.
bool WriteFile(File& file, std::span<const uint8_t> data, uint32_t* bytes_written) {
  if (bytes_written != nullptr) *bytes_written = 0;
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (FaultHit(FaultCall::kWriteFile, s->windows_path)) return false;
  if (s->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (!CanWriteData(s->access)) return Fail(ERROR_ACCESS_DENIED);
  if ((s->flags & FILE_FLAG_NO_BUFFERING) != 0 && !Aligned(s->position, data.size(), data.data())) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t want = std::min<size_t>(data.size(), 0xFFFFFFFFu & ~(kSectorSize - 1));
  if (s->length >= 0) {
    // A fixed range cannot grow. At position 900 of 1000 a write of 512 stores 100 bytes and
    // succeeds with that count; the next one finds no room and reports a full disk.
    const int64_t room = std::max<int64_t>(0, s->length - s->position);
    if (want > 0 && room == 0) return Fail(ERROR_DISK_FULL);
    want = std::min<size_t>(want, static_cast<size_t>(room));
  }
  const bool append = AppendOnly(s->access);
  size_t done = 0;
  while (done < want) {
    // An append goes through write, which moves the descriptor's own offset; the position is read
    // from there afterwards. pwrite would leave that offset behind.
    const ssize_t n = append ? ::write(s->fd, data.data() + done, want - done)
                             : ::pwrite(s->fd, data.data() + done, want - done,
                                        s->base + s->position + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && DropDirect(*s)) continue;
    if (n < 0) {
      if (!append) s->position += static_cast<int64_t>(done);
      if (bytes_written != nullptr) *bytes_written = static_cast<uint32_t>(done);
      return FailErrno();
    }
    done += static_cast<size_t>(n);
  }
  if (append) {
    // Other writers may have added data in between, so the new position comes from the kernel and
    // not from adding |done|.
    const off_t end = ::lseek(s->fd, 0, SEEK_CUR);
    if (end >= 0) s->position = end - s->base;
  } else {
    s->position += static_cast<int64_t>(done);
  }
  if (bytes_written != nullptr) *bytes_written = static_cast<uint32_t>(done);
  return true;
}

namespace {

// The pieces of a gathered or scattered transfer as iovecs; false when one
// breaks the alignment of an unbuffered handle.
template <typename Piece>
bool PieceVectors(const File::State& s, std::span<const Piece> pieces, std::vector<iovec>* out,
                  size_t* total) {
  out->clear();
  *total = 0;
  // Follows the file position from piece to piece: a piece of odd length puts the next one off a
  // sector boundary, even if its memory is aligned.
  int64_t at = s.position;
  for (const Piece& piece : pieces) {
    if ((s.flags & FILE_FLAG_NO_BUFFERING) != 0 && !Aligned(at, piece.size(), piece.data())) {
      return false;
    }
    // iovec has no const form. For a gathered write the bytes are merely read, so casting const
    // away changes nothing.
    out->push_back(iovec{const_cast<uint8_t*>(piece.data()), piece.size()});
    at += static_cast<int64_t>(piece.size());
    *total += piece.size();
  }
  return true;
}

// Drops the first |n| bytes of |vectors| from |*first| on.
void Advance(std::vector<iovec>& vectors, size_t* first, size_t n) {
  // With two pieces of 4096 and 5000 bytes done, the first is used up and the second starts 904
  // bytes in with 3192 left. Used-up pieces are passed by moving |*first|, and the vector keeps
  // its size.
  while (n > 0 && *first < vectors.size()) {
    iovec& v = vectors[*first];
    const size_t step = std::min(n, v.iov_len);
    v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
    v.iov_len -= step;
    n -= step;
    if (v.iov_len == 0) ++*first;
  }
}

// How many of |count| pieces pass the fault hook before one fails (|count|
// when none does); the failing piece's error is the last error.
size_t PiecesBeforeFault(FaultCall call, const std::u16string& path, size_t count) {
  // Asks the hook once per piece, so a fault set to skip two calls hits the third piece, as it
  // would if the pieces were separate calls.
  for (size_t i = 0; i < count; ++i) {
    if (FaultHit(call, path)) return i;
  }
  return count;
}

// A gathered write (|kWrite|) or scattered read of |pieces|: WriteFileGather
// and ReadFileScatter.
template <bool kWrite, typename Piece>
bool TransferPieces(File& file, std::span<const Piece> pieces, uint32_t* bytes_done) {
  // One positioned system call replaces a call per piece where possible. The position moves once
  // at the end, or at the point of failure by what was done.
  if (bytes_done != nullptr) *bytes_done = 0;
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // Devices (a fixed range, maybe reading ahead) and appending handles go
  // piece by piece.
  if (s->length >= 0 || (kWrite ? AppendOnly(s->access) : s->read_ahead != nullptr)) {
    uint32_t total = 0;
    for (const Piece& piece : pieces) {
      uint32_t n = 0;
      bool ok = false;
      if constexpr (kWrite) {
        ok = WriteFile(file, piece, &n);
      } else {
        ok = ReadFile(file, piece, &n);
      }
      total += n;
      if (bytes_done != nullptr) *bytes_done = total;
      if (!ok) return false;
      // A short piece ends the transfer with success: going on would leave a gap between this
      // piece and the next.
      if (n != piece.size()) break;
    }
    return true;
  }
  const size_t passing = PiecesBeforeFault(kWrite ? FaultCall::kWriteFile : FaultCall::kReadFile,
                                           s->windows_path, pieces.size());
  // Kept now, because the code until the final Fail may change the last error. With no fault it is
  // not used.
  const uint32_t fault = GetLastError();
  if (s->directory) return Fail(ERROR_INVALID_FUNCTION);
  if (kWrite ? !CanWriteData(s->access) : !CanReadData(s->access)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  std::vector<iovec> vectors;
  size_t want = 0;
  // The pieces before the faulty one are still transferred. If the third of four is to fail, two
  // go out, the position moves past them and the call then reports the fault.
  if (!PieceVectors(*s, pieces.first(passing), &vectors, &want)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Refused as a whole, whereas ReadFile and WriteFile shorten a request of this size.
  if (want > (0xFFFFFFFFu & ~(kSectorSize - 1))) return Fail(ERROR_INVALID_PARAMETER);
  const int64_t at = s->base + s->position;
  size_t done = 0;
  size_t first = 0;
  while (done < want) {
    const int count = static_cast<int>(vectors.size() - first);
    const int64_t offset = at + static_cast<int64_t>(done);
    const ssize_t n = kWrite ? ::pwritev(s->fd, vectors.data() + first, count, offset)
                             : ::preadv(s->fd, vectors.data() + first, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && DropDirect(*s)) continue;
    if (n < 0) {
      s->position += static_cast<int64_t>(done);
      if (bytes_done != nullptr) *bytes_done = static_cast<uint32_t>(done);
      return FailErrno();
    }
    if (n == 0) break;  // reading: the end of the file
    done += static_cast<size_t>(n);
    Advance(vectors, &first, static_cast<size_t>(n));
  }
  s->position += static_cast<int64_t>(done);
  if (bytes_done != nullptr) *bytes_done = static_cast<uint32_t>(done);
  if (passing < pieces.size()) return Fail(fault);
  return true;
}

}  // namespace

bool WriteFileGather(File& file, std::span<const std::span<const uint8_t>> pieces,
                     uint32_t* bytes_written) {
  return TransferPieces<true>(file, pieces, bytes_written);
}

bool ReadFileScatter(File& file, std::span<const std::span<uint8_t>> pieces, uint32_t* bytes_read) {
  return TransferPieces<false>(file, pieces, bytes_read);
}

bool GetFileTime(File& file, uint64_t* last_write_time) {
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (::fstat(s->fd, &st) != 0) return FailErrno();
  *last_write_time = UnixToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  return true;
}

bool GetFileSizeEx(File& file, int64_t* size) {
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // A handle on a fixed range answers with the range's length; the backing file may be larger.
  if (s->length >= 0) {
    *size = s->length;
    return true;
  }
  struct stat st {};
  if (::fstat(s->fd, &st) != 0) return FailErrno();
  *size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size) - s->base;
  return true;
}

// Moves the state's position and makes no seek on the descriptor, as transfers pass their offset
// themselves. A position past the end is accepted. For FILE_END the size comes from GetFileSizeEx,
// so distance -100 on a range of 1000 bytes gives 900.
bool SetFilePointerEx(File& file, int64_t distance, int64_t* new_position, uint32_t method) {
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (FaultHit(FaultCall::kSetFilePointer, s->windows_path)) return false;
  int64_t origin = 0;
  switch (method) {
    case FILE_BEGIN:
      break;
    case FILE_CURRENT:
      origin = s->position;
      break;
    case FILE_END:
      if (!GetFileSizeEx(file, &origin)) return false;
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  const int64_t target = origin + distance;
  // The position is left as it was when the target would lie before the start.
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  s->position = target;
  if (new_position != nullptr) *new_position = target;
  return true;
}

bool SetEndOfFile(File& file) {
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (FaultHit(FaultCall::kSetEndOfFile, s->windows_path)) return false;
  if (!CanWriteData(s->access) || s->directory) return Fail(ERROR_ACCESS_DENIED);
  // Cuts the file at the position, or extends it with zeros when the position lies past the end.
  if (::ftruncate(s->fd, s->base + s->position) != 0) return FailErrno();
  return true;
}

bool FlushFileBuffers(File& file) {
  File::State* s = file.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (FaultHit(FaultCall::kFlushFile, s->windows_path)) return false;
  if (!CanWriteData(s->access)) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(s->fd) != 0) return FailErrno();
  return true;
}

// Syncing a folder makes creations, renames and deletions in it durable, which syncing the files
// alone does not ensure. It shares the fault kind of FlushFileBuffers.
bool FlushFolder(std::u16string_view path) {
  const std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kFlushFile, full)) return false;
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return false;
  const int fd = ::open(lp->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailStat(*lp, errno);
  const bool flushed = ::fsync(fd) == 0;
  // close may overwrite errno, so it is saved first.
  const int error = errno;
  ::close(fd);
  return flushed || FailErrno(error);
}

// Marks a file as in use without entering the sharing rules: the lock is on the hold byte, which
// AcquireShareLocks does not look at and IsFileInUse does. It goes when the handle closes or the
// process ends. The state has no access rights, so ReadFile and WriteFile refuse it.
File HoldFile(std::u16string_view path) {
  const std::u16string full = FullPath(path);
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return File();
  const int fd = ::open(lp->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    FailStat(*lp, errno);
    return File();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Fail(ERROR_ACCESS_DENIED);
    return File();
  }
  // A read lock, so several processes can hold the same file at once.
  if (!LockByte(fd, kHold, F_RDLCK, /*wait=*/false)) {
    const int error = errno;
    ::close(fd);
    FailErrno(error);
    return File();
  }
  auto state = std::make_unique<File::State>();
  state->fd = fd;
  state->linux_path = *lp;
  state->windows_path = full;
  return File(std::move(state));
}

bool IsFileInUse(std::u16string_view path) {
  std::optional<std::string> lp = ToLinuxPath(FullPath(path));
  // Where the answer cannot be found out, the file counts as in use; a name that does not exist
  // does not.
  if (!lp) return GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND;
  const int fd = ::open(lp->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  // A link is no open file (ELOOP); a missing one is none either.
  if (fd < 0) return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
  // Every right an open handle has, every denial and a hold is a lock on
  // one of these bytes; this description holds none of them.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + kHaveRead;
  // Seven bytes, 1 to 7: rights, denials and the hold. The gate is left out, as an opener has it
  // just while it takes its locks.
  fl.l_len = kHold + 1 - kHaveRead;
  const bool told = ::fcntl(fd, F_OFD_GETLK, &fl) == 0;
  ::close(fd);
  // A file system that cannot answer the query gives "in use" too.
  return !told || fl.l_type != F_UNLCK;
}

// ---------------------------------------------------------------------------
// Names

bool DeleteFile(std::u16string_view path) {
  const std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kDeleteFile, full)) return false;
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return false;
  struct stat st {};
  if (::lstat(lp->c_str(), &st) != 0) return FailStat(*lp, errno);
  // A link goes itself, whatever it points at.
  if (!S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // unlink looks at the folder's permissions and would remove a file marked read-only, so the
    // attribute is checked here.
    if ((StoredAttributeBits(*lp) & FILE_ATTRIBUTE_READONLY) != 0) return Fail(ERROR_ACCESS_DENIED);
    // Linux removes names of open files without asking. The lock test restores the Windows rule;
    // handles that shared deletion go on working with the unlinked file.
    if (S_ISREG(st.st_mode) && internal::DeleteDenied(*lp)) return Fail(ERROR_SHARING_VIOLATION);
  }
  if (::unlink(lp->c_str()) != 0) return FailStat(*lp, errno);
  return true;
}

// Gives DeleteFileInFolder a folder that stays the same one even if its path is renamed or
// replaced later. No share locks are taken, so the handle does not stand in the way of other
// openers.
File OpenFolderNoFollow(std::u16string_view path) {
  const std::u16string full = FullPath(path);
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return File();
  const int fd = ::open(lp->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Either error means that the last name is a link or not a folder.
    if (errno == ELOOP || errno == ENOTDIR) {
      Fail(ERROR_DIRECTORY);
    } else {
      FailStat(*lp, errno);
    }
    return File();
  }
  auto state = std::make_unique<File::State>();
  state->fd = fd;
  state->access = GENERIC_READ;
  state->share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  state->flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  state->linux_path = *lp;
  state->windows_path = full;
  state->directory = true;
  return File(std::move(state));
}

bool DeleteFileInFolder(const File& folder, std::u16string_view name) {
  if (!folder.valid() || !folder.state()->directory) return Fail(ERROR_INVALID_HANDLE);
  // The name must be a single entry: a separator, "." or ".." could lead out of the folder that
  // was opened.
  if (name.empty() || name.find_first_of(u"\\/") != std::u16string_view::npos || name == u"." ||
      name == u"..") {
    return Fail(ERROR_INVALID_NAME);
  }
  const int dir = folder.state()->fd;
  const std::string entry = ToUtf8(name);
  // The entry seen through the folder's own descriptor: the folder is the one
  // opened, whatever its path names now.
  const std::string through = "/proc/self/fd/" + std::to_string(dir) + "/" + entry;
  if (FaultHit(FaultCall::kDeleteFile,
               folder.state()->windows_path + u"\\" + std::u16string(name))) {
    return false;
  }
  struct stat st {};
  // Looks at the entry itself, relative to the descriptor. A link is then removed without the
  // attribute and sharing tests, which would concern its target.
  if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailStat(through, errno);
  if (!S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if ((StoredAttributeBits(through) & FILE_ATTRIBUTE_READONLY) != 0)
      return Fail(ERROR_ACCESS_DENIED);
    if (S_ISREG(st.st_mode) && internal::DeleteDenied(through))
      return Fail(ERROR_SHARING_VIOLATION);
  }
  // Relative to the same descriptor as the checks above, so a folder swapped in under the old path
  // is not touched.
  if (::unlinkat(dir, entry.c_str(), 0) != 0) return FailStat(through, errno);
  return true;
}

bool MoveFile(std::u16string_view from, std::u16string_view to) { return MoveFileEx(from, to, 0); }

// Tries the strongest way first: one rename that cannot replace, then a hard link plus unlink,
// then a look and a plain rename. A move between file systems fails with EXDEV and becomes copy
// and delete if the flags permit it.
bool MoveFileEx(std::u16string_view from, std::u16string_view to, uint32_t flags) {
  const std::u16string full_from = FullPath(from);
  if (FaultHit(FaultCall::kMoveFile, full_from)) return false;
  std::optional<std::string> src = ToLinuxPath(full_from);
  if (!src) return false;
  std::optional<std::string> dst = ToLinuxPath(to);
  if (!dst) return false;
  struct stat src_st {};
  if (::lstat(src->c_str(), &src_st) != 0) return FailStat(*src, errno);
  const bool src_is_folder = S_ISDIR(src_st.st_mode);
  // On Windows a rename needs the same sharing as a deletion, so a handle that denies one also
  // blocks the other.
  if (!S_ISLNK(src_st.st_mode) && internal::DeleteDenied(*src)) {
    return Fail(ERROR_SHARING_VIOLATION);
  }

  struct stat dst_st {};
  if (::lstat(dst->c_str(), &dst_st) == 0) {
    // Inode and folder alone would not do: two hard links in one folder share both. The names must
    // also be equal apart from case, as when "A.txt" is moved to "a.TXT".
    if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino &&
        ParentOf(*dst) == ParentOf(*src) &&
        EqualsIgnoreCase(FromUtf8(BaseName(*dst)), FromUtf8(BaseName(*src)))) {
      // The same name, maybe in another case: a change of case only.
      const std::string renamed = ParentOf(*dst) + "/" + ToUtf8(LastComponent(to));
      // The new name is taken from |to| as the caller spelled it; with the same spelling there is
      // nothing to do.
      if (renamed == *src) return true;
      if (::rename(src->c_str(), renamed.c_str()) != 0) return FailErrno();
      return true;
    }
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return Fail(ERROR_ALREADY_EXISTS);
    // A folder is neither replaced nor put in the place of something else.
    if (S_ISDIR(dst_st.st_mode) || src_is_folder) return Fail(ERROR_ACCESS_DENIED);
    if ((StoredAttributeBits(*dst) & FILE_ATTRIBUTE_READONLY) != 0)
      return Fail(ERROR_ACCESS_DENIED);
    if (internal::DeleteDenied(*dst)) return Fail(ERROR_SHARING_VIOLATION);
    // On failure control goes to the EXDEV test further down, which needs errno as rename left it.
    if (::rename(src->c_str(), dst->c_str()) == 0) return true;
  } else if (errno != ENOENT) {
    return FailStat(*dst, errno);
  } else {
    int r = -1;
    if (!rename_noreplace_refused) {
      // The kernel tests for the name and renames in one step, so a target created in the meantime
      // is not overwritten.
      r = ::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE);
    } else {
      errno = EINVAL;
    }
    if (r == 0) return true;
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system refuses the flag: a second name, then drop the first.
      if (!src_is_folder && ::link(src->c_str(), dst->c_str()) == 0) {
        // If the old name cannot be removed, the new one is taken back, so that a failed move does
        // not end with the file under two names.
        if (::unlink(src->c_str()) != 0) {
          const int error = errno;
          ::unlink(dst->c_str());
          return FailErrno(error);
        }
        return true;
      }
      // link refuses an existing name, so this way also keeps a target that appeared after the
      // first look.
      if (!src_is_folder && errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
      if (!src_is_folder && errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
      // No hard links either (or a folder): look, then rename.
      if (::lstat(dst->c_str(), &dst_st) == 0) return Fail(ERROR_ALREADY_EXISTS);
      if (::rename(src->c_str(), dst->c_str()) == 0) return true;
    }
  }
  if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0 && !src_is_folder) {
    // Without the replace flag the copy must create its target. The source is deleted after a
    // complete copy, and the result of that deletion is the result of the move.
    if (!CopyFile(full_from, to, (flags & MOVEFILE_REPLACE_EXISTING) == 0)) return false;
    return DeleteFile(full_from);
  }
  // The source was there at the start, so what is missing is normally the folder of the target.
  if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
  return FailErrno();
}

// Copies bytes, kept attributes and times. Both files are opened through CreateFile, so sharing,
// read-only and path rules apply to a copy as to any other open.
bool CopyFile(std::u16string_view from, std::u16string_view to, bool fail_if_exists) {
  const std::u16string full_from = FullPath(from);
  if (FaultHit(FaultCall::kCopyFile, full_from)) return false;
  File source =
      CreateFile(full_from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 OPEN_EXISTING, 0);
  if (!source) return false;
  struct stat st {};
  if (::fstat(source.state()->fd, &st) != 0) return FailErrno();
  const uint32_t attributes = internal::AttributesOf(source.state()->linux_path, false);
  // Share mode 0 keeps others out until the copy is complete. The source's attributes are passed
  // along, which also satisfies the rule about overwriting hidden and system files when both have
  // the same ones.
  File target = CreateFile(to, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                           attributes & kKeptAttributes);
  if (!target) return false;
  // Has to be read directly after the open, while the last error still tells a new file from a
  // replaced one.
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  if (!CopyBytes(source.state()->fd, target.state()->fd)) {
    // The error and the path are saved because Close destroys the state and may change the last
    // error.
    const uint32_t error = GetLastError();
    const std::string target_path = target.state()->linux_path;
    target.Close();
    // Only a file this call created is removed. One that existed before stays, with what was
    // copied so far.
    if (created) ::unlink(target_path.c_str());
    return Fail(error);
  }
  // Set after the data, since writing changes the time of last write. A failure here does not fail
  // the copy.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(target.state()->fd, times);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool CreateDirectory(std::u16string_view path) {
  const std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kCreateDirectory, full)) return false;
  std::optional<internal::TranslatedPath> translated = internal::TranslatePath(full);
  if (!translated) return false;
  if (internal::MakeFolderTranslated(*translated, kNewFolderMode) == 0) return true;
  // Any object with that name gives this error, be it a file or a folder.
  if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
  if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
  return FailErrno();
}

// rmdir would remove an empty folder that is some process's working directory or has open handles,
// which Windows refuses. The checks therefore come first, in an order that decides which error is
// seen.
bool RemoveDirectory(std::u16string_view path) {
  const std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kRemoveDirectory, full)) return false;
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return false;
  struct stat st {};
  if (::lstat(lp->c_str(), &st) != 0) return FailStat(*lp, errno);
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes itself; its folder stays.
    if (::stat(lp->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (::unlink(lp->c_str()) != 0) return FailErrno();
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if ((StoredAttributeBits(*lp) & FILE_ATTRIBUTE_READONLY) != 0) return Fail(ERROR_ACCESS_DENIED);
  // The links in /proc show resolved paths, so the folder must be resolved as well or the
  // comparison would miss it behind a link.
  char* real = ::realpath(lp->c_str(), nullptr);
  const std::string folder = real != nullptr ? std::string(real) : *lp;
  ::free(real);
  const ProcessUse use = ScanProcesses(folder);
  if (use.current_directory) return Fail(ERROR_SHARING_VIOLATION);
  // Stands before the open-file test: a folder that still has entries reports "not empty", even
  // when those entries are open.
  if (!FolderIsEmpty(*lp)) return Fail(ERROR_DIR_NOT_EMPTY);
  // The folder has no entries now, so |open_file| is mostly about files deleted while open.
  if (use.open_file || internal::DeleteDenied(*lp)) return Fail(ERROR_SHARING_VIOLATION);
  if (::rmdir(lp->c_str()) != 0) {
    // Something may have been created in the folder after the check above.
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    if (errno == EBUSY) return Fail(ERROR_SHARING_VIOLATION);
    return FailErrno();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Attributes

namespace {

// A path inside a shadow copy: the copy's file and the path within its
// volume ("\\" for the root), and the copy's id (its file system is kept open
// under it). False (ERROR_PATH_NOT_FOUND) when there is no such copy.
bool ShadowCopyPath(std::u16string_view path, std::string* source, std::u16string* inside,
                    std::u16string* copy_id) {
  const uint32_t number = ShadowCopyNumberOf(path, inside);
  std::optional<ShadowCopyRecord> copy = FindShadowCopy(number);
  if (!copy) return Fail(ERROR_PATH_NOT_FOUND);
  *source = copy->source;
  *copy_id = copy->snapshot_id;
  // The copy's own root is asked for with an empty rest.
  if (inside->empty()) *inside = u"\\";
  return true;
}

}  // namespace

uint32_t GetFileAttributes(std::u16string_view path) {
  // Paths in a shadow copy are answered from its NTFS structures, without path translation and
  // without asking the fault hook.
  if (ShadowCopyNumberOf(path) != 0) {
    // The snapshot's files are read by The Sleuth Kit (doc/snapshots.md).
    std::string source;
    std::u16string inside;
    std::u16string copy_id;
    internal::NtfsEntry entry;
    if (!ShadowCopyPath(path, &source, &inside, &copy_id) ||
        !internal::StatNtfsFile(source, 0, inside, &entry, copy_id)) {
      return INVALID_FILE_ATTRIBUTES;
    }
    return entry.attributes;
  }
  const std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kGetFileAttributes, full)) return INVALID_FILE_ATTRIBUTES;
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  // Follows links, so the attributes and the folder bit are the target's, and a link to nothing
  // counts as not found.
  if (::stat(lp->c_str(), &st) != 0) {
    FailStat(*lp, errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  return internal::AttributesOf(*lp, S_ISDIR(st.st_mode));
}

bool SetFileAttributes(std::u16string_view path, uint32_t attributes) {
  const std::u16string full = FullPath(path);
  if (FaultHit(FaultCall::kSetFileAttributes, full)) return false;
  std::optional<std::string> lp = ToLinuxPath(full);
  if (!lp) return false;
  struct stat st {};
  if (::stat(lp->c_str(), &st) != 0) return FailStat(*lp, errno);
  // ntfs-3g would turn a short system file into a FIFO or socket (see CreateFile).
  if ((attributes & FILE_ATTRIBUTE_SYSTEM) != 0 && S_ISREG(st.st_mode) &&
      st.st_size < kShortestSystemFile && HasNtfsAttributes(*lp)) {
    // CreateFile can put the system bit off until its handle closes. Here there is no handle, so
    // the request is refused.
    return Fail(ERROR_NOT_SUPPORTED);
  }
  return internal::StoreAttributes(*lp, attributes);
}

// ---------------------------------------------------------------------------
// Searches

struct FindHandle::State {
  // Filled completely when the search starts; names created or deleted later do not change it.
  // |next| starts at 1 because the first entry is handed out at once.
  std::vector<FindData> entries;
  size_t next = 0;
};

FindHandle::FindHandle() = default;
FindHandle::~FindHandle() = default;
FindHandle::FindHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
FindHandle::FindHandle(FindHandle&& other) noexcept = default;
FindHandle& FindHandle::operator=(FindHandle&& other) noexcept = default;

namespace {

// A search inside a shadow copy, through The Sleuth Kit; "." and ".." are not listed.
FindHandle FindInShadowCopy(std::u16string_view folder, std::u16string_view name_pattern,
                            FindData* data) {
  std::string source;
  std::u16string inside;
  std::u16string copy_id;
  std::vector<internal::NtfsEntry> entries;
  if (!ShadowCopyPath(folder, &source, &inside, &copy_id) ||
      !internal::ListNtfsFolder(source, 0, inside, &entries, copy_id)) {
    return FindHandle();
  }
  auto state = std::make_unique<FindHandle::State>();
  for (internal::NtfsEntry& e : entries) {
    // The listing covers the whole folder, so the pattern is applied here.
    if (!WildcardMatch(name_pattern, e.name)) continue;
    FindData d;
    d.attributes = e.attributes;
    d.creation_time = e.creation_time;
    d.last_access_time = e.last_access_time;
    d.last_write_time = e.last_write_time;
    d.size = e.size;
    d.name = std::move(e.name);
    state->entries.push_back(std::move(d));
  }
  if (state->entries.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  if (data != nullptr) *data = state->entries[0];
  state->next = 1;
  SetLastError(ERROR_SUCCESS);
  return FindHandle(std::move(state));
}

}  // namespace

FindHandle FindFirstFile(std::u16string_view pattern, FindData* data) {
  // "folder\name-pattern"; the folder part alone is a path (wildcards are not).
  std::u16string_view folder_part, name_pattern;
  // "C:\data\*.txt" splits into "C:\data\" and "*.txt". Without a separator, "C:*.txt" splits
  // after the colon.
  const size_t cut = pattern.find_last_of(u"\\/");
  if (cut != std::u16string_view::npos) {
    folder_part = pattern.substr(0, cut + 1);
    name_pattern = pattern.substr(cut + 1);
  } else if (pattern.size() >= 2 && pattern[1] == u':') {
    folder_part = pattern.substr(0, 2);
    name_pattern = pattern.substr(2);
  } else {
    name_pattern = pattern;
  }
  std::u16string folder = FullPath(folder_part);
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  // The hook gets the folder and the pattern as one full path, so a fault can be aimed at a
  // particular search.
  std::u16string full_pattern = folder;
  if (full_pattern.empty() || full_pattern.back() != u'\\') full_pattern.push_back(u'\\');
  full_pattern.append(name_pattern);
  if (FaultHit(FaultCall::kFindFirstFile, full_pattern)) return FindHandle();
  // A pattern that ends in a separator names a folder but nothing to look for in it.
  if (name_pattern.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  if (ShadowCopyNumberOf(folder) != 0) return FindInShadowCopy(folder, name_pattern, data);
  std::optional<std::string> lp = ToLinuxPath(folder);
  if (!lp) return FindHandle();

  DIR* dir = ::opendir(lp->c_str());
  if (dir == nullptr) {
    Fail(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return FindHandle();
  }
  std::vector<std::pair<std::u16string, std::string>> names;  // Windows name, Linux name
  while (dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    std::u16string name = FromUtf8(n);
    if (WildcardMatch(name_pattern, name)) names.emplace_back(std::move(name), std::string(n));
  }
  ::closedir(dir);
  // NTFS lists a folder in the order of its upper-cased names.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    // A Linux folder can hold both "A" and "a", which compare equal here. Their Linux names then
    // decide, so the order does not depend on readdir.
    const int c = CompareIgnoreCase(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  });

  auto state = std::make_unique<FindHandle::State>();
  // Trailing backslashes were removed down to three characters, so a root still has the form
  // "C:\". A root lists no "." and "..".
  const bool drive_root = folder.size() == 3 && folder[1] == u':';
  if (!drive_root) {
    for (std::u16string_view dots : {std::u16string_view(u"."), std::u16string_view(u"..")}) {
      if (WildcardMatch(name_pattern, dots)) {
        state->entries.push_back(
            FindEntry(dots.size() == 1 ? *lp : *lp + "/..", std::u16string(dots)));
      }
    }
  }
  // For the Linux root the prefix is empty, otherwise the paths would begin with "//".
  const std::string prefix = *lp == "/" ? "" : *lp;
  for (auto& [name, linux_name] : names) {
    // The entry is examined under its Linux name and listed under its Windows name, as the
    // conversion need not give the same bytes back.
    state->entries.push_back(FindEntry(prefix + "/" + linux_name, std::move(name)));
  }
  if (state->entries.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return FindHandle();
  }
  if (data != nullptr) *data = state->entries[0];
  state->next = 1;
  SetLastError(ERROR_SUCCESS);
  return FindHandle(std::move(state));
}

// Needs a handle from FindFirstFile. Past the last entry each further call gives
// ERROR_NO_MORE_FILES again; a null |data| skips an entry.
bool FindNextFile(FindHandle& handle, FindData* data) {
  FindHandle::State* s = handle.state();
  if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (s->next >= s->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  if (data != nullptr) *data = s->entries[s->next];
  ++s->next;
  return true;
}

}  // namespace platform
