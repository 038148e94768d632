#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/records/json_writer.hpp"
#include "vexmora/records/tailnet_local.hpp"
#include "vexmora/records/tailscale.hpp"

namespace vexmora {

// A control URL holding this is the Tailscale service's own coordination server.
inline constexpr std::string_view kTailscaleServiceDomain = "tailscale.com";

using records::LocalTailscale;
using records::TailnetPeer;

// Runs "tailscale status --json" and then "tailscale debug prefs", each for at most 3 s, and
// reduces their output. Never fails.
LocalTailscale read_local_tailscale_status();

// The record for a client that printed status (and, when it answered, prefs).
LocalTailscale local_tailscale_from(const records::CliStatus& status,
                                    const std::optional<records::Prefs>& prefs);

// Stable: online before offline, then by DNS name in byte order.
void sort_tailnet_peers(std::vector<TailnetPeer>& peers);

// Compact JSON with camelCase members in declared order; nothing omitted or null.
void write_tailnet_peer(json::Writer& w, const TailnetPeer& peer);
std::string write_local_tailscale(const LocalTailscale& local);

}  // namespace vexmora
