#include "networks/device_probe_internal.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/task.hpp"
#include "vexmora/base/text.hpp"

namespace vexmora::devices {

http::Client& health_probe_client() {
  // Kept until the process ends: probes that lost a race may still be finishing on it.
  static http::Client* client = new http::Client({.connect_timeout = kProbeOneTimeout,
                                                  .read_timeout = std::nullopt,
                                                  .max_redirects = 0,
                                                  .ipv4_only = true,
                                                  .max_body = kHealthzAnswerLimit});
  return *client;
}

std::optional<std::string> candidate_url(const DeviceUrl& url, const Ipv4Address& address) {
  return url.with_host(ipv4_text(address));
}

std::vector<std::string> probe_candidates(std::string_view url) {
  std::vector<std::string> out;
  if (auto parsed = DeviceUrl::parse(url, /*any_scheme=*/true);
      parsed && parsed->host().ends_with(".local")) {
    for (const auto& address : mdns_lookup(parsed->host()))
      if (auto candidate = candidate_url(*parsed, address)) out.push_back(std::move(*candidate));
  }
  out.emplace_back(url);
  return out;
}

Result<std::string> probe_healthz(const std::string& candidate, std::chrono::milliseconds limit,
                                  const std::atomic<bool>* cancel) {
  std::string address = candidate + "/healthz";
  // The client would guess a scheme for an address without one.
  if (!DeviceUrl::parse(address)) return fail("not a valid address");
  auto answer = health_probe_client().send({.url = address, .cancel = cancel, .timeout = limit});
  if (!answer) return fail(answer.error().message);
  if (answer->peer_ip.empty()) return fail("no peer address");
  if (answer->status != 200) return fail(http::status_text(answer->status));
  if (trim_unicode_whitespace(utf8_lossy(answer->body)) != "ok") return fail("not ok");
  return std::move(answer->peer_ip);
}

std::optional<std::string> race_probes(const std::vector<std::string>& candidates,
                                       std::chrono::milliseconds limit, const ProbeOne& probe) {
  struct Race {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::optional<Result<std::string>>> results;
    std::size_t finished = 0;
    std::atomic<bool> decided{false};  // drops the requests still running
  };
  auto race = std::make_shared<Race>();
  race->results.resize(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Not joined: a probe that lost the race may finish later, on its own.
    (void)spawn_task("device probe", [race, i, candidate = candidates[i], limit, probe] {
      Result<std::string> result = fail("probe ended abnormally");
      try {
        result = probe(candidate, limit, &race->decided);
      } catch (...) {
        // A panic fails this probe only; the race still hears of its end.
        result = fail(escaped_exception_text(std::current_exception()));
      }
      std::lock_guard lock(race->mu);
      race->results[i] = std::move(result);
      ++race->finished;
      race->changed.notify_all();
    });
  }

  std::unique_lock lock(race->mu);
  while (true) {
    // Of the probes done by now, the earliest candidate that answered wins.
    for (auto& result : race->results) {
      if (result && *result) {
        race->decided = true;
        return std::move(**result);
      }
    }
    if (race->finished == candidates.size()) return std::nullopt;
    race->changed.wait(lock);
  }
}

std::optional<std::string> probe_device_url(std::string_view url, std::chrono::milliseconds limit) {
  return race_probes(probe_candidates(url), limit, probe_healthz);
}

std::vector<std::string> probe_urls(const std::vector<std::string>& urls, const ProbeUrl& probe) {
  std::vector<JoinHandle<bool>> tasks;
  tasks.reserve(urls.size());
  for (const auto& url : urls) {
    tasks.push_back(spawn_task("device probe", [&probe, &url] { return probe(url).has_value(); }));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // A probe that panicked counts as no answer.
    if (tasks[i].join().value_or(false)) out.push_back(urls[i]);
  }
  return out;
}

std::vector<std::string> probe_device_urls(const std::vector<std::string>& urls) {
  return probe_urls(
      urls, [](const std::string& url) { return probe_device_url(url, kProbeEachTimeout); });
}

}  // namespace vexmora::devices
