#include "client/core/worker_thread.h"

#include <utility>

#include "platform/objects.h"

namespace qvn {

WorkerThread::~WorkerThread() {
  if (thread_) (void)platform::WaitForSingleObject(thread_, platform::INFINITE);
}

bool WorkerThread::Start(std::function<uint32_t()> work) {
  return platform::CreateThread(std::move(work), &thread_);
}

bool WorkerThread::ended() {
  return thread_ && platform::WaitForSingleObject(thread_, 0) == platform::WAIT_OBJECT_0;
}

uint32_t WorkerThread::Join() {
  (void)platform::WaitForSingleObject(thread_, platform::INFINITE);
  uint32_t exit_code = 0;
  (void)platform::GetExitCodeThread(thread_, &exit_code);
  thread_.Close();
  return exit_code;
}

}  // namespace qvn
