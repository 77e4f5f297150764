// One worker thread of a window (the thread handle a window keeps in
// m_hWorkerThread or m_hThread): started with its work through the layer's
// CreateThread, polled by the window's one-second timer with a wait of 0 ms,
// and reaped there once it has ended (doc/client.md, "Worker slot and
// threads").
#pragma once

#include <cstdint>
#include <functional>

#include "platform/threads.h"

namespace qvn {

class WorkerThread {
 public:
  WorkerThread() = default;
  // Waits for a routine still running (its window ends).
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts |work| (its result the exit code); false, nothing started, when
  // no thread can be created.
  bool Start(std::function<uint32_t()> work);
  // The wait of 0 ms succeeds: the work has returned.
  [[nodiscard]] bool ended();
  // Waits for the work and reads its exit code.
  uint32_t Join();

 private:
  platform::Thread thread_;
};

}  // namespace qvn
