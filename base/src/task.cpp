/*
 * Names the calling thread, cut to the 15 bytes that Linux allows.
 */
#include "vexmora/base/task.hpp"

#include <pthread.h>

namespace vexmora {

void name_current_thread(std::string_view name) {
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace vexmora
