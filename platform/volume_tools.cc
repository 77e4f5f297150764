/*
 * Drives external command-line tools to create, fill, mount, unmount and grow NTFS volumes, and
 * copies raw volumes into disk images itself. The tool calls go through RunTool, whose exit status
 * decides success and whose captured text SetError cuts down to the reason handed back. Mount
 * state is not remembered here: FindMount reads it afresh from the kernel's mount table, which
 * also tells UnmountFolder which backing to wait for and which loop device to detach. A loop
 * device made for a mount lives until that unmount, while one made for a resize is gone before
 * ExtendNtfs returns.
 */
#include "platform/volume_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

// Trailing newlines and spaces go first, or the last line would be empty: "a\nb\n" gives "b". A
// null |error| discards the text.
void SetError(std::string* error, std::string text) {
  if (error != nullptr) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // One line: the last line a tool printed says most.
    const size_t nl = text.rfind('\n');
    *error = nl == std::string::npos ? text : text.substr(nl + 1);
  }
}

std::string FindTool(const std::string& name) {
  // A name with a slash is taken as it is, unchecked; posix_spawn reports it if it cannot run.
  if (name.find('/') != std::string::npos) return name;
  std::string dirs;
  if (const char* path = ::getenv("PATH")) dirs = path;
  // The fixed folders come after PATH's, so PATH wins, yet the system tools are still found when
  // PATH is unset or lacks the sbin folders.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(dirs);
  std::string dir;
  while (std::getline(list, dir, ':')) {
    // An empty PATH element would mean the current directory to a shell; here it is skipped.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// One mountinfo line's mount point and source, for |folder| (resolved).
bool FindMount(const std::string& folder, std::string* source) {
  char resolved[PATH_MAX];
  // The mount table lists resolved paths, so a folder named through a symbolic link must be
  // resolved before comparing.
  if (::realpath(folder.c_str(), resolved) == nullptr) return false;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (point != resolved) continue;
    // The number of optional fields before the " - " separator varies, so type and source are
    // counted from there: in "36 35 7:0 / /mnt rw shared:1 - fuseblk /dev/loop0 rw" the tail
    // starts at "fuseblk" and the source is "/dev/loop0".
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, src;
    tail >> type >> src;
    if (source != nullptr) *source = src;
    found = true;  // the last one listed is the one on top
  }
  return found;
}

// True for an ntfs-3g daemon (its name as the kernel keeps it).
bool IsNtfs3gDaemon(const char* pid) {
  std::ifstream comm(std::string("/proc/") + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  // rfind with position 0 tests for a prefix, so "mount.ntfs-3g" matches too.
  return name == "ntfs-3g" || name.rfind("mount.ntfs", 0) == 0;
}

// True while an ntfs-3g daemon has |path| open (one still shutting down).
// Other holders of a backing (the volume filter's daemon, a raw handle of
// another process) stay open for good and are not waited for.
bool SomeProcessHasOpen(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return false;
  bool open = false;
  while (dirent* p = ::readdir(procs)) {
    // Process folders in /proc have numeric names; the other entries are skipped.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    if (std::atoi(p->d_name) == ::getpid()) continue;  // this process's own handles
    if (!IsNtfs3gDaemon(p->d_name)) continue;
    const std::string fds_path = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fds_path.c_str());
    // The process may have ended since it was listed, or its descriptors may not be readable; the
    // scan goes on with the next one.
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const ssize_t n =
          ::readlink((fds_path + "/" + f->d_name).c_str(), target, sizeof(target) - 1);
      // readlink does not end its result with a null, so the comparison uses the returned length.
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == resolved) open = true;
    }
    ::closedir(fds);
    if (open) break;
  }
  ::closedir(procs);
  return open;
}

// The bytes of a file, or of a block device (a loop volume).
int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // stat reports no useful size for a block device; that one is asked of the driver below.
  if (!S_ISBLK(st.st_mode)) return static_cast<int64_t>(st.st_size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t bytes = 0;
  const bool ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  ::close(fd);
  return ok ? static_cast<int64_t>(bytes) : -1;
}

}  // namespace

