// The filter daemon's block files: each file it serves is a run of bytes
// behind one backend. Kinds: a volume's raw backing (here), with a change
// tracker in front of it for a tracked volume; snapshots and attached image
// chains add their own backends (doc/filter.md).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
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
};

// A volume's raw backing: an image file or block device, the volume at
// |offset| for |length| bytes (0: to the backing's end). pread and pwrite.
class VolumeBackend : public BlockBackend {
 public:
  // nullptr with *error_text set when the backing cannot be opened.
  static std::unique_ptr<VolumeBackend> Open(const std::string& backing, int64_t offset,
                                             int64_t length, std::string* error_text);
  ~VolumeBackend() override;
  VolumeBackend(const VolumeBackend&) = delete;
  VolumeBackend& operator=(const VolumeBackend&) = delete;

  [[nodiscard]] int64_t Length() const override { return length_; }
  ssize_t Read(uint8_t* buffer, size_t size, int64_t offset) override;
  ssize_t Write(const uint8_t* data, size_t size, int64_t offset) override;
  int Flush() override;

 private:
  VolumeBackend(int fd, int64_t base, int64_t length) : fd_(fd), base_(base), length_(length) {}
  int fd_;
  int64_t base_;
  int64_t length_;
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

  // The control codes' map operations (doc/filter.md).
  [[nodiscard]] bool trusted() const;
  std::vector<uint8_t> Cut();
  void Finish();
  // A copy of the map state, for saving it and for the status.
  void Snapshot(ChangeMap* map, bool* trusted) const;

 private:
  std::unique_ptr<BlockBackend> inner_;
  mutable std::shared_mutex cut_lock_;
  mutable std::mutex map_lock_;  // the bits, under the shared side of cut_lock_
  ChangeMap map_;
  bool trusted_;
};

}  // namespace platform::filter
