// qvnfilterd's core: the table of files it serves, the FUSE operations over
// them and the control socket (doc/filter.md). One daemon per host.
#pragma once

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/change_map.h"
#include "platform/filter/block_backend.h"
#include "platform/processes.h"

struct fuse;

namespace platform::filter {

// One file of the mount: "C" for drive C's volume.
struct ServedFile {
  std::string name;
  std::unique_ptr<BlockBackend> backend;
  // The backend itself when it tracks changes (a volume), else null.
  TrackingBackend* tracker = nullptr;
  char16_t letter = 0;
  VolumeIdentity identity;
  // An attached disk's files ("Disk<n>", "Disk<n>p1"): n, else -1.
  int64_t disk = -1;
  // Handles of the mount open on the file; a disk is detached only at 0.
  std::atomic<int> open_handles{0};
  // A snapshot's: the process that asked for it. The snapshot goes when that
  // process has ended (a requester killed before it released its set).
  ProcessIdentity owner;
};

class FilterDaemon {
 public:
  // |folder| is "<host>/filter".
  explicit FilterDaemon(std::string folder);
  ~FilterDaemon();
  FilterDaemon(const FilterDaemon&) = delete;
  FilterDaemon& operator=(const FilterDaemon&) = delete;

  // Folders, the pid file (held locked while the daemon lives: a second
  // daemon of the host fails here), a stale mount left by a crash taken
  // away, the control socket listening. False with *error set.
  bool Setup(std::string* error);
  [[nodiscard]] std::string mount_point() const { return folder_ + "/mnt"; }

  // Serves every volume that is to be served and is not yet: while the
  // volume class's UpperFilters lists "QVN", each drive with a raw backing
  // (not the volumes of attached disks); and every disk the host records as
  // attached through this daemon (so attachments outlive a restart). A
  // volume's file stays until the daemon ends; a disk's goes at its detach.
  // With |lengths| (a control request, never a FUSE request), a served volume
  // whose partition grew or shrank is served at its new length from then on.
  void Rescan(bool lengths = false);
  // The FUSE session, told when a served file's length changes (null once
  // the session ends).
  void AttachFuse(struct ::fuse* session);
  // Adds a file to the mount (a tracked volume now; a snapshot or an
  // attached image's disk later). False when the name is taken.
  bool Serve(std::unique_ptr<ServedFile> file);
  [[nodiscard]] ServedFile* Find(std::string_view name);
  // Find, and counts one more open handle on the file in the same step, so a
  // detach either sees the handle (busy) or has taken the file away first.
  [[nodiscard]] ServedFile* FindAndOpen(std::string_view name);
  // The length of a served file, read while the file cannot be taken away;
  // -1 when none has the name.
  [[nodiscard]] int64_t LengthOf(std::string_view name);
  [[nodiscard]] std::vector<std::string> Names();

  // Runs the control socket on its own thread until Stop().
  bool StartControl(std::string* error);
  void StopControl();
  // Answers one request on a connected socket; |peer| is the process at its
  // other end.
  void HandleConnection(int fd, const ProcessIdentity& peer = {});
  // Deletes every snapshot whose owner has ended, its diff area with it; the
  // control loop calls it once a second while snapshots are served.
  // Returns how many went.
  uint32_t DeleteSnapshotsOfEndedOwners();

  // A flush of a tracked volume's file (its ntfs-3g mount syncing its
  // device, between two of its requests): while a snapshot set waits for
  // that volume to be at rest, the flush is held until the set is cut.
  void ParkIfArmed(char16_t letter);

  // Writes every tracked volume's map and takes its dirty marker away.
  bool SaveMaps();
  // Removes the socket and the pid file (the pid file's lock goes at exit).
  void Cleanup();

 private:
  void ControlLoop();
  uint32_t Control(uint32_t code, uint32_t letter, const std::vector<uint8_t>& in,
                   uint32_t out_capacity, std::vector<uint8_t>* out, const ProcessIdentity& peer);
  std::string StatusText();
  uint32_t ArmSnapshots(const std::vector<uint8_t>& in, const ProcessIdentity& owner);
  uint32_t CutSnapshots(std::vector<uint8_t>* out);
  uint32_t DeleteSnapshot(const std::vector<uint8_t>& in);
  // Attached images (attach.h): serve disk |disk| from the VHD file |path|,
  // or stop serving it (ERROR_BUSY while a file of it is open).
  uint32_t AttachDisk(uint32_t disk, const std::string& path, bool requested);
  uint32_t DetachDisk(uint32_t disk);
  uint32_t AttachRequest(const std::vector<uint8_t>& in);
  uint32_t DetachRequest(const std::vector<uint8_t>& in);
  uint32_t DeleteSnapshotNamed(const std::string& name);
  bool ServesSnapshots();

  // A snapshot set between ARM and CUT.
  struct ArmedVolume {
    char16_t letter = 0;
    uint32_t number = 0;
    bool park = false;
    ServedFile* live = nullptr;
    std::shared_ptr<CowArea> area;
    ProcessIdentity owner;
  };
  std::mutex park_lock_;
  std::condition_variable park_cv_;
  std::vector<ArmedVolume> armed_;      // under park_lock_
  std::set<char16_t> parked_;           // under park_lock_
  uint64_t generation_ = 0;             // under park_lock_: rises at every ARM and CUT

  // A served volume's new length |length|, when it is to change.
  void Resize(ServedFile* file, int64_t length);

  std::string folder_;
  struct ::fuse* fuse_ = nullptr;  // under rescan_lock_
  int pid_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_[2] = {-1, -1};
  std::unique_ptr<std::thread> control_thread_;
  std::mutex rescan_lock_;
  std::shared_mutex table_lock_;
  std::map<std::string, std::unique_ptr<ServedFile>> files_;
  // Attached disks: those detached since the daemon started (their records
  // go right after; a rescan in between must not serve them again), and
  // those whose records could not be served (logged once).
  std::mutex disks_lock_;
  std::set<uint32_t> detached_;  // under disks_lock_
  std::set<uint32_t> unserved_;  // under disks_lock_
  // Deleted snapshots' files: open handles of the mount may still point at them.
  std::vector<std::unique_ptr<ServedFile>> retired_;
};

// Mounts the daemon's files at its mount point and serves them until SIGTERM,
// SIGINT or SIGHUP; then unmounts. |ready| is called once the mount is up.
// Returns 0, or 1 when the mount failed.
int RunFuse(FilterDaemon* daemon, void (*ready)(void*), void* ready_context);

}  // namespace platform::filter
