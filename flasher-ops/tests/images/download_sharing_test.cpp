// Downloads of one image at the same time, from two calls of one process and from two processes:
// one fetches it, the other waits and then finds it cached, and neither touches the other's files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "download_server.hpp"
#include "images/download_internal.hpp"
#include "vexmora/flasher-ops/images/download.hpp"
#include "vexmora_test/files.hpp"
#include "vexmora_test/loopback_http.hpp"
#include "vexmora_test/temp_dir.hpp"
#include "vexmora_test/wait.hpp"

extern char** environ;

namespace vexmora {
namespace {

namespace fs = std::filesystem;
using namespace test::download;
using namespace std::chrono_literals;
using test::files::read_text;

using test::files::kMiB;
// Set for a child process: its folder, image URL, checksum URL and outcome file, one a line.
constexpr char kChildEnv[] = "VEXMORA_DOWNLOAD_CHILD";

// What a call returned, with the digest of the file at its path the moment it returned.
struct Outcome {
  bool ok = false;
  bool cached = false;
  std::string held;
  std::string error;

  std::string line() const {
    return ok ? fmt::format("ok {} {}", cached ? 1 : 0, held) : "error " + error;
  }
  static Outcome parse(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    Outcome o;
    if (word == "ok") {
      o.ok = true;
      int cached = 0;
      in >> cached >> o.held;
      o.cached = cached == 1;
    } else {
      o.error = text.empty() ? "(no outcome)" : text;
    }
    return o;
  }
};

Outcome call(const fs::path& folder, const std::string& url, const std::string& sum,
             std::shared_ptr<std::atomic<bool>> cancel = nullptr,
             DownloadStats* stats_out = nullptr) {
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadStats stats;
  auto r = download_file(folder, url, sum, nullptr, cancel, stats, {.retry_step = 1ms});
  if (stats_out) *stats_out = stats;
  if (!r) return {.error = r.error()};
  return {.ok = true, .cached = r->cached, .held = sha_of(read_text(r->image_path))};
}

// This test binary again, running only DownloadChild.OneCall for `folder`.
pid_t spawn_child(const fs::path& folder, const std::string& url, const std::string& sum,
                  const fs::path& out) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=DownloadChild.OneCall"};
  std::vector<std::string> env = {
      fmt::format("{}={}\n{}\n{}\n{}", kChildEnv, folder.string(), url, sum, out.string())};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A loopback release server for one image, "/a.img.xz". Its checksum answers wait until
// `together` requests for it have come in the current round, so that the calls of a round are
// under way at the same time; the image's answer pauses briefly after its first MiB, so that a
// second call reaches the download while the first still receives.
class SharedDownloadTest : public ::testing::Test {
 protected:
  SharedDownloadTest() : image_(make_image(3 * kMiB + 11, 6)) {
    server_.route("GET", "/sum", [this](const test::loopback::Request&) {
      std::unique_lock lock(mutex_);
      ++sums_;
      const std::size_t round_end = (sums_ + together_ - 1) / together_ * together_;
      arrived_.notify_all();
      // Bounded only so that a peer that never comes fails the test instead of hanging it.
      arrived_.wait_for(lock, 60s, [&] { return sums_ >= round_end; });
      return test::loopback::Response::text(sha_of(image_) + "  a.img.xz\n");
    });
    server_.route("GET", "/a.img.xz",
                  [this](const test::loopback::Request& r) { return answer_(r); });
  }

  std::string url() const { return server_.url("/a.img.xz"); }
  std::string sum() const { return server_.url("/sum"); }
  std::size_t image_requests() const { return server_.requests_to("/a.img.xz").size(); }

  // Both calls of a pair end well with the published bytes; exactly one fetched them; and the
  // folder holds the image and its stamp, nothing else.
  void expect_pair(const fs::path& folder, const Outcome& a, const Outcome& b) {
    for (const Outcome* o : {&a, &b}) {
      EXPECT_TRUE(o->ok) << o->error;
      EXPECT_EQ(o->held, sha_of(image_));
    }
    EXPECT_NE(a.cached, b.cached);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"a.img.xz", "a.img.xz.cache"}));
  }

  std::string image_;
  std::size_t together_ = 2;
  std::function<test::loopback::Response(const test::loopback::Request&)> answer_ =
      [this](const test::loopback::Request& r) {
        auto res = test::loopback::serve_bytes(r, image_);
        res.stall = test::loopback::Stall{.after_body_bytes = kMiB, .duration = 50ms};
        return res;
      };
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t sums_ = 0;
  test::loopback::LoopbackHttpServer server_;
  test::files::TempDir folder_{"vexmora-shared-download"};
};

