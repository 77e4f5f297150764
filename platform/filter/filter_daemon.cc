// Serves tracked volumes, snapshots and attached disk images as plain files in a FUSE mount, and
// takes commands over a local socket. Rescan finds volumes and recorded disks and puts them into
// files_, where FUSE operations and control requests look them up by name. A snapshot takes two
// requests: one arms a set of volumes, the next cuts them all at one instant, and in between an
// fsync on an armed volume may be held back. Setup must succeed before the control thread or the
// FUSE loop starts. Entries taken out of files_ move to retired_ rather than being freed, because
// open handles and earlier look-ups hold raw pointers to them.
#define FUSE_USE_VERSION 31
#include "platform/filter/filter_daemon.h"

#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/attach.h"
#include "platform/error.h"
#include "platform/filter/image_chain_backend.h"
#include "platform/filter_client.h"
#include "platform/filter_protocol.h"
#include "platform/host.h"
#include "platform/text.h"

namespace platform::filter {
namespace {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The stamp is in UTC. gmtime_r fills a local tm, so threads that log at once do not share one
// buffer.
void Log(const char* format, ...) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s qvnfilterd: ", stamp);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The cast keeps only the low byte, which is enough for the drive letters A to Z.
std::string LetterName(char16_t letter) { return std::string(1, static_cast<char>(letter)); }

// A folder that already exists is accepted. The chmod is needed as well, because mkdir's mode is
// reduced by the umask and does not touch an existing folder.
bool MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  ::chmod(path.c_str(), mode);
  return true;
}

}  // namespace

FilterDaemon::FilterDaemon(std::string folder) : folder_(std::move(folder)) {}

FilterDaemon::~FilterDaemon() {
  // The control thread must end first, since it polls and accepts on listen_fd_.
  StopControl();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The order matters: folders, then the pid file's lock, and only then the steps that would disturb
// a running daemon, namely detaching the mount and replacing the socket.
bool FilterDaemon::Setup(std::string* error) {
  if (!MakeFolder(folder_, 0700) || !MakeFolder(folder_ + "/maps", 0700) ||
      !MakeFolder(mount_point(), 0700)) {
    *error = folder_ + ": " + std::strerror(errno);
    return false;
  }
  const std::string pid_path = folder_ + "/qvnfilterd.pid";
  // Opened without O_TRUNC, because until the lock is held the file may carry the pid of a running
  // daemon.
  pid_fd_ = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (pid_fd_ < 0) {
    *error = pid_path + ": " + std::strerror(errno);
    return false;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // The call does not wait: it fails at once when another daemon holds the lock. The lock belongs
  // to this open file, so pid_fd_ has to stay open for as long as the daemon serves.
  if (::fcntl(pid_fd_, F_OFD_SETLK, &fl) != 0) {
    *error = "another qvnfilterd serves this host";
    ::close(pid_fd_);
    pid_fd_ = -1;
    return false;
  }
  const std::string pid_text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(pid_fd_, 0) != 0 || ::pwrite(pid_fd_, pid_text.data(), pid_text.size(), 0) !=
                                          static_cast<ssize_t>(pid_text.size())) {
    *error = pid_path + ": " + std::strerror(errno);
    return false;
  }
  // A daemon that crashed leaves its mount behind, dead; no other daemon of
  // this host runs (we hold the pid file), so it can go.
  ::umount2(mount_point().c_str(), MNT_DETACH);

  const std::string socket_path = folder_ + "/control.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte, so a path exactly as long as sun_path is
  // refused too.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    *error = socket_path + ": path too long for a socket";
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The umask belongs to the whole process, so it is put back right after the bind. With 0177
  // masked out, 0777 becomes 0600.
  const mode_t old_mask = ::umask(0177);  // the socket is born 0600
  const bool bound =
      listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(listen_fd_, 16) != 0) {
    *error = socket_path + ": " + std::strerror(errno);
    return false;
  }
  ::chmod(socket_path.c_str(), 0600);
  return true;
}

// Called with the session before the loop and with nullptr after it. The lock makes the second
// call wait for a rescan that may still be using the session.
void FilterDaemon::AttachFuse(struct ::fuse* session) {
  std::lock_guard<std::mutex> guard(rescan_lock_);
  fuse_ = session;
}

void FilterDaemon::Resize(ServedFile* file, int64_t length) {
  // Only tracked volumes can change length. Rescan passes -1 when the backing's size is unknown,
  // and that ends here as well.
  if (file->tracker == nullptr || length <= 0 || length == file->identity.length) return;
  const int64_t old_length = file->identity.length;
  // The tracker goes first because it may refuse; identity.length then changes only when the
  // served length really did.
  if (!file->tracker->SetLength(length)) {
    Log("%s: stays at length %lld while a snapshot of it lives", file->name.c_str(),
        static_cast<long long>(old_length));
    return;
  }
  {
    // StatusText and SaveMaps read the identity under the shared side of this lock.
    std::unique_lock<std::shared_mutex> write(table_lock_);
    file->identity.length = length;
  }
  Log("%s: length %lld, was %lld", file->name.c_str(), static_cast<long long>(length),
      static_cast<long long>(old_length));
  // The kernel keeps a file's size for a while: it learns the new one now.
  if (fuse_ != nullptr) fuse_invalidate_path(fuse_, ("/" + file->name).c_str());
}

