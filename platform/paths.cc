#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file_state.h"
#include "platform/host.h"
#include "platform/host_internal.h"
#include "platform/network_internal.h"
#include "platform/paths_internal.h"
#include "platform/text.h"

namespace platform {
namespace {

// path means something only while initialised is true; lock guards both.
struct CurrentDirectory {
  std::mutex lock;
  bool initialised = false;
  std::u16string path;
};

CurrentDirectory& Cwd() {
  // Allocated once and never freed, so destructors that run at process exit can still use the lock
  // and the path.
  static CurrentDirectory* c = new CurrentDirectory;
  return *c;
}

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Windows forbids these in a name.
bool IsValidComponent(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
        c == u'*') {
      return false;
    }
  }
  return true;
}

// Cuts at either slash and drops empty parts, so a leading or doubled slash is harmless. A caller
// that cares about a trailing slash must note it beforehand.
std::vector<std::u16string> SplitComponents(std::u16string_view rest) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || IsSlash(rest[i])) {
      if (i > start) parts.emplace_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Folds "." and ".." (never above the root) and joins with '\'.
std::u16string Normalise(std::u16string_view root, std::u16string_view rest, bool trailing) {
  std::vector<std::u16string> out;
  for (auto& part : SplitComponents(rest)) {
    if (part == u".") continue;
    if (part == u"..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    // Windows drops trailing dots and blanks of a component.
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
    // A name made only of dots and blanks, such as "...", is empty by now and is dropped like ".".
    if (part.empty()) continue;
    out.push_back(std::move(part));
  }
  std::u16string full(root);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) full.push_back(u'\\');
    full.append(out[i]);
  }
  if (trailing && !out.empty()) full.push_back(u'\\');
  return full;
}

std::u16string DriveOf(std::u16string_view cwd) {
  if (cwd.size() >= 2 && cwd[1] == u':') return std::u16string(cwd.substr(0, 2));
  return u"C:";
}

// Appends |name| under the Linux folder |base|, matching an existing entry
// without regard to case when the exact name is absent.
std::string JoinResolved(const std::string& base, std::u16string_view name, bool* exists) {
  const std::string exact = ToUtf8(name);
  std::string candidate = base == "/" ? "/" + exact : base + "/" + exact;
  // Below a missing folder nothing can exist, so the remaining names are appended as given,
  // without a search.
  if (!*exists) return candidate;
  struct stat st {};
  // lstat counts a symbolic link whose target is missing as an existing entry. The exact name wins
  // over one in another case.
  if (::lstat(candidate.c_str(), &st) == 0) return candidate;
  DIR* dir = ::opendir(base.c_str());
  if (dir != nullptr) {
    while (dirent* e = ::readdir(dir)) {
      if (EqualsIgnoreCase(FromUtf8(e->d_name), name)) {
        candidate = base + "/" + e->d_name;
        ::closedir(dir);
        return candidate;
      }
    }
    ::closedir(dir);
  }
  *exists = false;
  return candidate;
}

