/*
 * Turns a caught exception into text for reporting and names the calling thread.
 */
#include "vexmora/desktop/runtime.hpp"

#include <pthread.h>

namespace vexmora::desktop {

std::string escaped_exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PanicError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task panicked";
  }
}

void name_current_thread(std::string_view name) {
  // Linux refuses a thread name over 16 bytes, terminator included, instead of shortening it.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace vexmora::desktop
