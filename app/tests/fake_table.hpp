#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "commands/table.hpp"
#include "vexmora/app/command_table.hpp"

namespace vexmora::test::fake_table {

// The table's own types and helpers, named as the application's code names them.
using namespace vexmora::app;

// Stands in for the handlers of the application's table: records each call with its arguments
// as one JSON text, and starts tasks on threads of its own that the test waits for.
class FakeTable {
 public:
  ~FakeTable() { join_tasks(); }

  // Tasks run at once on the caller's thread instead (for the fuzz target).
  bool inline_tasks = false;

  void spawn(std::string name, std::function<void()> fn) {
    if (inline_tasks) return fn();
    std::lock_guard lock(mu_);
    spawned_.push_back(name);
    // As the runtime does: what escapes a task ends only that task.
    threads_.emplace_back([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    });
  }
  void join_tasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> spawned() {
    std::lock_guard lock(mu_);
    return spawned_;
  }
  void throw_in(std::string command) {
    std::lock_guard lock(mu_);
    throwing_.insert(std::move(command));
  }
  void answer_with(std::string command, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(command)] = std::move(reply);
  }
  // Holds the named command's handler until release().
  void hold(std::string command) {
    std::lock_guard lock(mu_);
    held_.insert(std::move(command));
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }

  // A handler call: `name` followed by its arguments as a JSON array.
  Reply note(std::string name, const std::string& arguments) {
    std::unique_lock lock(mu_);
    calls_.push_back(name + arguments);
    cv_.wait(lock, [&] { return !held_.contains(name); });
    if (throwing_.contains(name)) throw std::runtime_error("handler fault");
    auto it = replies_.find(name);
    return it == replies_.end() ? Reply("null") : it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_, spawned_;
  std::vector<std::thread> threads_;
  std::map<std::string, Reply> replies_;
  std::set<std::string> held_, throwing_;
};

// What a handler receives, as the page's values in reading order. The flash request goes to its
// job whole, so it is written as one record.
template <typename Args>
std::string received(const Args& args) {
  json::Writer w;
  w.begin_array();
  if constexpr (std::is_same_v<Args, FlashJobRequest>) {
    json::Codec<Args>::write(w, args);
  } else {
    for (const auto& member : json::record_table<Args>().members) member.write(w, args);
  }
  w.end_array();
  return w.take();
}

// The application's rows bound to a FakeTable: arguments are read as the application reads
// them, and the call is recorded in place of the handler.
struct RecordBind {
  using Context = std::shared_ptr<FakeTable>;
  using Row = Command<Context>;

  template <json::Described Args, typename R>
  Row row(std::string_view name, Runs runs, R (*)(desktop::AppHandle, Args)) const {
    return {name, runs, [name](const Context& fake, const desktop::Payload& payload) {
              auto args = read_args<Args>(name, payload);
              if (!args) return Reply(fail(args.error()));
              return fake->note(std::string(name), received(*args));
            }};
  }
  template <typename R>
  Row row(std::string_view name, Runs runs, R (*)(desktop::AppHandle)) const {
    return {name, runs, [name](const Context& fake, const desktop::Payload&) {
              return fake->note(std::string(name), "[]");
            }};
  }
  Row answer(std::string_view name, Runs runs, Reply (*answer)()) const {
    return answered_row<Context>(name, runs, answer);
  }
};

// Dispatches through the application's table with `fake` in place of its handlers.
inline bool dispatch(const std::shared_ptr<FakeTable>& fake, desktop::Request& request) {
  static const auto table = commands::make_table(RecordBind{});
  return app::dispatch(table, fake, request, [&fake](std::string name, std::function<void()> fn) {
    fake->spawn(std::move(name), std::move(fn));
  });
}

}  // namespace vexmora::test::fake_table