// True when a file system is mounted at |folder|: it lies on another device
// than its parent (ntfs-3g and FUSE mounts have their own).
bool FolderIsMounted(const std::string& folder) {
  struct stat here {};
  struct stat parent {};
  if (::stat(folder.c_str(), &here) != 0) return false;
  if (::stat((folder + "/..").c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

// Folders' names kept for creates of new files (ToLinuxPathForCreate): the
// upper-cased names of a folder as listed, valid while its stamp holds.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FolderStamp& o) const {
    return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};
struct KeptFolder {
  std::string folder;
  FolderStamp stamp;
  std::set<std::u16string> names;  // upper case
};
// A few folders, the newest last; a folder with more names is listed every time.
constexpr size_t kKeptFolders = 8;
constexpr size_t kMostKeptNames = 20000;
struct KeptFolders {
  std::mutex lock;
  std::vector<KeptFolder> folders;
};
KeptFolders& Kept() {
  static auto* kept = new KeptFolders;
  return *kept;
}

bool StampOf(const std::string& folder, FolderStamp* stamp) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *stamp = FolderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
  return true;
}

// The name in |base| equal to |name| but for case, from the kept list when
// it is up to date, else from a listing (which is then kept). "" when none.
std::string VariantIn(const std::string& base, std::u16string_view name) {
  const std::u16string upper = ToUpper(name);
  FolderStamp before;
  const bool stamped = StampOf(base, &before);
  {
    std::lock_guard<std::mutex> guard(Kept().lock);
    for (const KeptFolder& k : Kept().folders) {
      if (stamped && k.folder == base && k.stamp == before && k.names.count(upper) == 0) return {};
    }
  }
  // Not kept, changed, or the name is there in some case: list.
  std::string found;
  std::set<std::u16string> names;
  bool keep = stamped;
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return {};
  while (dirent* e = ::readdir(dir)) {
    const std::u16string n = FromUtf8(e->d_name);
    if (found.empty() && EqualsIgnoreCase(n, name)) found = e->d_name;
    if (keep && names.size() < kMostKeptNames) {
      names.insert(ToUpper(n));
    } else {
      keep = false;
    }
  }
  ::closedir(dir);
  FolderStamp after;
  // Kept only when nothing changed while it was listed, and only on NTFS
  // (ntfs-3g), whose times tell every change apart (100 ns, one request at a
  // time); a coarse clock (ext4's) could show two changes as one.
  uint8_t ntfs[4];
  if (keep && StampOf(base, &after) && after == before &&
      ::getxattr(base.c_str(), "system.ntfs_attrib_be", ntfs, sizeof(ntfs)) == 4) {
    std::lock_guard<std::mutex> guard(Kept().lock);
    std::vector<KeptFolder>& kept = Kept().folders;
    std::erase_if(kept, [&](const KeptFolder& k) { return k.folder == base; });
    if (kept.size() >= kKeptFolders) kept.erase(kept.begin());
    kept.push_back(KeptFolder{base, before, std::move(names)});
  }
  return found;
}

// The match must end at a component boundary: D:\Data covers D:\Data and D:\Data\x but not
// D:\Database. A prefix that ends in a slash itself, such as D:\, is already at one.
bool StartsWithFolder(std::u16string_view path, std::u16string_view prefix) {
  if (path.size() < prefix.size()) return false;
  if (!EqualsIgnoreCase(path.substr(0, prefix.size()), prefix)) return false;
  return path.size() == prefix.size() || IsSlash(path[prefix.size()]) ||
         (!prefix.empty() && IsSlash(prefix.back()));
}

// openat2 of |relative| ("" the folder itself) beneath the folder |dir|
// without following any link; -1 with openat2's errno (ELOOP for a link met,
// EXDEV for a way out).
int OpenBeneath(int dir, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const char* name = relative.empty() ? "." : relative.c_str();
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: the kernel could not rule out a concurrent rename; try again.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return -1;
  }
}

// What |path| names below its folder ("" the folder itself).
std::string Relative(const internal::TranslatedPath& path) {
  if (path.linux_path.size() <= path.beneath.size()) return {};
  return path.linux_path.substr(path.beneath == "/" ? 1 : path.beneath.size() + 1);
}

// The share's folder, as a descriptor to resolve beneath; -1 with errno.
int OpenShareFolder(const internal::TranslatedPath& path) {
  return ::open(path.beneath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// False (ERROR_ACCESS_DENIED) when an existing component of |path| below its
// share's folder is a symbolic link. Components that do not exist yet, and
// errors the call itself will meet (no folder, no access), pass.
bool NoLinkBeneath(const internal::TranslatedPath& path) {
  const int dir = OpenShareFolder(path);
  if (dir < 0) return true;
  std::string relative = Relative(path);
  bool refused = false;
  for (;;) {
    const int fd = OpenBeneath(dir, relative, O_PATH, 0);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno == ELOOP || errno == EXDEV) {
      refused = true;
      break;
    }
    const size_t cut = relative.rfind('/');
    if (errno != ENOENT || relative.empty()) break;
    if (cut == std::string::npos) break;  // only the last component is missing
    relative.resize(cut);
  }
  ::close(dir);
  return !refused || Fail(ERROR_ACCESS_DENIED);
}

std::u16string InitialDirectory() {
  if (const char* env = std::getenv("QVN_CWD"); env != nullptr && *env != 0) {
    return GetFullPathName(FromUtf8(env));
  }
  return MachineFact("ProgramFolder");
}

}  // namespace