int RunTool(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return 127;
  const std::string program = FindTool(argv[0]);
  if (program.empty()) {
    if (output != nullptr) *output = argv[0] + ": not found";
    return 127;
  }
  // Output goes to an anonymous file rather than a pipe: a daemon the tool
  // leaves behind keeps its descriptors, and a pipe would never end.
  int out = -1;
  if (output != nullptr) {
    out = ::memfd_create("qvn-tool-output", MFD_CLOEXEC);
  } else {
    out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input, a tool that asks a question reads end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    // The duplicates on 1 and 2 survive the exec, while |out| itself is close-on-exec and does not
    // leak into the tool.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  }
  std::vector<char*> args;
  // The pointers refer into |argv|, which outlives the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) {
    if (out >= 0) ::close(out);
    if (output != nullptr) *output = argv[0] + ": " + std::strerror(rc);
    return 127;
  }
  int status = 0;
  // A signal handled in this process can interrupt the wait; without the retry the status would be
  // read before the tool had ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) {
    output->clear();
    if (out >= 0) {
      char buffer[4096];
      off_t at = 0;
      ssize_t n;
      // The tool shares this descriptor's file offset and leaves it behind its output, so reading
      // goes by explicit position from 0.
      while ((n = ::pread(out, buffer, sizeof(buffer), at)) > 0) {
        output->append(buffer, static_cast<size_t>(n));
        at += n;
      }
    }
  }
  if (out >= 0) ::close(out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a tool killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

bool MakeNtfsImage(const std::string& image, int64_t size, std::u16string_view label,
                   std::string* error, uint32_t cluster_size, int64_t hidden_sectors) {
  if (size < 1024 * 1024) {
    SetError(error, "volume too small");
    return false;
  }
  ::unlink(image.c_str());
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate sets the size without writing data, so the image starts out sparse.
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    SetError(error, image + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  std::string out;
  // -F lets mkntfs work on a regular file instead of a block device; -Q skips clearing the
  // clusters.
  const int rc = RunTool({"mkntfs", "-F", "-Q", "-s", "512", "-c", std::to_string(cluster_size),
                          "-p", std::to_string(hidden_sectors), "-L", ToUtf8(label), image},
                         &out);
  if (rc != 0) {
    SetError(error, "mkntfs: " + out);
    return false;
  }
  return true;
}

bool NtfsCopyIn(const std::string& image, const std::string& source, const std::string& ntfs_path,
                std::string* error) {
  std::string out;
  const int rc = RunTool({"ntfscp", "-f", image, source, ntfs_path}, &out);
  if (rc != 0) {
    SetError(error, "ntfscp: " + out);
    return false;
  }
  return true;
}

bool CopyIntoImage(const std::string& from, const std::string& to, int64_t offset, int64_t length,
                   std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The message is built before the descriptors close, since close may change errno.
  auto fail = [&](const std::string& what) {
    SetError(error, what + ": " + std::strerror(errno));
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return false;
  };
  if (in < 0) return fail(from);
  if (out < 0) return fail(to);
  struct stat st {};
  if (::fstat(out, &st) != 0) return fail(to);
  // Grows but never shrinks |to|. Setting the length first also covers a hole at the end of the
  // source, for which nothing is written.
  if (st.st_size < offset + length && ::ftruncate(out, offset + length) != 0) return fail(to);
  std::vector<char> buffer(1 << 20);
  for (int64_t done = 0; done < length;) {
    // Walk data and holes so a sparse volume stays sparse in the disk.
    off_t data = ::lseek(in, done, SEEK_DATA);
    // SEEK_DATA fails with ENXIO when nothing but a hole remains, which ends the copy.
    if (data < 0 || data >= length) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    // Data may run on past the part asked for; the copy is cut at |length|.
    if (hole < 0 || hole > length) hole = length;
    for (int64_t at = data; at < hole;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), hole - at));
      const ssize_t n = ::pread(in, buffer.data(), want, at);
      // No bytes inside a data run counts as failure too; otherwise |at| would stop advancing and
      // the loop would not end.
      if (n <= 0) return fail(from);
      if (::pwrite(out, buffer.data(), static_cast<size_t>(n), offset + at) != n) return fail(to);
      at += n;
    }
    done = hole;
  }
  // Late write errors surface here, before success is reported.
  if (::fsync(out) != 0) return fail(to);
  ::close(in);
  ::close(out);
  return true;
}

bool IsMountPoint(const std::string& folder) { return FindMount(folder, nullptr); }

// "rw" becomes "rw,no_def_opts,silent,nonempty".
std::string NtfsMountOptions(std::string_view options) {
  // no_def_opts drops ntfs-3g's allow_other, silent and nonempty; the last
  // two are given back.
  return std::string(options) + ",no_def_opts,silent,nonempty";
}

