#include "networks/tailscale_cli_internal.hpp"

#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/platform/elevation.hpp"
#include "vexmora/platform/spawn.hpp"

namespace vexmora {
namespace {

// One run of the client that callers wait on; it outlives the callers that gave up on it.
struct InFlight {
  std::shared_future<Result<ProgramRun>> done;
};

struct Runs {
  std::mutex mu;
  std::map<std::vector<std::string>, std::shared_ptr<InFlight>> in_flight;
};

Runs& runs() {
  // Never destroyed: a run's thread may still finish after the process began to exit.
  static Runs* r = new Runs;
  return *r;
}

// The run of argv now in flight, or a new one. A new run is started on a thread of its own so
// that a caller can stop waiting for it; it is ended when abandon_after passes.
Result<std::shared_ptr<InFlight>> join_or_start(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds abandon_after,
                                                const TailscaleRunner& runner) {
  Runs& r = runs();
  std::lock_guard lock(r.mu);
  if (auto it = r.in_flight.find(argv); it != r.in_flight.end()) return it->second;

  auto flight = std::make_shared<InFlight>();
  auto promise = std::make_shared<std::promise<Result<ProgramRun>>>();
  flight->done = promise->get_future().share();
  try {
    // Not joined: callers wait on the run's result, and may stop waiting.
    (void)spawn_task("tailscale", [argv, abandon_after, promise, flight, runner] {
      Result<ProgramRun> ran = fail("the run ended abnormally");
      try {
        ran = runner ? runner(argv, abandon_after)
                     : run_program(argv, current_environment(), abandon_after,
                                   {.inherit_stdin = true, .capture_stderr = false});
      } catch (...) {
        // A panic fails this run only; its callers still hear of its end.
        ran = fail(escaped_exception_text(std::current_exception()));
      }
      {
        Runs& r = runs();
        std::lock_guard lock(r.mu);
        if (auto it = r.in_flight.find(argv); it != r.in_flight.end() && it->second == flight)
          r.in_flight.erase(it);
      }
      promise->set_value(std::move(ran));
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  r.in_flight.emplace(argv, flight);
  return flight;
}

}  // namespace

std::optional<std::filesystem::path> find_tailscale_exe() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_on_search_path("tailscale", path);
}

TailscaleRun run_tailscale_cli(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit,
                               std::chrono::milliseconds abandon_after,
                               const TailscaleRunner& runner) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto flight = join_or_start(argv, std::max(abandon_after, limit), runner);
  if (!flight) return {};
  if ((*flight)->done.wait_until(deadline) != std::future_status::ready)
    return {.outcome = TailscaleRun::Outcome::timed_out};
  const auto& ran = (*flight)->done.get();
  if (!ran) return {};
  if (ran->timed_out) return {.outcome = TailscaleRun::Outcome::timed_out};
  return {.outcome = TailscaleRun::Outcome::finished, .output = ran->out};
}

}  // namespace vexmora