namespace internal {
void ResetCurrentDirectory() {
  CurrentDirectory& c = Cwd();
  std::lock_guard<std::mutex> guard(c.lock);
  // The next GetCurrentDirectory works out the initial directory again; the Linux working
  // directory stays where it is until then.
  c.initialised = false;
  c.path.clear();
}
}  // namespace internal

std::u16string GetCurrentDirectory() {
  CurrentDirectory& c = Cwd();
  {
    // The lock is not held while the initial directory is worked out, because GetFullPathName can
    // call this function and one thread must not lock a std::mutex twice.
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.initialised) return c.path;
  }
  // First use: take over the parent's directory or start in the program folder.
  std::u16string initial = InitialDirectory();
  // A start directory without a drive, a UNC one included, is replaced by the root of C:.
  if (initial.size() < 2 || initial[1] != u':') initial = u"C:\\";
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.initialised) {
      c.path = initial;
      c.initialised = true;
    }
  }
  if (auto linux_path = ToLinuxPath(initial)) {
    if (::chdir(linux_path->c_str()) != 0) {
      // The folder may not exist on this host; the Windows form still stands.
    }
  }
  // Reads the stored path again instead of returning initial, because another thread may have
  // stored its own first.
  std::lock_guard<std::mutex> guard(c.lock);
  return c.path;
}

bool SetCurrentDirectory(std::u16string_view path) {
  if (FaultHit(FaultCall::kSetCurrentDirectory, path)) return false;
  std::u16string full = GetFullPathName(path);
  while (full.size() > 3 && full.back() == u'\\') full.pop_back();
  auto linux_path = ToLinuxPath(full);
  if (!linux_path) return false;
  struct stat st {};
  if (::stat(linux_path->c_str(), &st) != 0) {
    return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  // The stored path changes only after chdir succeeds, so a failure here leaves both directories
  // as they were.
  if (::chdir(linux_path->c_str()) != 0) return FailErrno();
  CurrentDirectory& c = Cwd();
  std::lock_guard<std::mutex> guard(c.lock);
  c.path = full;
  c.initialised = true;
  return true;
}

bool IsDevicePath(std::u16string_view path) {
  return path.size() >= 4 && IsSlash(path[0]) && IsSlash(path[1]) &&
         (path[2] == u'.' || path[2] == u'?') && IsSlash(path[3]);
}

std::u16string GetFullPathName(std::u16string_view path) {
  if (path.empty()) return GetCurrentDirectory();
  const bool trailing = IsSlash(path.back());
  if (IsDevicePath(path)) {
    // Device and GLOBALROOT names stay as they are (only slashes unified).
    std::u16string out(path);
    for (auto& ch : out) {
      if (ch == u'/') ch = u'\\';
    }
    return out;
  }
  if (path.size() >= 2 && IsSlash(path[0]) && IsSlash(path[1])) {
    // UNC: \\server\share\rest; "." and ".." never climb above the share.
    auto parts = SplitComponents(path.substr(2));
    if (parts.size() < 2) return u"\\\\" + Normalise(u"", path.substr(2), trailing);
    std::u16string root = u"\\\\" + parts[0] + u"\\" + parts[1];
    std::u16string rest;
    for (size_t i = 2; i < parts.size(); ++i) rest += u"\\" + parts[i];
    std::u16string full = Normalise(root + u"\\", rest, trailing);
    if (full.size() == root.size() + 1) full.pop_back();
    return full;
  }
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
    std::u16string drive = ToUpper(path.substr(0, 2));
    if (path.size() >= 3 && IsSlash(path[2])) {
      return Normalise(drive + u"\\", path.substr(3), trailing);
    }
    // "D:name": relative to the current directory when it is on D:, else to D:'s root.
    const std::u16string cwd = GetCurrentDirectory();
    if (EqualsIgnoreCase(DriveOf(cwd), drive)) {
      return Normalise(
          drive + u"\\",
          cwd.substr(std::min<size_t>(3, cwd.size())) + u"\\" + std::u16string(path.substr(2)),
          trailing);
    }
    return Normalise(drive + u"\\", path.substr(2), trailing);
  }
  const std::u16string cwd = GetCurrentDirectory();
  if (IsSlash(path[0])) return Normalise(DriveOf(cwd) + u"\\", path.substr(1), trailing);
  if (cwd.size() >= 2 && cwd[0] == u'\\' && cwd[1] == u'\\') {
    return GetFullPathName(cwd + u"\\" + std::u16string(path));
  }
  return Normalise(DriveOf(cwd) + u"\\",
                   cwd.substr(std::min<size_t>(3, cwd.size())) + u"\\" + std::u16string(path),
                   trailing);
}

