#include "vexmora/base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vexmora {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

std::string last_os_error() {
  return os_error_text(errno);
}

}  // namespace vexmora