TEST_F(SharedDownloadTest, TwoCallsAtOnceInOneProcessFetchTheImageOnce) {
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE(pair);
    const fs::path folder = folder_ / fmt::format("pair-{}", pair);
    Outcome other;
    std::thread second([&] { other = call(folder, url(), sum()); });
    Outcome first = call(folder, url(), sum());
    second.join();
    expect_pair(folder, first, other);
    EXPECT_EQ(image_requests(), static_cast<std::size_t>(pair) + 1);
  }
}

TEST_F(SharedDownloadTest, TwoProcessesAtOnceFetchTheImageOnce) {
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE(pair);
    const fs::path folder = folder_ / fmt::format("pair-{}", pair);
    const fs::path out_a = folder_ / fmt::format("a-{}", pair);
    const fs::path out_b = folder_ / fmt::format("b-{}", pair);
    pid_t a = spawn_child(folder, url(), sum(), out_a);
    pid_t b = spawn_child(folder, url(), sum(), out_b);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    expect_pair(folder, Outcome::parse(read_text(out_a)), Outcome::parse(read_text(out_b)));
    EXPECT_EQ(image_requests(), static_cast<std::size_t>(pair) + 1);
  }
}

TEST_F(SharedDownloadTest, ADownloadWhoseHolderDiedIsResumedByTheCallWaitingForIt) {
  together_ = 1;
  // The holder's answer holds back everything after its second MiB: it is killed there.
  std::atomic<int> answers = 0;
  answer_ = [&](const test::loopback::Request& r) {
    auto res = test::loopback::serve_bytes(r, image_);
    if (answers++ == 0) res.stall = test::loopback::Stall{.after_body_bytes = 2 * kMiB};
    return res;
  };
  const fs::path folder = folder_ / "images";
  const fs::path target = folder / "a.img.xz", marker = path_with_suffix(target, ".part");
  struct Holder {
    pid_t pid;
    ~Holder() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      wait_child(pid);
    }
  } holder{spawn_child(folder, url(), sum(), folder_ / "holder")};
  ASSERT_GT(holder.pid, 0);
  // Its marker appears with the first bytes it stores.
  ASSERT_TRUE(test::wait::wait_until([&] { return read_cache_stamp(marker).has_value(); }));

  // A call that is cancelled while it waits leaves the holder's files as they are. The holder may
  // still be storing what came before its stall: its file only grows, its marker only moves on.
  const auto stored = read_text(target);
  const auto marked = read_cache_stamp(marker);
  auto gave_up = call(folder, url(), sum(), std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(gave_up.error, "Download cancelled");
  EXPECT_EQ(image_requests(), 1u);
  EXPECT_TRUE(read_text(target).starts_with(stored));
  const auto marked_after = read_cache_stamp(marker);
  ASSERT_TRUE(marked && marked_after);
  EXPECT_EQ(marked_after->digest, marked->digest);
  EXPECT_GE(marked_after->size, marked->size);

  // The next one waits for the holder, which dies holding the download. The cancelled call may
  // have ended before its checksum request went out: the next one's is counted from here.
  const std::size_t asked = server_.request_count();
  DownloadStats stats;
  auto waiting =
      std::async(std::launch::async, [&] { return call(folder, url(), sum(), {}, &stats); });
  ASSERT_TRUE(server_.wait_for_requests(asked + 1, 60s));
  ::kill(holder.pid, SIGKILL);
  wait_child(holder.pid);
  holder.pid = 0;
  const auto last_mark = read_cache_stamp(marker);
  ASSERT_TRUE(last_mark.has_value());

  auto resumed = waiting.get();
  ASSERT_TRUE(resumed.ok) << resumed.error;
  EXPECT_FALSE(resumed.cached);
  EXPECT_EQ(resumed.held, sha_of(image_));
  EXPECT_EQ(stats.resumed_bytes, last_mark->size);
  auto requests = server_.requests_to("/a.img.xz");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().header("Range"), fmt::format("bytes={}-", last_mark->size));
}

}  // namespace

// The program the tests above start: one call, its outcome written to the file named.
TEST(DownloadChild, OneCall) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "only run by the shared download tests";
  std::istringstream in(spec);
  std::string folder, url, sum, out;
  std::getline(in, folder);
  std::getline(in, url);
  std::getline(in, sum);
  std::getline(in, out);
  test::files::write_text(out, call(folder, url, sum).line());
}

}  // namespace vexmora
