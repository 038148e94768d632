// A small mutation driver for LLVMFuzzerTestOneInput targets, so the fuzz targets build and run
// with g++ under the sanitizers. Usage: <target> [-max_total_time=S] [-timeout=S] [-seed=N] DIR...
// It runs every file of the corpus folders, then random mutations of them until time is up.
// The input that crashed or hung is written to <target>.crash in the working folder.
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> current;
std::string crash_path;

void save_current() {
  if (FILE* f = std::fopen(crash_path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
  }
}

void on_alarm(int) {
  save_current();
  const char msg[] = "fuzz: input took too long (hang); saved as .crash\n";
  (void)!write(2, msg, sizeof msg - 1);
  _exit(77);
}

void run(const std::vector<uint8_t>& input, unsigned timeout) {
  current = input;
  alarm(timeout);
  LLVMFuzzerTestOneInput(current.data(), current.size());
  alarm(0);
}

std::vector<uint8_t> mutate(std::vector<uint8_t> v, const std::vector<std::vector<uint8_t>>& corpus,
                            std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const uint8_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, 0x20, 0x22, 0x5c, 0x2e, 0x0a};
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:
        if (!v.empty()) v[pick(v.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!v.empty()) v[pick(v.size())] = interesting[pick(sizeof interesting)];
        break;
      case 2:
        if (!v.empty()) v[pick(v.size())] = static_cast<uint8_t>(rng());
        break;
      case 3:
        v.insert(v.begin() + static_cast<long>(pick(v.size() + 1)), 1 + pick(16),
                 static_cast<uint8_t>(rng()));
        break;
      case 4:
        if (!v.empty()) {
          size_t at = pick(v.size());
          size_t n = 1 + pick(std::min<size_t>(64, v.size() - at));
          v.erase(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
        }
        break;
      case 5: {
        const auto& o = corpus[pick(corpus.size())];
        if (!o.empty()) {
          size_t from = pick(o.size());
          size_t n = 1 + pick(std::min<size_t>(256, o.size() - from));
          v.insert(v.begin() + static_cast<long>(pick(v.size() + 1)),
                   o.begin() + static_cast<long>(from), o.begin() + static_cast<long>(from + n));
        }
        break;
      }
      case 6:
        if (v.size() > 4) {
          size_t at = pick(v.size() - 4);
          uint32_t x = static_cast<uint32_t>(rng());
          std::memcpy(&v[at], &x, 4);
        }
        break;
    }
  }
  if (v.size() > (1u << 22)) v.resize(1u << 22);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  double total = 10;
  unsigned timeout = 10;
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::vector<uint8_t>> corpus;
  crash_path = std::filesystem::path(argv[0]).filename().string() + ".crash";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0)
      total = std::stod(a.substr(16));
    else if (a.rfind("-timeout=", 0) == 0)
      timeout = static_cast<unsigned>(std::stoul(a.substr(9)));
    else if (a.rfind("-seed=", 0) == 0)
      seed = std::stoull(a.substr(6));
    else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  signal(SIGALRM, on_alarm);
  __sanitizer_set_death_callback(save_current);
  std::fprintf(stderr, "fuzz: %zu seeds, seed=%llu, %.0f s\n", corpus.size(),
               static_cast<unsigned long long>(seed), total);
  for (const auto& c : corpus) run(c, timeout);
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(total);
  unsigned long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    run(mutate(corpus[rng() % corpus.size()], corpus, rng), timeout);
    ++runs;
  }
  std::fprintf(stderr, "fuzz: %lu runs, no crash\n", runs);
  return 0;
}