// Makes files_ match the attached disks and drives found on the host. It adds files and, when
// asked, adjusts lengths, but removes nothing. FUSE threads and the control thread both come here,
// so one lock covers the whole pass; otherwise two passes could open the same volume and load its
// map twice.
void FilterDaemon::Rescan(bool lengths) {
  std::lock_guard<std::mutex> guard(rescan_lock_);
  for (const AttachedDisk& d : ListAttachedDisks()) {
    if (d.backend != "chain" || Find("Disk" + std::to_string(d.disk)) != nullptr) continue;
    {
      std::lock_guard<std::mutex> guard(disks_lock_);
      // A disk detached on request stays away even if its record is still listed; only a new
      // attach request clears the mark.
      if (detached_.count(d.disk) != 0) continue;
    }
    const uint32_t rc = AttachDisk(d.disk, d.linux_path, false);
    std::lock_guard<std::mutex> guard(disks_lock_);
    // insert tells whether the disk is new in the set, so a disk that keeps failing is logged once
    // and not at every rescan.
    if (rc != ERROR_SUCCESS && unserved_.insert(d.disk).second) {
      Log("attached disk %u not served again (error %u)", d.disk, rc);
    }
  }
  // Attached disks above are served even when the filter is off; drives are not.
  if (!FilterEnabled()) return;
  for (const DriveEntry& d : ListDrives()) {
    // An attached disk's volume stands on this daemon's own files.
    if (d.raw.empty() || d.mount == kAttachedMount) continue;
    const std::string name = LetterName(d.letter);
    if (ServedFile* served = Find(name)) {
      // The same volume, its partition grown or shrunk (the drive's length,
      // or its backing's, from the volume's offset).
      if (lengths && served->tracker != nullptr && served->identity.backing == d.raw &&
          served->identity.offset == d.offset) {
        // A drive entry with length 0 reaches to the backing's end, so its present length has to
        // be asked of the backing.
        auto* volume = dynamic_cast<VolumeBackend*>(&served->tracker->inner());
        Resize(served, d.length != 0 ? d.length : volume ? volume->BytesFromOffset() : -1);
      }
      continue;
    }
    std::string why;
    std::unique_ptr<VolumeBackend> volume = VolumeBackend::Open(d.raw, d.offset, d.length, &why);
    if (!volume) {
      Log("cannot serve %s: %s", name.c_str(), why.c_str());
      continue;
    }
    VolumeIdentity identity{d.raw, d.offset, volume->Length()};
    const std::string maps = folder_ + "/maps";
    LoadedMap loaded = LoadVolumeMap(maps, d.letter, identity);
    // Set after the map is loaded and before the volume can take a write. If the marker cannot be
    // written the volume is not served, as a crash could then leave an old map that looks current.
    if (!MarkVolumeMapDirty(maps, d.letter)) {
      Log("cannot serve %s: its dirty marker cannot be written (error %u)", name.c_str(),
          GetLastError());
      continue;
    }
    auto file = std::make_unique<ServedFile>();
    file->name = name;
    file->letter = d.letter;
    file->identity = identity;
    auto tracker =
        std::make_unique<TrackingBackend>(std::move(volume), std::move(loaded.map), loaded.trusted);
    // A borrowed pointer: backend owns the tracker. The rest of the code takes a non-null tracker
    // as the sign of a tracked volume.
    file->tracker = tracker.get();
    file->backend = std::move(tracker);
    Log("serving %s: %s offset %lld length %lld, map %s%s", name.c_str(), d.raw.c_str(),
        static_cast<long long>(d.offset), static_cast<long long>(identity.length),
        loaded.trusted ? "trusted" : "untrusted: ", loaded.reason.c_str());
    Serve(std::move(file));
  }
}

// The first file under a name wins. When the name is taken, the new file is destroyed here and the
// result is false.
bool FilterDaemon::Serve(std::unique_ptr<ServedFile> file) {
  std::unique_lock<std::shared_mutex> write(table_lock_);
  return files_.emplace(file->name, std::move(file)).second;
}

// The pointer stays usable after the lock is released, since an entry that leaves the table is
// kept in retired_. Its backend may still be swapped by a detach, so only a counted handle may go
// on using it.
ServedFile* FilterDaemon::Find(std::string_view name) {
  std::shared_lock<std::shared_mutex> read(table_lock_);
  auto it = files_.find(std::string(name));
  return it == files_.end() ? nullptr : it->second.get();
}

