// The filter daemon's block files: each file it serves is a run of bytes
// behind one backend. Kinds: a volume's raw backing (here), with a change
// tracker in front of it for a tracked volume; snapshots and attached image
// chains add their own backends (doc/filter.md).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/change_map.h"

namespace platform::filter {

// Results are byte counts, or -errno. Offsets are within the file; reads past
// the end return fewer bytes (0 at the end); writes past the end are cut
// there (-ENOSPC when nothing fits). Thread-safe: FUSE calls from several threads.
class BlockBackend {
 public:
  virtual ~BlockBackend() = default;
  [[nodiscard]] virtual int64_t Length() const = 0;
  virtual ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) = 0;
  virtual ssize_t Write(const uint8_t* data, size_t size, int64_t offset) = 0;
  virtual int Flush() = 0;
  // Serves |length| bytes from now on (a volume whose partition grew or
  // shrank). False for a file whose length is fixed.
  virtual bool SetLength(int64_t length) { return false; }
};

// The bytes of a backing (an image file or a block device); -1 when they
// cannot be told.
[[nodiscard]] int64_t BackingLength(int fd);

// A volume's raw backing: an image file or block device, the volume at
// |offset| for |length| bytes (0: to the backing's end). pread and pwrite.
// A read of bytes inside the volume that the backing no longer holds (it was
// cut while served) fails with -EIO; it never reads as zeros.
class VolumeBackend : public BlockBackend {
 public:
  // nullptr with *error_text set when the backing cannot be opened.
  static std::unique_ptr<VolumeBackend> Open(const std::string& backing, int64_t offset,
                                             int64_t length, std::string* error_text);
  ~VolumeBackend() override;
  VolumeBackend(const VolumeBackend&) = delete;
  VolumeBackend& operator=(const VolumeBackend&) = delete;

  [[nodiscard]] int64_t Length() const override { return length_.load(); }
  ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) override;
  ssize_t Write(const uint8_t* data, size_t size, int64_t offset) override;
  int Flush() override;
  bool SetLength(int64_t length) override;
  // The bytes the backing holds from the volume's offset on.
  [[nodiscard]] int64_t BytesFromOffset() const;

 private:
  VolumeBackend(int fd, int64_t base, int64_t length) : fd_(fd), base_(base), length_(length) {}
  int fd_;
  int64_t base_;
  std::atomic<int64_t> length_;
};

// A snapshot's diff area (doc/snapshots.md): the old contents of every piece
// of a volume written since the snapshot began, in a file of the host, with
// an index in memory. Pieces are kCowPiece bytes from the volume's offset 0.
class CowArea {
 public:
  static constexpr int64_t kCowPiece = 4096;
  // Creates the diff file at |path| (replacing one left behind). nullptr with
  // *error_text set when it cannot be made.
  static std::shared_ptr<CowArea> Create(const std::string& path, int64_t volume_length,
                                         std::string* error_text);
  ~CowArea();
  CowArea(const CowArea&) = delete;
  CowArea& operator=(const CowArea&) = delete;

  // Before |live| is written at offset .. offset + size: saves each piece
  // there that has not been saved yet. A piece that cannot be saved spoils
  // the area (its reads fail from then on); the write goes on.
  void SaveBefore(BlockBackend& live, int64_t offset, size_t size);
  // The snapshot's bytes: saved pieces from the diff file, the rest from
  // |live|; -EIO when |live| cannot give them (also when it ends early).
  ssize_t Read(BlockBackend& live, uint8_t* buffer, size_t size, int64_t offset);
  // Removes the diff file; reads fail with -EIO from then on.
  void Drop();
  [[nodiscard]] size_t saved_pieces();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  CowArea(int fd, std::string path, int64_t length)
      : fd_(fd), path_(std::move(path)), length_(length) {}
  bool SavePieceLocked(BlockBackend& live, int64_t piece);
  std::mutex lock_;
  int fd_;
  std::string path_;
  int64_t length_;
  std::unordered_map<int64_t, int64_t> slots_;  // piece -> its slot in the diff file
  int64_t next_slot_ = 0;
  bool spoiled_ = false;
};

// The filter proper: passes every request to |inner| and marks each write in
// the volume's change map. A write and its mark happen under the shared side
// of |cut_lock|, a cut under the exclusive side, so every write is wholly
// before or wholly after a cut.
class TrackingBackend : public BlockBackend {
 public:
  TrackingBackend(std::unique_ptr<BlockBackend> inner, ChangeMap map, bool trusted);

  [[nodiscard]] int64_t Length() const override { return inner_->Length(); }
  ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) override;
  ssize_t Write(const uint8_t* data, size_t size, int64_t offset) override;
  int Flush() override { return inner_->Flush(); }
  // Grows or shrinks the volume and its map between two writes; refused
  // while a snapshot of the volume lives (its view keeps the old length).
  bool SetLength(int64_t length) override;

  // The control codes' map operations (doc/filter.md).
  [[nodiscard]] bool trusted() const;
  std::vector<uint8_t> Cut();
  void Finish();
  // A copy of the map state, for saving it and for the status.
  void Snapshot(ChangeMap* map, bool* trusted) const;

  // Snapshots. The exclusive side of the cut lock, held across the volumes of
  // a snapshot set so that the set is one instant; under it,
  // StartSnapshotLocked cuts the map (IOCTL_GETBITMAP then hands out the map
  // cut here, until IOCTL_FINISH) and starts saving old pieces into |area|.
  void LockForCut() { cut_lock_.lock(); }
  void UnlockAfterCut() { cut_lock_.unlock(); }
  void StartSnapshotLocked(std::shared_ptr<CowArea> area);
  // Stops feeding |area| (the snapshot is deleted).
  void StopSnapshot(const CowArea* area);
  // Reads the live volume without any filtering.
  BlockBackend& inner() { return *inner_; }

 private:
  std::unique_ptr<BlockBackend> inner_;
  std::vector<std::shared_ptr<CowArea>> areas_;  // under cut_lock_
  bool cut_at_snapshot_ = false;                 // under map_lock_
  mutable std::shared_mutex cut_lock_;
  mutable std::mutex map_lock_;  // the bits, under the shared side of cut_lock_
  ChangeMap map_;
  bool trusted_;
};

// The read-only view of a volume at a snapshot: its diff area over the live volume.
class SnapshotBackend : public BlockBackend {
 public:
  SnapshotBackend(TrackingBackend* live, std::shared_ptr<CowArea> area)
      : live_(live), area_(std::move(area)) {}
  [[nodiscard]] int64_t Length() const override { return live_->Length(); }
  ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) override {
    return area_->Read(live_->inner(), buffer, size, offset);
  }
  ssize_t Write(const uint8_t*, size_t, int64_t) override { return -EROFS; }
  int Flush() override { return 0; }
  [[nodiscard]] CowArea* area() const { return area_.get(); }
  [[nodiscard]] TrackingBackend* live() const { return live_; }

 private:
  TrackingBackend* live_;
  std::shared_ptr<CowArea> area_;
};

}  // namespace platform::filter
