#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <utility>

namespace vexmora::test::files {

// Runs fn with the process's file size limit lowered to `bytes`, so that the kernel refuses
// writes past it (with SIGXFSZ ignored: the write fails with EFBIG instead); gives fn's result.
template <typename F>
auto with_file_size_limit(rlim_t bytes, F&& fn) {
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
  struct Restore {
    rlimit limit;
    struct sigaction action;
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::sigaction(SIGXFSZ, &action, nullptr);
    }
  } restore{saved, old};
  return std::forward<F>(fn)();
}

}  // namespace vexmora::test::files