ServedFile* FilterDaemon::FindAndOpen(std::string_view name) {
  std::shared_lock<std::shared_mutex> read(table_lock_);
  auto it = files_.find(std::string(name));
  if (it == files_.end()) return nullptr;
  // Counted while the table lock is held: DetachDisk checks the count under the exclusive side, so
  // it either sees this handle or has already removed the file. The counter is atomic because
  // several opens can share the lock.
  it->second->open_handles.fetch_add(1);
  return it->second.get();
}

// Asks the backend while still holding the lock, because a detach replaces the backend under the
// exclusive side. Returns -1 for an unknown name.
int64_t FilterDaemon::LengthOf(std::string_view name) {
  std::shared_lock<std::shared_mutex> read(table_lock_);
  auto it = files_.find(std::string(name));
  return it == files_.end() ? -1 : it->second->backend->Length();
}

std::vector<std::string> FilterDaemon::Names() {
  std::shared_lock<std::shared_mutex> read(table_lock_);
  std::vector<std::string> names;
  for (const auto& [name, file] : files_) names.push_back(name);
  return names;
}

bool FilterDaemon::StartControl(std::string* error) {
  if (::pipe2(stop_fd_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The control thread leaves the stop signals to the FUSE loop's thread.
  sigset_t all, saved;
  sigfillset(&all);
  // A new thread inherits the signal mask of its creator, so signals are blocked just around the
  // creation and the caller's mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  control_thread_ = std::make_unique<std::thread>([this] { ControlLoop(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return true;
}

void FilterDaemon::StopControl() {
  // Does nothing when the thread was never started or has already been stopped, so the destructor
  // can call it in either case.
  if (!control_thread_) return;
  const char stop = 1;
  // The byte makes the pipe readable, which wakes the poll in ControlLoop even when it waits
  // without a limit. The pipe is closed only after the join, while nobody polls it any more.
  if (::write(stop_fd_[1], &stop, 1) != 1) {
  }
  control_thread_->join();
  control_thread_.reset();
  ::close(stop_fd_[0]);
  ::close(stop_fd_[1]);
}

// Handles one connection at a time on one thread, so a request is answered in full before the next
// is accepted.
void FilterDaemon::ControlLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_[0], POLLIN, 0}};
    // While snapshots are served their owners are looked at once a second.
    if (::poll(fds, 2, ServesSnapshots() ? 1000 : -1) < 0) {
      if (errno == EINTR) continue;
      Log("control socket: %s", std::strerror(errno));
      return;
    }
    // Checked before the listening socket, so that a stop wins over a waiting connection.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      (void)DeleteSnapshotsOfEndedOwners();
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Who asks: a snapshot belongs to the process that armed it.
    ProcessIdentity peer;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      peer.pid = static_cast<uint32_t>(credentials.pid);
      // A pid can be given to a new process after the old one ends; the start time tells the two
      // apart.
      peer.start_time = GetProcessStartTime(peer.pid);
    }
    // Without a limit, a client that connects and then stays silent would hold up all other
    // requests and the stop. The 30 seconds apply to each wait on the socket, not to the whole
    // request.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    HandleConnection(fd, peer);
    ::close(fd);
  }
}

// Reads one request and sends one response: the header with the error code and the output's size,
// then the output. A request that is cut short or has a bad header gets no answer; the connection
// is just closed.
void FilterDaemon::HandleConnection(int fd, const ProcessIdentity& peer) {
  uint8_t header[internal::kFilterRequestHeaderSize];
  internal::FilterRequestHeader h;
  if (!internal::ReceiveAll(fd, header, sizeof(header)) ||
      !internal::ParseFilterRequestHeader(header, &h)) {
    return;
  }
  std::vector<uint8_t> in(h.in_size);
  if (!internal::ReceiveAll(fd, in.data(), in.size())) return;
  std::vector<uint8_t> out;
  uint32_t error = Control(h.code, h.letter, in, h.out_capacity, &out, peer);
  // The last check for all codes: the caller never gets more than the capacity it named, and an
  // output that is too large is replaced by the error alone.
  if (out.size() > h.out_capacity) {
    error = ERROR_INSUFFICIENT_BUFFER;
    out.clear();
  }
  uint8_t response[internal::kFilterResponseHeaderSize];
  StoreLittleEndian32(response, error);
  StoreLittleEndian32(response + 4, static_cast<uint32_t>(out.size()));
  if (internal::SendAll(fd, response, sizeof(response))) {
    internal::SendAll(fd, out.data(), out.size());
  }
}

