/*
 * Serves a volume's bytes from a file or block device, records which parts were written, and keeps
 * the old contents readable while a snapshot lives. A write enters the tracker, which first lets
 * the active diff areas copy the old pieces, then writes the backing, then marks the change map,
 * all under the shared side of cut_lock_. A snapshot read goes to its diff area, which takes saved
 * pieces from its own file and the others from the live volume. Where several locks are needed,
 * cut_lock_ comes first, then map_lock_ or a diff area's own lock.
 */
#include "platform/filter/block_backend.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::filter {

// st_size does not give the capacity of a block device, so a device is asked through the ioctl
// instead.
int64_t BackingLength(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISBLK(st.st_mode)) return st.st_size;
  uint64_t bytes = 0;
  return ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<int64_t>(bytes) : -1;
}

std::unique_ptr<VolumeBackend> VolumeBackend::Open(const std::string& backing, int64_t offset,
                                                   int64_t length, std::string* error_text) {
  const int fd = ::open(backing.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error_text = backing + ": " + std::strerror(errno);
    return nullptr;
  }
  const int64_t size = BackingLength(fd);
  if (size < 0 || offset < 0 || offset > size) {
    *error_text = backing + ": cannot tell its size, or the volume lies beyond it";
    ::close(fd);
    return nullptr;
  }
  // With a backing of 1000 bytes and offset 200, a length of 0 becomes 800. A length given by the
  // caller is kept as it is.
  if (length == 0) length = size - offset;
  return std::unique_ptr<VolumeBackend>(new VolumeBackend(fd, offset, length));
}

VolumeBackend::~VolumeBackend() { ::close(fd_); }

bool VolumeBackend::SetLength(int64_t length) {
  if (length <= 0) return false;
  length_.store(length);
  return true;
}

int64_t VolumeBackend::BytesFromOffset() const {
  const int64_t size = BackingLength(fd_);
  // An unknown size is -1 and base_ is never negative, so that case also ends in -1.
  return size < base_ ? -1 : size - base_;
}

ssize_t VolumeBackend::Read(uint8_t* buffer, size_t size, int64_t offset) {
  // Loaded once, so that the whole call works with one length even if SetLength stores another
  // meanwhile.
  const int64_t length = length_.load();
  if (offset < 0) return -EINVAL;
  if (offset >= length) return 0;
  // At length 1000, a read of 200 bytes at offset 900 is cut to 100.
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, buffer + done, size - done, base_ + offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes already read are reported as a short count; the error itself is returned only when
    // nothing was read.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -errno;
    // The backing ends inside the volume (it was cut while served): those
    // bytes are gone, and reading them as zeros would put zeros into a
    // snapshot or an image where the volume had data.
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t VolumeBackend::Write(const uint8_t* data, size_t size, int64_t offset) {
  const int64_t length = length_.load();
  if (offset < 0) return -EINVAL;
  if (offset >= length) return size == 0 ? 0 : -ENOSPC;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, base_ + offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : (n < 0 ? -errno : -EIO);
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int VolumeBackend::Flush() { return ::fdatasync(fd_) == 0 ? 0 : -errno; }

TrackingBackend::TrackingBackend(std::unique_ptr<BlockBackend> inner, ChangeMap map, bool trusted)
    : inner_(std::move(inner)), map_(std::move(map)), trusted_(trusted) {}

ssize_t TrackingBackend::Read(uint8_t* buffer, size_t size, int64_t offset) {
  return inner_->Read(buffer, size, offset);
}

ssize_t TrackingBackend::Write(const uint8_t* data, size_t size, int64_t offset) {
  // Held until the mark is made. Without it a cut could fall between the write and its mark, and
  // the change would land in the wrong map.
  std::shared_lock<std::shared_mutex> cut(cut_lock_);
  // Must come before the write: afterwards the old bytes are gone from the live volume.
  for (const std::shared_ptr<CowArea>& area : areas_) area->SaveBefore(*inner_, offset, size);
  const ssize_t n = inner_->Write(data, size, offset);
  // A failed or short write may still have changed some bytes: mark all it
  // was asked to write.
  if (size > 0) {
    std::lock_guard<std::mutex> guard(map_lock_);
    map_.Mark(offset, static_cast<int64_t>(size));
  }
  return n;
}

bool TrackingBackend::SetLength(int64_t length) {
  // The exclusive side waits for writes in progress, so none is marked against a map of another
  // length. The map is resized only once the inner backend has accepted the length.
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  if (!areas_.empty()) return false;
  if (!inner_->SetLength(length)) return false;
  std::lock_guard<std::mutex> guard(map_lock_);
  map_.Resize(length);
  return true;
}

bool TrackingBackend::trusted() const {
  std::lock_guard<std::mutex> guard(map_lock_);
  return trusted_;
}

std::vector<uint8_t> TrackingBackend::Cut() {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::lock_guard<std::mutex> guard(map_lock_);
  // The image reads a snapshot: its map is the one cut when the snapshot was
  // taken; cutting again would hand out (and FINISH drop) later writes.
  if (cut_at_snapshot_) return map_.handed_out();
  return map_.Cut();
}

// Ends the hand-out, so the next Cut really cuts again. Besides the constructor, this is the only
// place that sets trusted_, so an untrusted map becomes trusted here.
void TrackingBackend::Finish() {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::lock_guard<std::mutex> guard(map_lock_);
  map_.Finish();
  cut_at_snapshot_ = false;
  trusted_ = true;
}

// The caller already holds cut_lock_ through LockForCut; taking it here again would deadlock.
// Cutting the map and adding the area under that one lock makes both describe the same instant.
void TrackingBackend::StartSnapshotLocked(std::shared_ptr<CowArea> area) {
  std::lock_guard<std::mutex> guard(map_lock_);
  map_.Cut();
  cut_at_snapshot_ = true;
  areas_.push_back(std::move(area));
}

// The exclusive side keeps areas_ from changing while a write walks through it. An area that is
// not in the list is ignored.
void TrackingBackend::StopSnapshot(const CowArea* area) {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::erase_if(areas_, [area](const std::shared_ptr<CowArea>& a) { return a.get() == area; });
}

// ---------------------------------------------------------------------------

std::shared_ptr<CowArea> CowArea::Create(const std::string& path, int64_t volume_length,
                                         std::string* error_text) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error_text = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<CowArea>(new CowArea(fd, path, volume_length));
}

CowArea::~CowArea() { Drop(); }

// Runs on deletion and again from the destructor; the closed fd_ turns the second call into a
// no-op. Setting spoiled_ keeps later saves and reads away from the closed file.
void CowArea::Drop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  slots_.clear();
  spoiled_ = true;
}

