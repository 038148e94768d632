// Replays inputs through an LLVMFuzzerTestOneInput target in the builds without libFuzzer (g++,
// with or without the sanitizers): every file given, or every file under a folder given, runs
// once. It does not fuzz; scripts/fuzz does, with libFuzzer's coverage guidance.
// Usage: <target> [-timeout=S] FILE|DIR... (a path that does not exist is skipped: a target
// may have no regression cases yet).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void on_alarm(int) {
  const char msg[] = "fuzz: the last input took too long (hang)\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(77);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned timeout = 60;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-timeout=", 0) == 0) {
      timeout = static_cast<unsigned>(std::stoul(a.substr(9)));
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(a))
        if (e.is_regular_file()) inputs.push_back(e.path());
    } else if (std::filesystem::exists(a)) {
      inputs.emplace_back(a);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  signal(SIGALRM, on_alarm);
  for (const auto& path : inputs) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "fuzz: cannot open %s\n", path.c_str());
      return 1;
    }
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // Named before it runs, so whatever ends the process, the log says which input did.
    std::fprintf(stderr, "fuzz: %s\n", path.c_str());
    alarm(timeout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    alarm(0);
  }
  // A target with no inputs has lost its corpus: that is no pass.
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz: no inputs\n");
    return 1;
  }
  std::fprintf(stderr, "fuzz: %zu inputs replayed, no failure\n", inputs.size());
  return 0;
}