// Runs one request and returns its error code. Requests that concern the daemon as a whole come
// first; the others need a drive letter whose file is tracked.
uint32_t FilterDaemon::Control(uint32_t code, uint32_t letter, const std::vector<uint8_t>& in,
                               uint32_t out_capacity, std::vector<uint8_t>* out,
                               const ProcessIdentity& peer) {
  // An attachment's own request is answered by itself, not by a rescan that
  // would serve its record first.
  if (code == internal::kFilterAttach) return AttachRequest(in);
  if (code == internal::kFilterDetach) return DetachRequest(in);
  // Volumes added, or the filter enabled, since the last look are served
  // from the first request on, and volumes that changed length at it.
  Rescan(/*lengths=*/true);
  if (code == internal::kFilterPing) return ERROR_SUCCESS;
  if (code == internal::kFilterStatus) {
    const std::string text = StatusText();
    out->assign(text.begin(), text.end());
    return ERROR_SUCCESS;
  }
  if (code == internal::kFilterSnapshotArm) return ArmSnapshots(in, peer);
  if (code == internal::kFilterSnapshotCut) return CutSnapshots(out);
  if (code == internal::kFilterSnapshotDelete) return DeleteSnapshot(in);

  if (letter < u'A' || letter > u'Z') return ERROR_INVALID_FUNCTION;
  ServedFile* file = Find(LetterName(static_cast<char16_t>(letter)));
  if (file == nullptr || file->tracker == nullptr) return ERROR_INVALID_FUNCTION;
  TrackingBackend& t = *file->tracker;
  switch (code) {
    case IOCTL_PROBE:
      return t.trusted() ? ERROR_SUCCESS : ERROR_NOT_READY;
    case IOCTL_GETGRANULARITY:
      if (out_capacity < 4) return ERROR_INSUFFICIENT_BUFFER;
      out->resize(4);
      StoreLittleEndian32(out->data(), kFilterGranularity);
      return ERROR_SUCCESS;
    case IOCTL_GETBITMAP: {
      // The input is the map's start: only its beginning is served.
      if (in.size() < 8 || LoadLittleEndian64(in.data()) != 0) return ERROR_INVALID_PARAMETER;
      // Trust and capacity are checked before the cut, so a refused request leaves the map as it
      // was.
      if (!t.trusted()) return ERROR_NOT_READY;
      if (out_capacity < ChangeMapBytes(t.Length(), kFilterGranularity)) {
        return ERROR_INSUFFICIENT_BUFFER;
      }
      *out = t.Cut();
      Log("%s: map handed out, %zu pieces", file->name.c_str(), CountMapBits(*out));
      return ERROR_SUCCESS;
    }
    case IOCTL_FINISH:
      t.Finish();
      Log("%s: image finished, handed-out map dropped", file->name.c_str());
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

std::string FilterDaemon::StatusText() {
  std::string text;
  // Lengths in the table change under the exclusive side, so each line shows an identity that is
  // not half updated.
  std::shared_lock<std::shared_mutex> read(table_lock_);
  for (const auto& [name, file] : files_) {
    text += name + ": " + file->identity.backing + " offset " +
            std::to_string(file->identity.offset) + " length " +
            std::to_string(file->identity.length);
    if (file->tracker != nullptr) {
      ChangeMap map;
      bool trusted = false;
      file->tracker->Snapshot(&map, &trusted);
      text += trusted ? " map trusted" : " map untrusted";
      text += " changed " + std::to_string(CountMapBits(map.current()));
      if (!map.handed_out().empty()) {
        text += " handed-out " + std::to_string(CountMapBits(map.handed_out()));
      }
    }
    text += "\n";
  }
  return text;
}

// Goes on after a failure so that the other maps are still saved, and then returns false. A write
// accepted after a volume's copy is taken is missing from the saved map, so this belongs after
// serving has ended.
bool FilterDaemon::SaveMaps() {
  bool all = true;
  std::shared_lock<std::shared_mutex> read(table_lock_);
  for (const auto& [name, file] : files_) {
    if (file->tracker == nullptr) continue;
    ChangeMap map;
    bool trusted = false;
    file->tracker->Snapshot(&map, &trusted);
    if (!SaveVolumeMap(folder_ + "/maps", file->letter, file->identity, map, trusted)) {
      Log("%s: map not saved (error %u); it is distrusted at the next start", name.c_str(),
          GetLastError());
      all = false;
    }
  }
  return all;
}

// ---------------------------------------------------------------------------
// Snapshots.

namespace {

// Splits at newlines and drops empty lines; the last line needs no newline. "C 1 1 /a", an empty
// line and "D 2 0 /b" give two lines.
std::vector<std::string> TextLines(const std::vector<uint8_t>& in) {
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t c : in) {
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string ShadowCopyName(uint32_t number) {
  return "HarddiskVolumeShadowCopy" + std::to_string(number);
}

}  // namespace

// Prepares a set without touching the volumes: each line names a letter, a snapshot number, a park
// flag and the path of the diff file. The set is built in a local vector, so when a later line
// fails, the areas made so far are destroyed and their files removed, and the set armed before
// stays.
uint32_t FilterDaemon::ArmSnapshots(const std::vector<uint8_t>& in, const ProcessIdentity& owner) {
  std::vector<ArmedVolume> set;
  for (const std::string& line : TextLines(in)) {
    char letter = 0;
    unsigned number = 0;
    int park = 0;
    int consumed = 0;
    // "C 3 1 /d/x" gives letter C, number 3 and park 1, and consumed is 6, where the path starts.
    // %n is not counted in the result, hence the comparison with 3; a path may contain spaces.
    if (std::sscanf(line.c_str(), "%c %u %d %n", &letter, &number, &park, &consumed) != 3 ||
        consumed == 0 || number == 0) {
      return ERROR_INVALID_PARAMETER;
    }
    ArmedVolume v;
    v.letter = static_cast<char16_t>(letter);
    v.number = number;
    v.park = park != 0;
    v.owner = owner;
    v.live = Find(LetterName(v.letter));
    if (v.live == nullptr || v.live->tracker == nullptr) return ERROR_INVALID_FUNCTION;
    if (Find(ShadowCopyName(number)) != nullptr) return ERROR_ALREADY_EXISTS;
    std::string why;
    v.area = CowArea::Create(line.substr(static_cast<size_t>(consumed)), v.live->backend->Length(),
                             &why);
    if (!v.area) {
      Log("snapshot %u of %c: %s", number, letter, why.c_str());
      return ERROR_CANTWRITE;
    }
    set.push_back(std::move(v));
  }
  if (set.empty()) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(park_lock_);
  if (!armed_.empty()) Log("a snapshot set that was never cut is dropped");
  armed_ = std::move(set);
  parked_.clear();
  // A new generation releases the threads that are parked for the set just replaced.
  ++generation_;
  park_cv_.notify_all();
  return ERROR_SUCCESS;
}

// Called for an fsync on a tracked volume. The first one for an armed letter records the volume as
// parked, wakes the cut that waits for it, and then blocks; later ones for the same letter pass
// through.
void FilterDaemon::ParkIfArmed(char16_t letter) {
  std::unique_lock<std::mutex> guard(park_lock_);
  const bool expected = std::any_of(armed_.begin(), armed_.end(), [letter](const ArmedVolume& v) {
    return v.letter == letter && v.park;
  });
  if (!expected || parked_.count(letter) != 0) return;
  parked_.insert(letter);
  park_cv_.notify_all();
  // Remembered before the wait: arming, cutting or dropping a set all raise the number, so a
  // change means that this thread's set is over.
  const uint64_t generation = generation_;
  // Held until the set is cut (or replaced); never longer than a cut may wait
  // and then some, so a requester that died leaves no mount hanging.
  park_cv_.wait_for(guard, std::chrono::milliseconds(2 * internal::kSnapshotParkWaitMs),
                    [&] { return generation_ != generation; });
}

// Waits for the volumes that should park, cuts them all together, and serves each snapshot as a
// new file. A volume that does not park in time is cut all the same and reported as "busy" instead
// of "rest".
uint32_t FilterDaemon::CutSnapshots(std::vector<uint8_t>* out) {
  std::unique_lock<std::mutex> guard(park_lock_);
  if (armed_.empty()) return ERROR_INVALID_FUNCTION;
  auto all_parked = [this] {
    return std::all_of(armed_.begin(), armed_.end(),
                       [this](const ArmedVolume& v) { return !v.park || parked_.count(v.letter); });
  };
  park_cv_.wait_for(guard, std::chrono::milliseconds(internal::kSnapshotParkWaitMs), all_parked);
  std::vector<ArmedVolume> set = std::move(armed_);
  armed_.clear();
  // Every volume of the set at one instant: the writes of all of them are
  // held while the maps are cut and the areas start.
  std::vector<TrackingBackend*> trackers;
  for (const ArmedVolume& v : set) {
    // A volume named twice in the set is locked once; taking its exclusive lock a second time on
    // this thread would deadlock.
    if (std::find(trackers.begin(), trackers.end(), v.live->tracker) == trackers.end()) {
      trackers.push_back(v.live->tracker);
    }
  }
  // One fixed order of locking, whatever the order of the request, so that two callers locking
  // several trackers could not block each other.
  std::sort(trackers.begin(), trackers.end());
  for (TrackingBackend* t : trackers) t->LockForCut();
  for (ArmedVolume& v : set) v.live->tracker->StartSnapshotLocked(v.area);
  for (auto it = trackers.rbegin(); it != trackers.rend(); ++it) (*it)->UnlockAfterCut();
  std::string answer;
  for (ArmedVolume& v : set) {
    // A volume that was not asked to park also counts as at rest.
    const bool rest = !v.park || parked_.count(v.letter) != 0;
    answer += std::string(1, static_cast<char>(v.letter)) + (rest ? " rest\n" : " busy\n");
    auto file = std::make_unique<ServedFile>();
    file->name = ShadowCopyName(v.number);
    // The snapshot keeps the volume's identity, but its tracker stays null, so it is left out of
    // map saving and length changes.
    file->identity = v.live->identity;
    file->owner = v.owner;
    file->backend = std::make_unique<SnapshotBackend>(v.live->tracker, v.area);
    Log("snapshot %u of %s taken%s", v.number, v.live->name.c_str(),
        rest ? ", its mount at rest" : ", its mount did not come to rest");
    Serve(std::move(file));
  }
  parked_.clear();
  // Lets the parked fsyncs go on. This comes after the cut, so their flush falls after the
  // snapshot's instant.
  ++generation_;
  park_cv_.notify_all();
  out->assign(answer.begin(), answer.end());
  return ERROR_SUCCESS;
}

// Text that is not a number is read as 0. ArmSnapshots refuses that number, so the look-up then
// finds nothing.
uint32_t FilterDaemon::DeleteSnapshot(const std::vector<uint8_t>& in) {
  const std::vector<std::string> lines = TextLines(in);
  if (lines.size() != 1) return ERROR_INVALID_PARAMETER;
  return DeleteSnapshotNamed(
      ShadowCopyName(static_cast<uint32_t>(std::strtoul(lines[0].c_str(), nullptr, 10))));
}

uint32_t FilterDaemon::DeleteSnapshotsOfEndedOwners() {
  {
    // A set armed by a process that died before its cut: its areas go.
    std::lock_guard<std::mutex> guard(park_lock_);
    // ArmSnapshots gives all volumes of a set the same owner, so looking at the first is enough. A
    // pid of 0 means the owner is not known, and such a set is left alone.
    if (!armed_.empty() && armed_.front().owner.pid != 0 &&
        !IsProcessRunning(armed_.front().owner)) {
      Log("a snapshot set armed by process %u that has ended is dropped", armed_.front().owner.pid);
      armed_.clear();
      parked_.clear();
      ++generation_;
      park_cv_.notify_all();
    }
  }
  // The names are collected first and deleted afterwards: DeleteSnapshotNamed takes the table lock
  // exclusively, which would deadlock under the shared side held here.
  std::vector<std::pair<std::string, uint32_t>> ended;
  {
    std::shared_lock<std::shared_mutex> read(table_lock_);
    for (const auto& [name, file] : files_) {
      if (file->owner.pid != 0 && !IsProcessRunning(file->owner))
        ended.emplace_back(name, file->owner.pid);
    }
  }
  uint32_t deleted = 0;
  for (const auto& [name, pid] : ended) {
    Log("snapshot %s: process %u that made it has ended", name.c_str(), pid);
    if (DeleteSnapshotNamed(name) == ERROR_SUCCESS) ++deleted;
  }
  return deleted;
}

// Decides whether ControlLoop wakes every second. A set that is armed but not yet cut counts too,
// as its owner may end before the cut.
bool FilterDaemon::ServesSnapshots() {
  {
    std::lock_guard<std::mutex> guard(park_lock_);
    if (!armed_.empty()) return true;
  }
  std::shared_lock<std::shared_mutex> read(table_lock_);
  return std::any_of(files_.begin(), files_.end(),
                     [](const auto& entry) { return entry.second->owner.pid != 0; });
}

// The name must be that of a snapshot, because the backend is cast without a check. The file
// leaves the table first, so no new open can find it while it is being taken apart.
uint32_t FilterDaemon::DeleteSnapshotNamed(const std::string& name) {
  std::unique_ptr<ServedFile> file;
  {
    std::unique_lock<std::shared_mutex> write(table_lock_);
    auto it = files_.find(name);
    if (it == files_.end()) return ERROR_FILE_NOT_FOUND;
    file = std::move(it->second);
    files_.erase(it);
  }
  auto* snapshot = static_cast<SnapshotBackend*>(file->backend.get());
  // The tracker lets go of the area before it is dropped, so later writes no longer call it.
  snapshot->live()->StopSnapshot(snapshot->area());
  snapshot->area()->Drop();
  Log("snapshot %s deleted", name.c_str());
  std::unique_lock<std::shared_mutex> write(table_lock_);
  // Open handles do not prevent the deletion, unlike with a detach. They still point to this file,
  // so it is kept, and their reads now fail with -EIO.
  retired_.push_back(std::move(file));
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Attached images.

uint32_t FilterDaemon::AttachDisk(uint32_t disk, const std::string& path, bool requested) {
  const std::string name = "Disk" + std::to_string(disk);
  // Only an explicit request lifts the detached mark. A rescan passes false and leaves both sets
  // alone.
  if (requested) {
    std::lock_guard<std::mutex> guard(disks_lock_);
    detached_.erase(disk);
    unserved_.erase(disk);
  }
  if (ServedFile* served = Find(name)) {
    // Attaching the same image again succeeds without doing anything; another image under the same
    // disk number is refused.
    return served->identity.backing == path ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  }
  uint32_t error = 0;
  std::string why;
  // Both files below are windows on this one chain and share its ownership, so its images stay
  // open until both windows are gone.
  std::shared_ptr<BlockBackend> chain = ImageChainBackend::Open(path, &error, &why);
  if (!chain) {
    Log("disk %u: %s", disk, why.c_str());
    return error;
  }
  const int64_t length = chain->Length();
  auto whole = std::make_unique<ServedFile>();
  whole->name = name;
  whole->disk = disk;
  whole->identity = VolumeIdentity{path, 0, length};
  whole->backend = std::make_unique<WindowBackend>(chain, 0, length);
  auto partition = std::make_unique<ServedFile>();
  partition->name = name + "p1";
  partition->disk = disk;
  // Disk 7 appears as Disk7, the whole image, and as Disk7p1, which starts at the partition's
  // offset and is shorter by that amount.
  partition->identity = VolumeIdentity{path, kAttachedPartitionOffset, length - kAttachedPartitionOffset};
  partition->backend = std::make_unique<WindowBackend>(chain, kAttachedPartitionOffset,
                                                       length - kAttachedPartitionOffset);
  if (!Serve(std::move(whole)) || !Serve(std::move(partition))) return ERROR_ALREADY_EXISTS;
  Log("disk %u attached: %s, %zu images, %lld bytes", disk, path.c_str(),
      static_cast<ImageChainBackend*>(chain.get())->layers(), static_cast<long long>(length));
  return ERROR_SUCCESS;
}

uint32_t FilterDaemon::DetachDisk(uint32_t disk) {
  const std::string name = "Disk" + std::to_string(disk);
  std::vector<std::unique_ptr<ServedFile>> gone;
  {
    // Both locks are held from the check of the handles to the removal, so no open can slip in
    // between. The detached mark is set under them too, so a rescan that finds the file missing
    // also finds the mark.
    std::lock_guard<std::mutex> guard(disks_lock_);
    std::unique_lock<std::shared_mutex> write(table_lock_);
    auto whole = files_.find(name);
    auto partition = files_.find(name + "p1");
    if (whole == files_.end()) return ERROR_FILE_NOT_FOUND;
    // A handle on either file keeps both, because they read from the same chain.
    if (whole->second->open_handles.load() > 0 ||
        (partition != files_.end() && partition->second->open_handles.load() > 0)) {
      return ERROR_BUSY;
    }
    detached_.insert(disk);
    gone.push_back(std::move(whole->second));
    files_.erase(whole);
    if (partition != files_.end()) {
      gone.push_back(std::move(partition->second));
      files_.erase(partition);
    }
  }
  // The chain's files close now. No handle is open on them (an open counts
  // itself under the table lock), and a look-up without a handle reads a
  // backend only under that lock, so none is in use while it goes.
  std::unique_lock<std::shared_mutex> write(table_lock_);
  for (std::unique_ptr<ServedFile>& f : gone) {
    // Replacing the backend releases the window and with it the chain. The ServedFile itself is
    // retired, since an earlier Find may still hold its pointer.
    f->backend = std::make_unique<GoneBackend>();
    retired_.push_back(std::move(f));
  }
  Log("disk %u detached", disk);
  return ERROR_SUCCESS;
}

uint32_t FilterDaemon::AttachRequest(const std::vector<uint8_t>& in) {
  const std::vector<std::string> lines = TextLines(in);
  // Needs exactly two lines, the disk number and an absolute path, such as "7" and "/images/a".
  if (lines.size() != 2 || lines[1].empty() || lines[1][0] != '/') return ERROR_INVALID_PARAMETER;
  return AttachDisk(static_cast<uint32_t>(std::strtoul(lines[0].c_str(), nullptr, 10)), lines[1],
                    true);
}

uint32_t FilterDaemon::DetachRequest(const std::vector<uint8_t>& in) {
  const std::vector<std::string> lines = TextLines(in);
  if (lines.size() != 1) return ERROR_INVALID_PARAMETER;
  return DetachDisk(static_cast<uint32_t>(std::strtoul(lines[0].c_str(), nullptr, 10)));
}

// Belongs after serving has ended: once the pid file's name is gone, another daemon can create and
// lock a new one while this one still holds the old.
void FilterDaemon::Cleanup() {
  ::unlink((folder_ + "/control.sock").c_str());
  ::unlink((folder_ + "/qvnfilterd.pid").c_str());
}

// ---------------------------------------------------------------------------
// FUSE operations. The mount's root holds one regular file per served name.

namespace {

// Works only inside a FUSE operation, where libfuse provides the context.
FilterDaemon* Daemon() { return static_cast<FilterDaemon*>(fuse_get_context()->private_data); }

// The served file of "/C"; nullptr for any other path.
ServedFile* FileOf(const char* path, bool rescan_on_miss) {
  if (path[0] != '/' || path[1] == 0 || std::strchr(path + 1, '/') != nullptr) return nullptr;
  FilterDaemon* d = Daemon();
  ServedFile* f = d->Find(path + 1);
  // Only names of one character cause a rescan, so a look-up of "/C" can find a new volume, while
  // other unknown names cost nothing.
  if (f == nullptr && rescan_on_miss && path[2] == 0) {
    d->Rescan();
    f = d->Find(path + 1);
  }
  return f;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every request reaches the daemon: no page cache, short attribute lives
  // so a newly served volume shows at once.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  // libfuse takes the returned value as private_data for the later operations, so it must be the
  // daemon again.
  return fuse_get_context()->private_data;
}

int Getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
    return 0;
  }
  if (FileOf(path, true) == nullptr) return -ENOENT;
  const int64_t length = Daemon()->LengthOf(path + 1);
  // The file can go away between the two look-ups; the length is then -1.
  if (length < 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = length;
  st->st_blksize = 4096;
  // Counted in units of 512 bytes, rounded up: a length of 1000 gives 2.
  st->st_blocks = (st->st_size + 511) / 512;
  return 0;
}

int Readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  Daemon()->Rescan();
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // Names returns a copy, so the table lock is not held while the entries are filled in. An offset
  // of 0 tells libfuse that the whole listing comes in one call.
  for (const std::string& name : Daemon()->Names()) {
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  // This look-up may rescan for a new volume; the one below does the counting.
  if (FileOf(path, true) == nullptr) return -ENOENT;
  if ((fi->flags & O_TRUNC) != 0) return -EPERM;
  // The handle is counted as the file is found: a detach between the two
  // would otherwise swap the backend under this handle's first read.
  ServedFile* f = Daemon()->FindAndOpen(path + 1);
  if (f == nullptr) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // The raw pointer serves all later calls on this handle, which therefore need no look-up by
  // name.
  fi->fh = reinterpret_cast<uint64_t>(f);
  return 0;
}

ServedFile* Handle(fuse_file_info* fi) { return reinterpret_cast<ServedFile*>(fi->fh); }

int Release(const char*, fuse_file_info* fi) {
  // The counterpart of the count in FindAndOpen; without it a disk could never be detached again.
  Handle(fi)->open_handles.fetch_sub(1);
  return 0;
}

// Returns a byte count or -errno, the form the backends already use. With direct_io set, a short
// count reaches the reader as it is instead of being filled up with zeros.
int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return static_cast<int>(
      Handle(fi)->backend->Read(reinterpret_cast<uint8_t*>(buffer), size, offset));
}

int Write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  return static_cast<int>(
      Handle(fi)->backend->Write(reinterpret_cast<const uint8_t*>(data), size, offset));
}

int Fsync(const char*, int, fuse_file_info* fi) {
  ServedFile* f = Handle(fi);
  // The wait comes before the flush, so the fsync's caller gets no answer until the set is cut,
  // replaced or dropped, or the wait runs out.
  if (f->tracker != nullptr) Daemon()->ParkIfArmed(f->letter);
  return f->backend->Flush();
}

// Called when a descriptor is closed. It neither syncs nor parks; that is left to Fsync.
int Flush(const char*, fuse_file_info*) { return 0; }

int Truncate(const char* path, off_t size, fuse_file_info*) {
  if (FileOf(path, false) == nullptr) return -ENOENT;
  // A volume's length is fixed.
  const int64_t length = Daemon()->LengthOf(path + 1);
  if (length < 0) return -ENOENT;
  // Setting the length a file already has is accepted as a no-op, for programs that do so before
  // writing.
  return size == length ? 0 : -EPERM;
}

int Statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof(*st));
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_namemax = 255;
  return 0;
}

}  // namespace

