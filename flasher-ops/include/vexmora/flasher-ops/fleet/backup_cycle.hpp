#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/flasher-ops/networks/tailscale_local.hpp"

// One pass of the background backups: every online Linux peer of the tailnet that answers its
// health probe and has no backup from the last day is backed up.
namespace vexmora {

struct BackupTarget {
  std::string host_name;  // the host its backups must name
  std::string url;        // for the backup, and the key it is stored and due under
  bool operator==(const BackupTarget&) const = default;
};

std::vector<TailnetPeer> keep_linux_peers(std::vector<TailnetPeer> peers);
// "http://" and the peer's DNS name.
std::vector<std::string> peer_urls(const std::vector<TailnetPeer>& peers);
// The peers whose URL is among those that answered, in peer order.
std::vector<BackupTarget> backup_targets(const std::vector<TailnetPeer>& peers,
                                         const std::vector<std::string>& answering);

// Why a device's backups are not being saved: its last failure, kept until a backup of it
// succeeds. Shared by the loop, which records, and the page, which shows it.
struct BackupProblem {
  std::string source;     // the device's DNS name
  std::string host_name;  // its tailnet host name
  std::string reason;     // the failure as its backup gave it
  bool operator==(const BackupProblem&) const = default;
  static void describe(json::Fields<BackupProblem>& f);
};

class BackupProblems {
 public:
  // The problem when it is news: the device had none, or another one.
  std::optional<BackupProblem> record(const BackupTarget& target, std::string reason);
  // True when the device had a problem.
  bool clear(std::string_view url);
  // By device URL.
  std::vector<BackupProblem> list() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BackupProblem, std::less<>> by_url_;
};

std::string write_backup_problems(const std::vector<BackupProblem>& problems);

struct BackupCycleServices {
  std::function<std::vector<TailnetPeer>()> peers;
  // The URLs that answered their health probe.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> probe;
  // Told once when the pass made at least one backup, or changed what `problems` holds.
  std::function<void()> announce;
  // Told what escaped the pass itself (the event log, in the application).
  std::function<void(std::string_view)> report_failure = {};
  // Where each device's failures and successes are kept; none keeps nothing.
  BackupProblems* problems = nullptr;
  // Told once for each device and reason, when `problems` takes it.
  std::function<void(const BackupProblem&)> report_problem = {};
  // The whole exchange with one device.
  std::chrono::milliseconds request_limit = kBackupRequestLimit;
};

// The new backups of one pass, in target order. A device's failure goes to `problems`, and to
// `report_problem` when it is news. A device whose refused answers reached their daily bytes is
// left until its day is over. A folder that cannot be determined skips the pass. Never throws:
// the loop must outlive any pass.
std::vector<BackupEntry> run_backup_cycle(const Result<std::filesystem::path>& dir,
                                          BackupInFlight in_flight,
                                          const BackupCycleServices& services) noexcept;

}  // namespace vexmora
