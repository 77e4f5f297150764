// One worker thread of a window (the thread handle a window keeps in
// m_hWorkerThread or m_hThread): started with its work, polled by the
// window's one-second timer, joined there once it has ended (doc/client.md,
// "Worker slot and threads").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace qvn {

class WorkerThread {
 public:
  // Starts |work| on a thread of its own; its result is the exit code.
  explicit WorkerThread(std::function<uint32_t()> work)
      : thread_([this, work = std::move(work)] {
          exit_code_ = work();
          ended_.store(true);
        }) {}
  // Joins a thread still running (its window ends).
  ~WorkerThread() {
    if (thread_.joinable()) thread_.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // The wait of 0 ms: the work has returned.
  [[nodiscard]] bool ended() const { return ended_.load(); }
  // Joins the ended thread and reads its exit code.
  uint32_t Join() {
    thread_.join();
    return exit_code_;
  }

 private:
  std::atomic<bool> ended_{false};
  uint32_t exit_code_ = 0;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace qvn