size_t CowArea::saved_pieces() {
  std::lock_guard<std::mutex> guard(lock_);
  return slots_.size();
}

bool CowArea::SavePieceLocked(BlockBackend& live, int64_t piece) {
  uint8_t old[kCowPiece];
  const ssize_t n = live.Read(old, sizeof(old), piece * kCowPiece);
  if (n < 0) return false;
  // Only the volume's last piece may be short, where the volume ends.
  std::memset(old + n, 0, sizeof(old) - static_cast<size_t>(n));
  // Slots are filled in the order of saving, not by position: if piece 50 is saved first, it goes
  // to offset 0 of the diff file.
  const int64_t slot = next_slot_;
  size_t done = 0;
  while (done < sizeof(old)) {
    const ssize_t w = ::pwrite(fd_, old + done, sizeof(old) - done, slot * kCowPiece + done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  // The index changes only after the whole piece is written, so slots_ never points to a
  // half-written slot.
  ++next_slot_;
  slots_.emplace(piece, slot);
  return true;
}

void CowArea::SaveBefore(BlockBackend& live, int64_t offset, size_t size) {
  if (size == 0 || offset < 0 || offset >= length_) return;
  const int64_t end = std::min<int64_t>(length_, offset + static_cast<int64_t>(size));
  std::lock_guard<std::mutex> guard(lock_);
  if (spoiled_) return;
  // A write of 4000 bytes at offset 5000 ends at 9000 and touches pieces 1 and 2. A piece already
  // saved is skipped, since the live volume may by now hold newer data.
  for (int64_t piece = offset / kCowPiece; piece * kCowPiece < end; ++piece) {
    if (slots_.count(piece) != 0) continue;
    if (!SavePieceLocked(live, piece)) {
      // Like a diff area that ran out of room: the snapshot is lost.
      spoiled_ = true;
      return;
    }
  }
}

ssize_t CowArea::Read(BlockBackend& live, uint8_t* buffer, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= length_) return 0;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - offset));
  // Held across the live reads too: a writer saves a piece under this lock
  // before it changes it, so a piece read from the live volume here is still
  // the old one.
  std::lock_guard<std::mutex> guard(lock_);
  if (spoiled_) return -EIO;
  size_t done = 0;
  while (done < size) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t piece = at / kCowPiece;
    const size_t in_piece = static_cast<size_t>(at - piece * kCowPiece);
    // At offset 5000 the read is in piece 1, 904 bytes into it, so at most 3192 bytes are taken
    // before the next piece is looked up.
    size_t run = std::min<size_t>(size - done, static_cast<size_t>(kCowPiece) - in_piece);
    auto it = slots_.find(piece);
    if (it != slots_.end()) {
      const ssize_t n = ::pread(fd_, buffer + done, run, it->second * kCowPiece + in_piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -EIO;
      done += static_cast<size_t>(n);
      continue;
    }
    // Unsaved pieces that follow one another are read from the live volume at once.
    int64_t next = piece + 1;
    // The run grows by whole pieces and stops before a saved one. For 10000 bytes at offset 5000
    // with nothing saved, it goes from 3192 to 7288 to 10000.
    while (done + run < size && slots_.count(next) == 0) {
      run = std::min<size_t>(size - done, run + static_cast<size_t>(kCowPiece));
      ++next;
    }
    const ssize_t n = live.Read(buffer + done, run, at);
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : n;
    if (n == 0) return -EIO;  // the live volume is shorter than the snapshot
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Taking the exclusive side waits for writes in progress, so the copied map has no write whose
// mark is still to come.
void TrackingBackend::Snapshot(ChangeMap* map, bool* trusted) const {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::lock_guard<std::mutex> guard(map_lock_);
  *map = map_;
  *trusted = trusted_;
}

}  // namespace platform::filter
