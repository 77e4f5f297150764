// Layer-internal: reading ahead on a handle whose bytes never change while it
// is open (a shadow copy's volume). A reader that goes through such a device
// block after block (an image writer: read a block, write it elsewhere, read
// the next) finds the next block already read, since it was read while the
// caller was busy with the previous one. Not for files that can change: a
// block read ahead is handed out later as it was when it was read.
//
// One reader thread per handle, started with the first read ahead and ended
// with the handle, keeps up to kDepth reads in flight or ready.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::internal {

class ReadAhead {
 public:
  // Reads larger than this are not read ahead.
  static constexpr size_t kLargestRead = size_t{4} << 20;
  // How many reads ahead are kept in flight or ready.
  static constexpr size_t kDepth = 2;

  ReadAhead() = default;
  ~ReadAhead();  // waits for a read in flight and ends the reader
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The |size| bytes at |offset| of the descriptor when a read ahead holds
  // exactly them: copied to |out|, true. False otherwise (the caller reads),
  // and nothing read ahead is kept. Reads ahead of places before |offset|
  // are dropped either way.
  bool Take(int64_t offset, size_t size, uint8_t* out);
  // After the caller read |size| bytes at |offset| of |fd| (which holds
  // |limit| bytes): when that read began where the previous one ended,
  // queues reads of the next kDepth pieces of |size| bytes that follow it.
  void Follow(int fd, int64_t offset, size_t size, int64_t limit);

 private:
  enum class State { kQueued, kReading, kReady, kFailed };
  struct Slot {
    int fd = -1;
    int64_t offset = 0;
    size_t size = 0;
    State state = State::kQueued;
    std::vector<uint8_t> data;
  };

  void Run();
  // Drops the slots from the front up to |keep| (all when null), waiting
  // for one being read. Requires |lock_| held through |guard|.
  void DropUntil(std::unique_lock<std::mutex>& guard, const Slot* keep);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Slot>> slots_;  // in the order they were asked
  std::vector<std::vector<uint8_t>> spare_;  // buffers of dropped slots, for reuse
  bool stopping_ = false;
  std::thread reader_;
  int64_t previous_end_ = -1;  // the caller's side only
};

}  // namespace platform::internal
