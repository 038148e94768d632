/*
 * Fills memory with random bytes from the kernel and offers them as hex text; a failure other than
 * an interruption ends in panic.
 */
#include "vexmora/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "vexmora/base/os_error.hpp"
#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora {

void fill_random(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("getrandom failed: " + last_os_error());
    }
    // getrandom may deliver less than asked, so the next round continues behind it.
    done += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  fill_random({reinterpret_cast<unsigned char*>(bytes.data()), n});
  return hex_lower(bytes);
}

}  // namespace vexmora
