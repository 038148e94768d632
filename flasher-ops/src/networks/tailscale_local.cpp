/*
 * Describes this computer's Tailscale client by running its command-line program and merging what
 * it prints. The status output is essential and the preferences only add the control URL, so
 * knowledge degrades in steps: nothing when the program is absent or does not start, installed
 * only when status times out or does not decode, and the full picture otherwise.
 */
#include "vexmora/flasher-ops/networks/tailscale_local.hpp"

#include <algorithm>

#include "networks/tailscale_cli_internal.hpp"

namespace vexmora {
namespace {

std::string without_trailing(std::string_view text, char c) {
  while (text.ends_with(c)) text.remove_suffix(1);
  return std::string(text);
}

// The program is there; nothing more is known of it.
LocalTailscale installed_only() {
  LocalTailscale local;
  local.installed = true;
  return local;
}

}  // namespace

void sort_tailnet_peers(std::vector<TailnetPeer>& peers) {
  // Online peers come first, then names in byte order; the stable sort leaves equal entries in the
  // order they came.
  std::stable_sort(peers.begin(), peers.end(), [](const TailnetPeer& a, const TailnetPeer& b) {
    if (a.online != b.online) return a.online;
    return a.dns_name < b.dns_name;
  });
}

LocalTailscale local_tailscale_from(const records::CliStatus& status,
                                    const std::optional<records::Prefs>& prefs) {
  LocalTailscale local = installed_only();
  if (prefs) local.control_url = without_trailing(prefs->control_url, '/');
  // An unknown control URL is no evidence of a private server, so it counts as not self-hosted.
  local.self_hosted = !local.control_url.empty() &&
                      local.control_url.find(kTailscaleServiceDomain) == std::string::npos;
  local.running = status.backend_state == "Running";
  if (status.self) local.name = without_trailing(status.self->dns_name, '.');
  std::string suffix;
  if (status.current_tailnet) {
    local.tailnet = status.current_tailnet->name;
    local.magic_dns_suffix = status.current_tailnet->magic_dns_suffix;
    suffix = status.current_tailnet->magic_dns_suffix;
  }

  for (const auto& [node_key, cli] : status.peer) {
    if (cli.dns_name.empty()) continue;
    TailnetPeer peer{
        .host_name = cli.host_name,
        .dns_name = without_trailing(cli.dns_name, '.'),
        .os = cli.os,
        .online = cli.online,
        .ip = cli.tailscale_ips.empty() ? std::string() : cli.tailscale_ips.front(),
    };
    // The added dot makes the match fall on a whole label: with suffix "net.example",
    // "pc.net.example" matches and "pc.mynet.example" does not. It relies on the trailing dot
    // having been stripped from dns_name above.
    peer.same_tailnet = !suffix.empty() && peer.dns_name.ends_with("." + suffix);
    local.peers.push_back(std::move(peer));
  }
  sort_tailnet_peers(local.peers);
  return local;
}

LocalTailscale read_local_tailscale_status() {
  auto program = find_tailscale_exe();
  if (!program) return {};
  auto status_run = run_tailscale_cli(*program, {"status", "--json"});
  if (status_run.outcome == TailscaleRun::Outcome::not_started) return {};
  if (status_run.outcome == TailscaleRun::Outcome::timed_out) return installed_only();
  auto status = records::parse_tailscale_status(std::string_view(status_run.output));
  if (!status) return installed_only();

  std::optional<records::Prefs> prefs;
  // Runs only after a readable status, so a hanging client costs one time limit, not two. A
  // failure here leaves prefs empty and keeps the status.
  auto prefs_run = run_tailscale_cli(*program, {"debug", "prefs"});
  if (prefs_run.outcome == TailscaleRun::Outcome::finished) {
    auto parsed = records::parse_tailscale_prefs(std::string_view(prefs_run.output));
    if (parsed) prefs = std::move(*parsed);
  }
  return local_tailscale_from(*status, prefs);
}

void write_tailnet_peer(json::Writer& w, const TailnetPeer& peer) {
  json::Codec<TailnetPeer>::write(w, peer);
}

std::string write_local_tailscale(const LocalTailscale& local) {
  return json::write(local);
}

}  // namespace vexmora
