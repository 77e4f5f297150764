/*
 * Keeps one block, read by a background thread, ready for a caller that reads in sequence. Take
 * joins the thread and hands the block out on an exact match; Follow notes where the caller's read
 * ended and may start the next. The thread and its owner share the buffer and its offset without a
 * lock, so the owner must join through Wait before touching either.
 */
#include "platform/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace platform::internal {

ReadAhead::~ReadAhead() { Wait(); }

void ReadAhead::Wait() {
  if (reader_.joinable()) reader_.join();
}

bool ReadAhead::Take(int64_t offset, size_t size, uint8_t* out) {
  Wait();
  const bool match = data_offset_ >= 0 && data_offset_ == offset && data_.size() == size;
  if (match) std::memcpy(out, data_.data(), size);
  data_offset_ = -1;
  return match;
}

void ReadAhead::Follow(int fd, int64_t offset, size_t size, int64_t limit) {
  const bool sequential = offset == previous_end_;
  previous_end_ = offset + static_cast<int64_t>(size);
  if (!sequential || size == 0 || size > kLargestRead) return;
  const int64_t next = previous_end_;
  if (next >= limit) return;
  const size_t length =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), limit - next));
  Wait();
  data_offset_ = -1;
  // No memory or no thread: the caller reads for itself, as without reading ahead.
  try {
    data_.resize(length);
    reader_ = std::thread([this, fd, next, length] {
      size_t done = 0;
      while (done < length) {
        const ssize_t n =
            ::pread(fd, data_.data() + done, length - done, next + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the caller's own read reports what went wrong
        done += static_cast<size_t>(n);
      }
      // Set last, once the whole block is in; a read that fails or ends early leaves -1, so Take
      // finds no match.
      data_offset_ = next;
    });
  } catch (const std::exception&) {
    data_offset_ = -1;
  }
}

}  // namespace platform::internal
