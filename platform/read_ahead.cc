/*
 * Passes blocks between the caller's thread and one reader thread through a queue of slots. Follow
 * appends slots for the blocks after a sequential read, Run fills them front to back, and Take
 * hands a finished one over or reports a miss. One mutex guards the slots, and one condition
 * variable signals both ways: new work or stop to the reader, finished reads to the caller.
 */
#include "platform/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace platform::internal {

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock, so the reader cannot test it just before the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void ReadAhead::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    Slot* next = nullptr;
    changed_.wait(guard, [&] {
      if (stopping_) return true;
      for (const std::unique_ptr<Slot>& slot : slots_) {
        if (slot->state == State::kQueued) {
          next = slot.get();
          return true;
        }
      }
      return false;
    });
    if (stopping_) return;
    next->state = State::kReading;
    // Unlocked so that the caller can take or queue blocks during the read. The deque holds slots
    // by unique_ptr, so growing it leaves this pointer good.
    guard.unlock();
    // The slot stays while it is being read: dropping waits for it.
    size_t done = 0;
    bool failed = false;
    while (done < next->size) {
      const ssize_t n = ::pread(next->fd, next->data.data() + done, next->size - done,
                                next->offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // End of file (0) counts as failure too, so a ready slot is filled to its full size.
      if (n <= 0) {  // the caller's own read reports what went wrong
        failed = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    guard.lock();
    next->state = failed ? State::kFailed : State::kReady;
    changed_.notify_all();
  }
}

void ReadAhead::DropUntil(std::unique_lock<std::mutex>& guard, const Slot* keep) {
  while (!slots_.empty() && slots_.front().get() != keep) {
    Slot* front = slots_.front().get();
    if (front->state == State::kReading) {
      changed_.wait(guard, [&] { return front->state != State::kReading; });
      continue;
    }
    spare_.push_back(std::move(front->data));
    slots_.pop_front();
  }
}

bool ReadAhead::Take(int64_t offset, size_t size, uint8_t* out) {
  std::unique_lock<std::mutex> guard(lock_);
  Slot* match = nullptr;
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->offset == offset && slot->size == size) {
      match = slot.get();
      break;
    }
  }
  // Leaves the match at the front, which the pop_front below relies on.
  DropUntil(guard, match);
  if (match == nullptr) return false;
  changed_.wait(guard,
                [&] { return match->state == State::kReady || match->state == State::kFailed; });
  const bool ready = match->state == State::kReady;
  if (ready) std::memcpy(out, match->data.data(), size);
  if (!ready) {
    DropUntil(guard, nullptr);  // what follows a failed read is not trusted either
  } else {
    spare_.push_back(std::move(match->data));
    slots_.pop_front();
  }
  return ready;
}

void ReadAhead::Follow(int fd, int64_t offset, size_t size, int64_t limit) {
  // The end starts at -1, so a first read of 100 bytes at 0 queues nothing; a second at 100 queues
  // 200 and 300, if the limit allows.
  const bool sequential = offset == previous_end_;
  previous_end_ = offset + static_cast<int64_t>(size);
  if (!sequential || size == 0 || size > kLargestRead) return;
  std::unique_lock<std::mutex> guard(lock_);
  int64_t next = previous_end_;
  for (size_t depth = 0; depth < kDepth && next < limit; ++depth) {
    const size_t length =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), limit - next));
    const bool queued = std::any_of(slots_.begin(), slots_.end(), [&](const auto& slot) {
      return slot->offset == next && slot->size == length;
    });
    if (!queued) {
      // No memory or no thread: the caller simply reads for itself.
      try {
        auto slot = std::make_unique<Slot>();
        slot->fd = fd;
        slot->offset = next;
        slot->size = length;
        if (!spare_.empty()) {
          slot->data = std::move(spare_.back());
          spare_.pop_back();
        }
        slot->data.resize(length);
        // Started before the slot is queued: if this throws, no slot remains that Take would wait
        // for with no thread to fill it.
        if (!reader_.joinable()) reader_ = std::thread([this] { Run(); });
        slots_.push_back(std::move(slot));
      } catch (const std::exception&) {
        return;
      }
    }
    next += static_cast<int64_t>(length);
  }
  if (spare_.size() > kDepth) spare_.resize(kDepth);
  guard.unlock();
  changed_.notify_all();
}

}  // namespace platform::internal
