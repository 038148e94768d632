/*
 * Runs one round of backups over the Linux devices of a tailnet and keeps a list of the devices
 * whose last backup failed. Peers are narrowed in steps: online, answering the probe, then due;
 * those left are backed up in parallel and their results read in target order. The URL built from
 * a peer's DNS name ties the steps together, as the key for probe answers, stored backups and
 * recorded problems. BackupProblems locks its map, so it can be listed while a cycle records.
 */
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/text.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

namespace {

bool is_linux(std::string_view os) {
  return equals_ascii_ci(os, "linux");
}

std::string peer_url(const TailnetPeer& peer) {
  return "http://" + peer.dns_name;
}

}  // namespace

std::vector<TailnetPeer> keep_linux_peers(std::vector<TailnetPeer> peers) {
  std::erase_if(peers, [](const TailnetPeer& p) { return !p.online || !is_linux(p.os); });
  return peers;
}

std::vector<std::string> peer_urls(const std::vector<TailnetPeer>& peers) {
  std::vector<std::string> urls;
  for (const auto& p : peers) urls.push_back(peer_url(p));
  return urls;
}

// Matches by exact string, so the probe must hand back URLs just as peer_urls built them; an added
// trailing slash would drop the peer.
std::vector<BackupTarget> backup_targets(const std::vector<TailnetPeer>& peers,
                                         const std::vector<std::string>& answering) {
  std::vector<BackupTarget> targets;
  for (const auto& p : peers) {
    std::string url = peer_url(p);
    if (std::find(answering.begin(), answering.end(), url) != answering.end())
      targets.push_back({p.host_name, std::move(url)});
  }
  return targets;
}

void BackupProblem::describe(json::Fields<BackupProblem>& f) {
  f.name("BackupProblem");
  f("source", &BackupProblem::source);
  f("hostname", &BackupProblem::host_name);
  f("reason", &BackupProblem::reason);
}

// Returns the problem only when it is news: a first failure for this URL, or one that differs from
// the entry held. A device that fails twice with "timeout" yields the problem once, then nullopt.
std::optional<BackupProblem> BackupProblems::record(const BackupTarget& target,
                                                    std::string reason) {
  std::string_view name = target.url;
  if (name.starts_with("http://")) name.remove_prefix(7);
  BackupProblem problem{
      .source = std::string(name), .host_name = target.host_name, .reason = std::move(reason)};
  std::lock_guard lock(mutex_);
  auto [it, added] = by_url_.try_emplace(target.url, problem);
  if (added) return problem;
  if (it->second == problem) return std::nullopt;
  it->second = problem;
  return problem;
}

// True only when an entry was there, so the cycle announces a recovery but not a device that had
// no problem before.
bool BackupProblems::clear(std::string_view url) {
  std::lock_guard lock(mutex_);
  auto it = by_url_.find(url);
  if (it == by_url_.end()) return false;
  by_url_.erase(it);
  return true;
}

std::vector<BackupProblem> BackupProblems::list() const {
  std::lock_guard lock(mutex_);
  std::vector<BackupProblem> all;
  for (const auto& [url, problem] : by_url_) all.push_back(problem);
  return all;
}

std::string write_backup_problems(const std::vector<BackupProblem>& problems) {
  return json::write(problems);
}

namespace {

void report(const BackupCycleServices& services, std::string_view what) {
  if (!services.report_failure) return;
  try {
    services.report_failure(what);
  } catch (...) {
  }
}

std::vector<BackupEntry> run_unguarded(const std::filesystem::path& dir, BackupInFlight in_flight,
                                       const BackupCycleServices& services) {
  std::vector<TailnetPeer> peers = keep_linux_peers(services.peers());
  if (peers.empty()) return {};
  std::vector<BackupTarget> targets = backup_targets(peers, services.probe(peer_urls(peers)));
  if (targets.empty()) return {};

  const auto now = std::chrono::system_clock::now();
  // Due by the same key the store keeps the backups under: the URL this computer asks.
  const std::vector<StoredBackup> stored = list_stored_backups(dir);
  std::erase_if(targets, [&](const BackupTarget& t) {
    return !backup_is_due(stored, BackupSource{t.url, t.host_name}, now) ||
           backup_refusals_spent(t.url);
  });

  // Each device behind its own barrier: what one device's backup throws is that device's
  // failure, never the cycle's.
  std::vector<std::future<Result<BackupEntry>>> running;
  for (const auto& t : targets) {
    BackupSource source{t.url, t.host_name};
    // The task copies source because the loop's variable ends with the iteration. dir and services
    // are held by reference, which works because every future is collected before this function
    // returns, and a future from std::async also waits in its destructor if something throws.
    running.push_back(std::async(std::launch::async, [&dir, in_flight, source, &services] {
      mark_task_thread(true);
      try {
        return backup_one_drone(dir, in_flight, source, services.request_limit);
      } catch (...) {
        return Result<BackupEntry>(fail(escaped_exception_text(std::current_exception())));
      }
    }));
  }
  std::vector<Result<BackupEntry>> results;
  for (auto& r : running) results.push_back(r.get());

  bool changed = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!services.problems) break;
    if (results[i]) {
      changed |= services.problems->clear(targets[i].url);
    } else if (results[i].error() != kBackupInFlightText) {  // the page's own run tells the user
      // An unchanged failure gives nothing here, so it is neither reported nor announced. The
      // callback's exceptions are dropped so that the remaining targets are still handled.
      if (auto news = services.problems->record(targets[i], results[i].error())) {
        changed = true;
        try {
          if (services.report_problem) services.report_problem(*news);
        } catch (...) {
        }
      }
    }
  }
  // Moves the results away, so it has to follow the loop that reads them.
  std::vector<BackupEntry> saved = keep_saved_entries(std::move(results));
  if ((!saved.empty() || changed) && services.announce) services.announce();
  return saved;
}

}  // namespace

std::vector<BackupEntry> run_backup_cycle(const Result<std::filesystem::path>& dir,
                                          BackupInFlight in_flight,
                                          const BackupCycleServices& services) noexcept {
  if (!dir) return {};
  // Nothing may end the loop that calls this: a cycle that throws is reported and counts as one
  // without backups.
  try {
    return run_unguarded(*dir, in_flight, services);
  } catch (...) {
    // Building the message can throw too, and an exception leaving this noexcept function would
    // terminate the program.
    try {
      report(services, "backup cycle failed: " + escaped_exception_text(std::current_exception()));
    } catch (...) {
    }
    return {};
  }
}

}  // namespace vexmora
