// Layer-internal: reading ahead on a handle whose bytes never change while it
// is open (a shadow copy's volume). A reader that goes through such a device
// block after block (an image writer: read a block, write it elsewhere, read
// the next) finds the next block already read, since it was read while the
// caller was busy with the previous one. Not for files that can change: a
// block read ahead is handed out later as it was when it was read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace platform::internal {

class ReadAhead {
 public:
  // Reads larger than this are not read ahead.
  static constexpr size_t kLargestRead = size_t{4} << 20;

  ReadAhead() = default;
  ~ReadAhead();  // waits for a read in flight
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The |size| bytes at |offset| of the descriptor when a read ahead holds
  // exactly them: copied to |out|, true. False otherwise (the caller reads);
  // either way nothing read ahead is kept.
  bool Take(int64_t offset, size_t size, uint8_t* out);
  // After the caller read |size| bytes at |offset| of |fd| (which holds
  // |limit| bytes): when that read began where the previous one ended, starts
  // reading the |size| bytes that follow it.
  void Follow(int fd, int64_t offset, size_t size, int64_t limit);

 private:
  void Wait();

  std::thread reader_;
  std::vector<uint8_t> data_;
  int64_t data_offset_ = -1;  // what data_ holds once reader_ has ended; -1: nothing
  int64_t previous_end_ = -1;
};

}  // namespace platform::internal
