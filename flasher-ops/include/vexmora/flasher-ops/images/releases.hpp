#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/base/result.hpp"
#include "vexmora/net/http.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora/records/release.hpp"

// Release lists: one release server per channel, one manifest per board's release slug.
namespace vexmora {

inline constexpr std::string_view kStableReleaseHost = "releases.vexmora.com";
inline constexpr std::string_view kStagingReleaseHost = "staging.releases.vexmora.com";
inline constexpr std::string_view kDevelopmentReleaseHost = "dev.releases.vexmora.com";

// When set, each replaces "https://<host>" of its channel (whole-application tests point them at
// a loopback server).
inline constexpr const char* kStableReleaseServerEnv = "VEXMORA_FLASHER_RELEASES_STABLE";
inline constexpr const char* kStagingReleaseServerEnv = "VEXMORA_FLASHER_RELEASES_STAGING";
inline constexpr const char* kDevelopmentReleaseServerEnv = "VEXMORA_FLASHER_RELEASES_DEVELOPMENT";

// The most a release list may hold: a board's manifest names its releases in a few KiB each.
inline constexpr std::size_t kReleaseListLimit = 4 * 1024 * 1024;
// The longest a release list may take: its whole bound at 70 KB/s, a real one in well under 1 s.
inline constexpr std::chrono::seconds kReleaseListDeadline{60};

struct ReleaseServers {
  // Each: scheme and authority without a trailing "/"; empty takes the environment, then
  // "https://" and the channel's host.
  std::string stable;
  std::string staging;
  std::string development;
  const http::Client* client = nullptr;  // none: the shared client
};

// The row for a board id; none means "rpi". Error: "Unknown board: {} (expected {})".
[[nodiscard]] Result<records::BoardRow> find_board(const std::optional<std::string>& id);

// Error: "Unknown channel: {} (expected stable|development|staging)".
[[nodiscard]] Result<std::string> release_channel_host(std::string_view channel);

// One GET of "https://<host>/<slug>/releases.json", no retry.
[[nodiscard]] Result<records::ReleasesResponse> fetch_release_manifest(
    std::string_view channel, const records::BoardRow& board, const ReleaseServers& servers = {});

// The given channel's manifest; without one, the first channel of stable, staging and
// development whose manifest lists a release.
[[nodiscard]] Result<records::ReleasesResponse> list_releases(
    const std::optional<std::string>& channel, const std::optional<std::string>& board,
    const ReleaseServers& servers = {});

}  // namespace vexmora