namespace internal {

int OpenTranslated(const TranslatedPath& path, int flags, mode_t mode) {
  if (path.beneath.empty()) return ::open(path.linux_path.c_str(), flags | O_CLOEXEC, mode);
  const int dir = OpenShareFolder(path);
  if (dir < 0) return -1;
  const int fd = OpenBeneath(dir, Relative(path), flags, mode);
  const int error = errno;
  ::close(dir);
  errno = error == ELOOP || error == EXDEV ? EACCES : error;
  return fd;
}

int MakeFolderTranslated(const TranslatedPath& path, mode_t mode) {
  if (path.beneath.empty()) return ::mkdir(path.linux_path.c_str(), mode);
  const std::string relative = Relative(path);
  if (relative.empty()) {
    errno = EEXIST;  // the share's folder itself
    return -1;
  }
  const int dir = OpenShareFolder(path);
  if (dir < 0) return -1;
  const size_t cut = relative.rfind('/');
  const int parent = cut == std::string::npos
                         ? dir
                         : OpenBeneath(dir, relative.substr(0, cut), O_PATH | O_DIRECTORY, 0);
  int error = errno;
  int result = -1;
  if (parent >= 0) {
    const std::string name = cut == std::string::npos ? relative : relative.substr(cut + 1);
    result = ::mkdirat(parent, name.c_str(), mode);
    error = errno;
    if (parent != dir) ::close(parent);
  }
  ::close(dir);
  errno = error == ELOOP || error == EXDEV ? EACCES : error;
  return result;
}

namespace {

// TranslatePath's work; with |for_create| the last component is left to the
// create (see TranslatePathForCreate).
std::optional<TranslatedPath> Translate(std::u16string_view windows_path, bool for_create,
                                        bool* variant) {
  if (IsDevicePath(windows_path)) {
    Fail(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  const std::u16string full = GetFullPathName(windows_path);
  std::string base;
  std::u16string rest;
  size_t best = 0;
  bool remote_drive = false;
  const bool unc = full.size() >= 2 && full[0] == u'\\' && full[1] == u'\\';
  if (unc) {
    // Shares resolve only while the host is connected to them (network.h).
    if (!internal::ResolveConnectedShare(full, &base, &rest)) return std::nullopt;
  } else if (full.size() < 3 || full[1] != u':') {
    Fail(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  // The longest folder mapping that covers the path wins over the drive.
  for (const FolderMapping& m : unc ? std::vector<FolderMapping>() : ListFolderMappings()) {
    if (m.windows_prefix.size() > best && StartsWithFolder(full, m.windows_prefix)) {
      best = m.windows_prefix.size();
      base = m.linux_folder;
      rest = full.substr(best);
    }
  }
  if (!unc && best == 0) {
    auto drive = FindDrive(full[0]);
    if (!drive || drive->folder.empty()) {
      Fail(ERROR_PATH_NOT_FOUND);
      return std::nullopt;
    }
    // A locked volume's files are not there to open (its mount is down).
    if (!drive->raw.empty() && internal::DriveFilesLocked(drive->letter)) {
      Fail(ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
    // A volume's files are seen only while its file system is mounted at the
    // drive's folder; the bare folder below is not the volume, and what were
    // written there would be hidden by the next mount.
    if (!drive->raw.empty() && !drive->mount.empty() && !FolderIsMounted(drive->folder)) {
      Fail(ERROR_NOT_READY);
      return std::nullopt;
    }
    base = drive->folder;
    rest = full.substr(2);
    remote_drive = drive->type == DriveType::kRemote;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  bool exists = true;
  TranslatedPath out;
  out.linux_path = base;
  const std::vector<std::u16string> parts = SplitComponents(rest);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::u16string& part = parts[i];
    if (!IsValidComponent(part)) {
      Fail(ERROR_INVALID_NAME);
      return std::nullopt;
    }
    if (for_create && i + 1 == parts.size() && exists) {
      const std::string exact = ToUtf8(part);
      const std::string other = VariantIn(out.linux_path, part);
      *variant = !other.empty() && other != exact;
      out.linux_path =
          (out.linux_path == "/" ? "/" : out.linux_path + "/") + (*variant ? other : exact);
      break;
    }
    out.linux_path = JoinResolved(out.linux_path, part, &exists);
  }
  if (unc || remote_drive) {
    // A share's server keeps every path beneath the share.
    out.beneath = base;
    if (!NoLinkBeneath(out)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<TranslatedPath> TranslatePath(std::u16string_view windows_path) {
  return Translate(windows_path, false, nullptr);
}

std::optional<TranslatedPath> TranslatePathForCreate(std::u16string_view windows_path,
                                                     bool* variant) {
  *variant = false;
  return Translate(windows_path, true, variant);
}

void NoteCreated(const std::string& linux_path) {
  const size_t cut = linux_path.find_last_of('/');
  if (cut == std::string::npos) return;
  const std::string folder = cut == 0 ? "/" : linux_path.substr(0, cut);
  FolderStamp now;
  const bool stamped = StampOf(folder, &now);
  std::lock_guard<std::mutex> guard(Kept().lock);
  std::vector<KeptFolder>& kept = Kept().folders;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->folder != folder) continue;
    if (!stamped || it->names.size() >= kMostKeptNames) {
      kept.erase(it);
      return;
    }
    it->names.insert(ToUpper(FromUtf8(std::string_view(linux_path).substr(cut + 1))));
    it->stamp = now;
    return;
  }
}

}  // namespace internal

std::optional<std::string> ToLinuxPath(std::u16string_view windows_path) {
  std::optional<internal::TranslatedPath> path = internal::TranslatePath(windows_path);
  if (!path) return std::nullopt;
  return std::move(path->linux_path);
}

std::optional<std::u16string> ToWindowsPath(std::string_view linux_path) {
  // Compares with regard to case and only up to a component boundary: /srv/d covers /srv/d/x but
  // not /srv/data.
  auto covers = [&](const std::string& folder) {
    if (folder.empty() || linux_path.size() < folder.size()) return false;
    if (linux_path.substr(0, folder.size()) != folder) return false;
    return linux_path.size() == folder.size() || linux_path[folder.size()] == '/' ||
           folder.back() == '/';
  };
  auto convert = [&](std::u16string prefix, const std::string& folder) {
    std::u16string tail = FromUtf8(linux_path.substr(folder.size()));
    for (auto& ch : tail) {
      if (ch == u'/') ch = u'\\';
    }
    if (!tail.empty() && tail[0] == u'\\' && !prefix.empty() && prefix.back() == u'\\') {
      tail.erase(0, 1);
    }
    return prefix + tail;
  };
  size_t best = 0;
  std::optional<std::u16string> result;
  for (const FolderMapping& m : ListFolderMappings()) {
    if (m.linux_folder.size() > best && covers(m.linux_folder)) {
      best = m.linux_folder.size();
      result = convert(m.windows_prefix, m.linux_folder);
    }
  }
  for (const DriveEntry& d : ListDrives()) {
    // best carries over from the mappings, so a drive wins only with a strictly longer folder; on
    // a tie the mapping stays.
    if (d.folder.size() > best && covers(d.folder)) {
      best = d.folder.size();
      result = convert(std::u16string(1, d.letter) + u":\\", d.folder);
    }
  }
  return result;
}

}  // namespace platform
