#include "platform/filter_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/attach.h"
#include "platform/error.h"
#include "platform/filter_protocol.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/volume_tools.h"

extern char** environ;

namespace platform {

namespace internal {

// MSG_NOSIGNAL turns a peer that has closed into an EPIPE error, so the caller gets false instead
// of being killed by SIGPIPE. A size of 0 succeeds without touching data, which Exchange relies on
// for requests without input.
bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all bytes came; a negative value here includes a receive
    // timeout set on the socket. Either way the bytes already stored are a partial message.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace internal

namespace {

void SetReason(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Real-time pauses while waiting for the daemon, an outside process: not the
// system's own pauses, so not scaled by the layer's clock.
void PauseMs(unsigned ms) { ::usleep(ms * 1000); }

std::string LetterName(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

std::string SocketPath() { return FilterFolder() + "/control.sock"; }
std::string PidPath() { return FilterFolder() + "/qvnfilterd.pid"; }

// One request on a fresh connection; false when no daemon answers.
bool Exchange(uint32_t code, char16_t letter, std::span<const uint8_t> in, uint32_t out_capacity,
              uint32_t* error, std::vector<uint8_t>* out) {
  const std::string path = SocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminator must both fit in sun_path, so a path of exactly that size is
  // refused as well.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A daemon that hangs must not hang the caller forever.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (ok) {
    uint8_t header[internal::kFilterRequestHeaderSize];
    internal::StoreFilterRequestHeader(
        {code, letter, static_cast<uint32_t>(in.size()), out_capacity}, header);
    ok = internal::SendAll(fd, header, sizeof(header)) &&
         internal::SendAll(fd, in.data(), in.size());
  }
  uint8_t response[internal::kFilterResponseHeaderSize];
  ok = ok && internal::ReceiveAll(fd, response, sizeof(response));
  if (ok) {
    *error = LoadLittleEndian32(response);
    // The length comes from the peer, so it is checked against the capacity that was asked for
    // before any memory is sized by it. With a capacity of 0, as for a ping, only an empty answer
    // passes.
    const uint32_t size = LoadLittleEndian32(response + 4);
    ok = size <= out_capacity;
    if (ok) {
      out->resize(size);
      ok = internal::ReceiveAll(fd, out->data(), size);
    }
  }
  ::close(fd);
  return ok;
}

// Where qvnfilterd is: a program of the host, else beside this program.
std::string FindDaemonProgram() {
  std::string found = FindProgram(u"qvnfilterd");
  if (!found.empty()) return found;
  char self[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<size_t>(n));
  // Cuts the program's own name off: "/opt/q/bin/tool" becomes "/opt/q/bin", and the first
  // candidate is then "/opt/q/bin/standins/qvnfilterd". The first executable one wins.
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string& candidate :
       {dir + "/standins/qvnfilterd", dir + "/qvnfilterd", dir + "/../bin/standins/qvnfilterd"}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Blank lines are skipped, so the result is the last line with text, or empty when the log is
// missing or has none.
std::string LastLogLine() {
  std::ifstream log(FilterFolder() + "/qvnfilterd.log");
  std::string line, last;
  while (std::getline(log, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

// The daemon's own codes, such as kFilterPing and kFilterStatus, give false here.
bool IsFilterControlCode(uint32_t code) {
  return code == IOCTL_GETBITMAP || code == IOCTL_GETGRANULARITY || code == IOCTL_FINISH ||
         code == IOCTL_PROBE;
}

uint32_t FilterControl(char16_t letter, uint32_t code, std::span<const uint8_t> in,
                       std::vector<uint8_t>* out) {
  // Only the size of *out is used, not its contents. The cap matters because
  // ParseFilterRequestHeader refuses a larger capacity: a 300 MiB buffer is announced as 256 MiB.
  const uint32_t capacity =
      static_cast<uint32_t>(std::min<size_t>(out->size(), internal::kFilterMaxPayload));
  uint32_t error = ERROR_SUCCESS;
  std::vector<uint8_t> answer;
  // A failed connection, a timeout and a broken or oversized answer all end here. An error the
  // daemon itself reports does not: it is returned below along with the bytes that came with it.
  if (!Exchange(code, ToUpper(std::u16string(1, letter))[0], in, capacity, &error, &answer)) {
    out->clear();
    return ERROR_INVALID_FUNCTION;
  }
  *out = std::move(answer);
  return error;
}

// ---------------------------------------------------------------------------

std::vector<std::u16string> ParseMultiString(std::span<const uint8_t> bytes) {
  std::vector<std::u16string> entries;
  std::u16string entry;
  // Takes two bytes per character and ignores an odd last byte: with 5 bytes the loop runs for i =
  // 0 and 2 only.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(LoadLittleEndian16(bytes.data() + i));
    if (c != 0) {
      entry.push_back(c);
      continue;
    }
    if (entry.empty()) break;
    entries.push_back(std::move(entry));
    // A moved-from string has an unspecified value, so it is cleared before the next entry is
    // collected.
    entry.clear();
  }
  // Keeps a last entry whose terminator is missing. After the break above entry is empty, so
  // nothing is added twice.
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

// The single entry "QVN" gives (3 + 1 + 1) * 2 = 10 bytes. An empty string among the entries would
// read back as the end of the list, and ParseMultiString would drop all that follows it.
std::vector<uint8_t> StoreMultiString(const std::vector<std::u16string>& entries) {
  std::vector<uint8_t> out;
  auto put = [&out](char16_t c) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  };
  for (const std::u16string& e : entries) {
    for (char16_t c : e) put(c);
    put(0);
  }
  put(0);
  return out;
}

namespace {

// Asks for the type and size first, then for the data. Any failure or another value type gives an
// empty list, so callers cannot tell these cases from a list without entries.
std::vector<std::u16string> ReadUpperFilters() {
  RegKey key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kVolumeClassKey, KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  uint32_t type = 0, size = 0;
  if (RegQueryValueEx(key, kUpperFiltersValue, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ) {
    return {};
  }
  std::vector<uint8_t> bytes(size);
  if (RegQueryValueEx(key, kUpperFiltersValue, &type, bytes.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  bytes.resize(size);
  return ParseMultiString(bytes);
}

}  // namespace

bool FilterEnabled() {
  for (const std::u16string& e : ReadUpperFilters()) {
    if (e == kFilterName) return true;
  }
  return false;
}

uint32_t SetFilterEnabled(bool enabled) {
  RegKey key;
  uint32_t rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, kVolumeClassKey, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::u16string> entries = ReadUpperFilters();
  if (enabled) {
    for (const std::u16string& e : entries) {
      if (e == kFilterName) return ERROR_SUCCESS;
    }
    entries.emplace_back(kFilterName);
  } else {
    std::erase_if(entries, [](const std::u16string& e) { return e == kFilterName; });
  }
  return RegSetValueEx(key, kUpperFiltersValue, REG_MULTI_SZ, StoreMultiString(entries));
}

// ---------------------------------------------------------------------------

std::string FilterFolder() { return HostPath("filter"); }

std::string FilterFilePath(char16_t letter) {
  return FilterFolder() + "/mnt/" + LetterName(ToUpper(std::u16string(1, letter))[0]);
}

bool FilterDaemonRunning() {
  const int fd = ::open(PidPath().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  // Asks whether a write lock on the first byte could be placed, without placing it. The kernel
  // sets l_type to F_UNLCK when it could; anything else means another open description holds a
  // lock. The pid file existing proves nothing by itself.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

int FilterDaemonPid() {
  // The number in the file counts only while the lock is held, since a file left behind may name a
  // process that is gone. Unreadable text leaves pid at 0.
  if (!FilterDaemonRunning()) return 0;
  std::ifstream in(PidPath());
  int pid = 0;
  in >> pid;
  return pid > 0 ? pid : 0;
}

bool FilterServes(char16_t letter) {
  struct stat st {};
  return ::stat(FilterFilePath(letter).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FilterServesVolumes() {
  if (!FilterDaemonRunning()) return false;
  DIR* dir = ::opendir((FilterFolder() + "/mnt").c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    // A volume's file is named by its letter alone (disks and snapshots are longer).
    const char c = e->d_name[0];
    if (e->d_name[1] == 0 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

namespace {

// The drives of attached disks whose mounts a stop of the daemon took down
// come back once it serves their disks again (it does so from its records).
void RemountAttachedDrives() {
  for (const DriveEntry& d : ListDrives()) {
    if (d.mount != kAttachedMount || d.folder.empty() || IsMountPoint(d.folder)) continue;
    std::optional<AttachedDisk> disk = FindAttachedVolume(d.volume_guid);
    if (!disk || disk->partition.empty()) continue;
    RunTool({"ntfs-3g", "-o", NtfsMountOptions(disk->read_only ? "ro" : "rw,big_writes"),
             disk->partition, d.folder});
  }
}

}  // namespace

bool RescanFilter() {
  uint32_t rc = 0;
  std::vector<uint8_t> none;
  return Exchange(internal::kFilterPing, 0, {}, 0, &rc, &none);
}

bool StartFilterDaemon(std::string* error) {
  uint32_t rc = 0;
  std::vector<uint8_t> none;
  if (FilterDaemonRunning() && Exchange(internal::kFilterPing, 0, {}, 0, &rc, &none)) return true;
  const std::string program = FindDaemonProgram();
  if (program.empty()) {
    SetReason(error, "qvnfilterd: not found");
    return false;
  }
  // The daemon forks into the background and its first process exits once
  // the mount and the socket are up (0) or setting up failed (1).
  std::vector<std::string> env_text = {"QVN_HOST=" + HostRoot()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QVN_HOST=", 9) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg0 = program, arg1 = "--daemon";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    SetReason(error, "qvnfilterd: " + std::string(std::strerror(spawned)));
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string last = LastLogLine();
    SetReason(error, last.empty() ? "qvnfilterd did not start" : last);
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    if (Exchange(internal::kFilterPing, 0, {}, 0, &rc, &none)) {
      RemountAttachedDrives();
      return true;
    }
    PauseMs(25);
  }
  SetReason(error, "qvnfilterd does not answer");
  return false;
}

bool StopFilterDaemon(std::string* error) {
  // Take the file systems off the filter first: a mount whose device goes
  // away mid-write would be damaged.
  for (const DriveEntry& d : ListDrives()) {
    if ((d.mount != "filter" && d.mount != kAttachedMount) || d.folder.empty() ||
        !IsMountPoint(d.folder)) {
      continue;
    }
    std::string why;
    if (!UnmountFolder(d.folder, &why)) {
      SetReason(error, LetterName(d.letter) + ": " + why);
      return false;
    }
  }
  const int pid = FilterDaemonPid();
  if (pid == 0) return true;
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    SetReason(error, "qvnfilterd: " + std::string(std::strerror(errno)));
    return false;
  }
  for (int i = 0; i < 1200; ++i) {
    // The pid file's lock goes with the daemon's last descriptor.
    if (!FilterDaemonRunning()) return true;
    PauseMs(25);
  }
  SetReason(error, "qvnfilterd does not stop");
  return false;
}

std::optional<std::string> FilterStatus() {
  uint32_t rc = 0;
  std::vector<uint8_t> text;
  if (!Exchange(internal::kFilterStatus, 0, {}, internal::kFilterMaxPayload, &rc, &text)) {
    return std::nullopt;
  }
  return std::string(text.begin(), text.end());
}

std::string FilterDiskPath(uint32_t disk, bool partition) {
  return FilterFolder() + "/mnt/Disk" + std::to_string(disk) + (partition ? "p1" : "");
}

namespace {

// A daemon request with a text input and no output; |unanswered| when no
// daemon answers.
uint32_t TextRequest(uint32_t code, const std::string& text, uint32_t unanswered) {
  uint32_t rc = 0;
  std::vector<uint8_t> none;
  if (!Exchange(code, 0,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                0, &rc, &none)) {
    return unanswered;
  }
  return rc;
}

}  // namespace

uint32_t FilterAttachDisk(uint32_t disk, const std::string& linux_path) {
  return TextRequest(internal::kFilterAttach, std::to_string(disk) + "\n" + linux_path + "\n",
                     ERROR_INVALID_FUNCTION);
}

uint32_t FilterDetachDisk(uint32_t disk) {
  return TextRequest(internal::kFilterDetach, std::to_string(disk) + "\n", ERROR_FILE_NOT_FOUND);
}

bool MountFilteredDrive(const DriveEntry& drive, std::string* error) {
  if (drive.folder.empty()) {
    SetReason(error, "the drive has no folder");
    return false;
  }
  if (!FilterServes(drive.letter)) {
    SetReason(error, "the filter does not serve drive " + LetterName(drive.letter) + ":");
    return false;
  }
  std::error_code ec;
  if (std::filesystem::create_directories(drive.folder, ec)) {
    std::filesystem::permissions(drive.folder, std::filesystem::perms::owner_all, ec);
  }
  if (IsMountPoint(drive.folder)) {
    SetReason(error, drive.folder + ": already mounted");
    return false;
  }
  std::string out;
  if (RunTool({"ntfs-3g", "-o", NtfsMountOptions("rw,big_writes"), FilterFilePath(drive.letter),
               drive.folder},
              &out) != 0 ||
      !IsMountPoint(drive.folder)) {
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    const size_t nl = out.rfind('\n');
    SetReason(error, "ntfs-3g: " + (nl == std::string::npos ? out : out.substr(nl + 1)));
    return false;
  }
  return true;
}

}  // namespace platform
