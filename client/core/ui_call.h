// A worker's synchronous call into the user-interface thread: what a window
// message sent from a worker thread is on the platform (the restore workers
// read and change their dialog's list, status line and message boxes so).
#pragma once

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "client/core/client_seams.h"

namespace qvn {

// Posts |work| through |poster| and waits until the user-interface thread
// has run it; its result. Worker threads only: called on the interface
// thread itself it would wait for ever. The window that the work reaches
// must outlive the call (the dialogs refuse to close while their worker
// runs).
template <typename Work>
auto CallOnUiThread(UiPoster& poster, Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  // Shared with the posted call, which may still be returning when the
  // result is here.
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Work>(work));
  std::future<Result> done = task->get_future();
  poster.Post([task] { (*task)(); });
  return done.get();
}

}  // namespace qvn
