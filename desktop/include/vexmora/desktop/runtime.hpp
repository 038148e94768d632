#pragma once

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/result.hpp"

namespace vexmora::desktop {

// Names the calling thread (at most 15 bytes are kept).
void name_current_thread(std::string_view name);

// The handle of one task thread. join() waits and gives the task's value, or the text of what
// escaped it as a failed join. Dropping the handle leaves the task running unobserved.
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

  bool is_finished() const {
    return future_.valid() &&
           future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<T> future_;
};

// Runs fn on a thread of its own, marked as a task thread so that a panic ends only the task.
// One thread per task: handlers block on network, USB and child processes, and a fixed pool
// could deadlock on them.
template <typename F>
auto spawn_thread(std::string name, F&& fn) -> JoinHandle<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto future = task.get_future();
  std::thread([task = std::move(task), name = std::move(name)]() mutable {
    name_current_thread(name);
    mark_task_thread(true);
    task();
  }).detach();
  return JoinHandle<R>(std::move(future));
}

}  // namespace vexmora::desktop
