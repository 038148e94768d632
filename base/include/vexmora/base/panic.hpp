#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexmora {

// Thrown by panic() on a task thread; the task's join turns it into a failed join.
struct PanicError : std::runtime_error {
  PanicError(std::string message, std::string file, unsigned line)
      : std::runtime_error(std::move(message)), file(std::move(file)), line(line) {}
  std::string file;
  unsigned line;
};

// Called with every panic before it unwinds or ends the process (the event log records crashes).
// Gives back the hook it replaces, so a new hook can run the old one after its own work.
using PanicHook =
    std::function<void(std::string_view message, std::string_view file, unsigned line)>;
PanicHook set_panic_hook(PanicHook hook);

// Marks the current thread as a task thread: a panic there ends the task, not the process.
void mark_task_thread(bool is_task);

// A fault that must not happen. On the main thread it ends the process with status 101;
// on a task thread it ends the task.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The text of an exception that escaped a task: a panic's message, what(), or "task panicked".
std::string escaped_exception_text(std::exception_ptr error);

}  // namespace vexmora
