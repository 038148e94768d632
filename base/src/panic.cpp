/*
 * Passes a panic to the installed hook, then to stderr, and finally throws on a thread marked as a
 * task or ends the process on any other.
 */
#include "vexmora/base/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace vexmora {
namespace {

std::mutex hook_mutex;
PanicHook& hook() {
  static PanicHook h;
  return h;
}
thread_local bool on_task_thread = false;

}  // namespace

PanicHook set_panic_hook(PanicHook h) {
  std::lock_guard lock(hook_mutex);
  std::swap(hook(), h);
  return h;
}

void mark_task_thread(bool is_task) {
  on_task_thread = is_task;
}

void panic(std::string_view message, std::source_location where) {
  PanicHook h;
  {
    // The hook is copied under the lock but run outside it, so it can call set_panic_hook without
    // deadlocking.
    std::lock_guard lock(hook_mutex);
    h = hook();
  }
  if (h) h(message, where.file_name(), where.line());
  std::fputs(
      fmt::format("panicked at {}:{}: {}\n", where.file_name(), where.line(), message).c_str(),
      stderr);
  if (on_task_thread) throw PanicError(std::string(message), where.file_name(), where.line());
  // _Exit runs no destructors or atexit handlers.
  std::fflush(stderr);
  std::_Exit(101);
}

std::string escaped_exception_text(std::exception_ptr error) {
  try {
    // Rethrowing requires a non-null error.
    std::rethrow_exception(error);
  } catch (const PanicError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "task panicked";
}

}  // namespace vexmora
