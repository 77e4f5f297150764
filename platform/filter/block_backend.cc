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

std::unique_ptr<VolumeBackend> VolumeBackend::Open(const std::string& backing, int64_t offset,
                                                   int64_t length, std::string* error_text) {
  const int fd = ::open(backing.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error_text = backing + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  int64_t size = -1;
  if (::fstat(fd, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = static_cast<int64_t>(bytes);
    } else {
      size = st.st_size;
    }
  }
  if (size < 0 || offset < 0 || offset > size) {
    *error_text = backing + ": cannot tell its size, or the volume lies beyond it";
    ::close(fd);
    return nullptr;
  }
  if (length == 0) length = size - offset;
  return std::unique_ptr<VolumeBackend>(new VolumeBackend(fd, offset, length));
}

VolumeBackend::~VolumeBackend() { ::close(fd_); }

ssize_t VolumeBackend::Read(uint8_t* buffer, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= length_) return 0;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - offset));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, buffer + done, size - done, base_ + offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -errno;
    if (n == 0) {
      // A sparse image shorter than its volume reads as zeros.
      std::memset(buffer + done, 0, size - done);
      done = size;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t VolumeBackend::Write(const uint8_t* data, size_t size, int64_t offset) {
  if (offset < 0) return -EINVAL;
  if (offset >= length_) return size == 0 ? 0 : -ENOSPC;
  size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - offset));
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
  std::shared_lock<std::shared_mutex> cut(cut_lock_);
  const ssize_t n = inner_->Write(data, size, offset);
  // A failed or short write may still have changed some bytes: mark all it
  // was asked to write.
  if (size > 0) {
    std::lock_guard<std::mutex> guard(map_lock_);
    map_.Mark(offset, static_cast<int64_t>(size));
  }
  return n;
}

bool TrackingBackend::trusted() const {
  std::lock_guard<std::mutex> guard(map_lock_);
  return trusted_;
}

std::vector<uint8_t> TrackingBackend::Cut() {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::lock_guard<std::mutex> guard(map_lock_);
  return map_.Cut();
}

void TrackingBackend::Finish() {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::lock_guard<std::mutex> guard(map_lock_);
  map_.Finish();
  trusted_ = true;
}

void TrackingBackend::Snapshot(ChangeMap* map, bool* trusted) const {
  std::unique_lock<std::shared_mutex> cut(cut_lock_);
  std::lock_guard<std::mutex> guard(map_lock_);
  *map = map_;
  *trusted = trusted_;
}

}  // namespace platform::filter
