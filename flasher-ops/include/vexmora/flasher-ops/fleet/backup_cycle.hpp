#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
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

struct BackupCycleServices {
  std::function<std::vector<TailnetPeer>()> peers;
  // The URLs that answered their health probe.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> probe;
  // Told once when the pass made at least one backup.
  std::function<void()> announce;
  // Told what escaped a device's backup or the pass itself (the event log, in the application).
  std::function<void(std::string_view)> report_failure;
  // The whole exchange with one device.
  std::chrono::milliseconds request_limit = kBackupRequestLimit;
};

// The new backups of one pass, in target order; failures reach nobody but `report_failure`. A
// folder that cannot be determined skips the pass. Never throws: the loop must outlive any pass.
std::vector<BackupEntry> run_backup_cycle(const Result<std::filesystem::path>& dir,
                                          BackupInFlight in_flight,
                                          const BackupCycleServices& services) noexcept;

}  // namespace vexmora