// Mounts, serves until the loop ends, and takes everything down in reverse order. Returns 1 when
// the setup fails; once the loop has run the result is 0, and the loop's own result is only
// logged.
int RunFuse(FilterDaemon* daemon, void (*ready)(void*), void* ready_context) {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = Getattr;
  ops.readdir = Readdir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.fsync = Fsync;
  ops.flush = Flush;
  ops.release = Release;
  ops.truncate = Truncate;
  ops.statfs = Statfs;
  char arg0[] = "qvnfilterd", arg1[] = "-o",
       arg2[] = "fsname=qvnfilter,subtype=qvnfilter,default_permissions";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse* f = fuse_new(&args, &ops, sizeof(ops), daemon);
  if (f == nullptr) {
    Log("cannot set up the FUSE session");
    return 1;
  }
  const std::string mount_point = daemon->mount_point();
  if (fuse_mount(f, mount_point.c_str()) != 0) {
    Log("cannot mount %s", mount_point.c_str());
    fuse_destroy(f);
    return 1;
  }
  fuse_session* se = fuse_get_session(f);
  if (fuse_set_signal_handlers(se) != 0) {
    Log("cannot install the signal handlers");
    fuse_unmount(f);
    fuse_destroy(f);
    return 1;
  }
  Log("mounted at %s", mount_point.c_str());
  daemon->AttachFuse(f);
  // The mount exists here but no request is answered until the loop below starts, so the callback
  // must not wait for an access to the mount.
  ready(ready_context);
  // Runs operations on several threads at once, which is why the tables and backends need their
  // locks.
  const int rc = fuse_loop_mt(f, 0);
  // Before the session is destroyed, so that a rescan on the control thread cannot use it
  // afterwards.
  daemon->AttachFuse(nullptr);
  fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  fuse_destroy(f);
  Log("unmounted %s (loop ended with %d)", mount_point.c_str(), rc);
  return 0;
}

}  // namespace platform::filter
