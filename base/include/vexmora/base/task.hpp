#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/result.hpp"

namespace vexmora {

// Names the calling thread (at most 15 bytes are kept).
void name_current_thread(std::string_view name);

// The handle of one task thread. join() waits and gives the task's value, or the text of what
// escaped it (escaped_exception_text) as a failed join. Dropping the handle leaves the task
// running unobserved.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::future<T> future) : future_(std::move(future)) {}

  Result<T> join() {
    if (!future_.valid()) return fail("task was already joined");
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (...) {
      return fail(escaped_exception_text(std::current_exception()));
    }
  }

  // Waits at most limit; true when the task has ended and join() will not block.
  bool wait_for(std::chrono::milliseconds limit) const {
    return future_.valid() && future_.wait_for(limit) == std::future_status::ready;
  }

  bool is_finished() const { return wait_for(std::chrono::milliseconds(0)); }

 private:
  std::future<T> future_;
};

// Runs fn on a thread of its own, marked as a task thread so that a panic ends only the task.
// One thread per task: tasks block on network, USB and child processes, and a fixed pool could
// deadlock on them.
template <typename F>
auto spawn_task(std::string name, F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto future = task.get_future();
  std::thread([task = std::move(task), name = std::move(name)]() mutable {
    name_current_thread(name);
    mark_task_thread(true);
    task();
  }).detach();
  return JoinHandle<R>(std::move(future));
}

// Runs blocking work on a task thread and waits for it: the work's own value, or why it could not
// complete (it panicked or threw) as the error.
template <typename F>
auto run_blocking(F&& fn, std::string name = "blocking") {
  return spawn_task(std::move(name), std::forward<F>(fn)).join();
}

}  // namespace vexmora