bool MountNtfsDrive(const DriveEntry& drive, std::string* error) {
  if (drive.raw.empty() || drive.folder.empty()) {
    SetError(error, "the drive has no raw backing or no folder");
    return false;
  }
  ::mkdir(drive.folder.c_str(), 0700);
  // With "nonempty" among the options, a second mount could stack on the first and hide it, so it
  // is refused here.
  if (IsMountPoint(drive.folder)) {
    SetError(error, drive.folder + ": already mounted");
    return false;
  }
  std::string device = drive.raw;
  const int64_t backing_size = FileSize(drive.raw);
  std::string out;
  bool loop = false;
  // A zero length means up to the end of the backing. For a 100 MiB backing, offset 0 with length
  // 0 or 100 MiB mounts it directly; offset 1 MiB, or length 50 MiB, needs a loop device.
  if (drive.offset != 0 || (drive.length != 0 && drive.length < backing_size - drive.offset)) {
    std::vector<std::string> args = {"losetup", "--find", "--show", "--offset",
                                     std::to_string(drive.offset)};
    if (drive.length != 0) {
      args.push_back("--sizelimit");
      args.push_back(std::to_string(drive.length));
    }
    args.push_back(drive.raw);
    if (RunTool(args, &out) != 0) {
      SetError(error, "losetup: " + out);
      return false;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    device = out;
    loop = true;
  }
  if (RunTool({"ntfs-3g", "-o", NtfsMountOptions("rw"), device, drive.folder}, &out) != 0 ||
      !IsMountPoint(drive.folder)) {
    SetError(error, "ntfs-3g: " + out);
    // Without this the loop device would stay attached after a failed mount.
    if (loop) RunTool({"losetup", "-d", device});
    return false;
  }
  return true;
}

// The source is looked up before unmounting, as its table entry vanishes with the mount. The wait
// for the daemon is bounded at 200 pauses of 50 ms, about 10 seconds, after which the unmount
// still counts as done.
bool UnmountFolder(const std::string& folder, std::string* error) {
  std::string source;
  if (!FindMount(folder, &source)) return true;
  std::string out;
  if (RunTool({"fusermount", "-u", folder}, &out) != 0 && RunTool({"umount", folder}, &out) != 0) {
    SetError(error, "umount: " + out);
    return false;
  }
  // fusermount returns before the daemon has written its last metadata and
  // closed the backing; wait for that, so the raw bytes are final.
  for (int i = 0; i < 200 && !source.empty() && source[0] == '/' && SomeProcessHasOpen(source);
       ++i) {
    ::usleep(50 * 1000);  // real time: an outside daemon, not the system's own pause
  }
  // Comes after the wait, because the daemon holds the loop device open until it exits. Any other
  // source is left as it is.
  if (source.rfind("/dev/loop", 0) == 0) RunTool({"losetup", "-d", source});
  return true;
}

bool ExtendNtfs(const DriveEntry& drive, int64_t bytes, std::string* error) {
  // A loop device of its own: ntfsresize locks the device it opens, which
  // the share locks of an open raw handle on the backing would refuse.
  std::string out;
  // With no length given, the partition runs to the end of the backing: 100 MiB with offset 1 MiB
  // leaves 99 MiB. This limit bounds how far ntfsresize can grow the volume.
  const int64_t length = drive.length != 0 ? drive.length : FileSize(drive.raw) - drive.offset;
  if (RunTool({"losetup", "--find", "--show", "--offset", std::to_string(drive.offset),
               "--sizelimit", std::to_string(length), drive.raw},
              &out) != 0) {
    SetError(error, "losetup: " + out);
    return false;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  const std::string device = out;
  const int rc = RunTool(
      {"ntfsresize", "--force", "--no-progress-bar", "--size", std::to_string(bytes), device},
      &out);
  // Detached before |rc| is looked at, so success and failure both release it. No output is
  // passed, which keeps ntfsresize's text in |out| for the error.
  RunTool({"losetup", "-d", device});
  if (rc != 0) {
    SetError(error, "ntfsresize: " + out);
    return false;
  }
  return true;
}

// Returns -1 for text it does not accept. "64K" reads 64, then shifts by 10 bits to 65536. Units
// must match exactly, so "64KB" and "64 K" are refused.
int64_t ParseSize(std::string_view text) {
  if (text.empty()) return -1;
  int64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the next multiplication by 10 cannot overflow however long the
    // number is.
    if (value > (int64_t{1} << 50)) return -1;
  }
  // A unit without digits, such as "K", is no size.
  if (i == 0) return -1;
  std::string_view unit = text.substr(i);
  if (unit == "" || unit == "B") return value;
  if (unit == "K" || unit == "k" || unit == "KiB") return value << 10;
  if (unit == "M" || unit == "m" || unit == "MiB") return value << 20;
  if (unit == "G" || unit == "g" || unit == "GiB") return value << 30;
  return -1;
}

}  // namespace platform
