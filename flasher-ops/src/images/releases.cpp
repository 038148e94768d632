/*
 * Fetches the list of releases for a board from a channel's release server. A request names its
 * channel or leaves it open, and an open one walks the channels until one has releases to offer.
 * For each fetch the channel name is checked first and then turned into a server address; the JSON
 * that comes back is gathered in memory and parsed. Nothing is kept between calls.
 */
#include "vexmora/flasher-ops/images/releases.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace vexmora {

namespace {

// The order is the preference: list_releases takes the first of these whose list is not empty.
constexpr const char* kChannels[] = {"stable", "staging", "development"};

// An override names a server, not a place on it: "https://host[:port]" and nothing after.
bool scheme_and_authority_only(std::string_view value) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!value.starts_with(scheme)) continue;
    std::string_view authority = value.substr(scheme.size());
    return !authority.empty() && authority.find_first_of("/?#") == std::string_view::npos;
  }
  return false;
}

Result<std::string> server_base(std::string_view channel, std::string_view host,
                                const ReleaseServers& servers) {
  const std::string* given = &servers.stable;
  const char* env = kStableReleaseServerEnv;
  if (channel == "staging") {
    given = &servers.staging;
    env = kStagingReleaseServerEnv;
  } else if (channel == "development") {
    given = &servers.development;
    env = kDevelopmentReleaseServerEnv;
  }
  if (!given->empty()) return *given;
  if (const char* value = std::getenv(env); value && *value) {
    std::string_view base(value);
    if (base.ends_with('/')) base.remove_suffix(1);
    if (!scheme_and_authority_only(base)) {
      return fail(fmt::format(
          "{} must be a scheme and host only, such as https://releases.example.com (got {})", env,
          value));
    }
    return std::string(base);
  }
  return fmt::format("https://{}", host);
}

}  // namespace

Result<records::BoardRow> find_board(const std::optional<std::string>& id) {
  // Only a missing id falls back to rpi; an empty string is looked up as it is.
  std::string_view wanted = id ? std::string_view(*id) : std::string_view("rpi");
  if (auto row = records::find_board(wanted)) return *row;
  return fail(fmt::format("Unknown board: {} (expected {})", wanted, records::board_ids_joined()));
}

Result<std::string> release_channel_host(std::string_view channel) {
  if (channel == "stable") return std::string(kStableReleaseHost);
  if (channel == "staging") return std::string(kStagingReleaseHost);
  if (channel == "development") return std::string(kDevelopmentReleaseHost);
  return fail(fmt::format("Unknown channel: {} (expected stable|development|staging)", channel));
}

Result<records::ReleasesResponse> fetch_release_manifest(std::string_view channel,
                                                         const records::BoardRow& board,
                                                         const ReleaseServers& servers) {
  auto host = release_channel_host(channel);
  if (!host) return fail(host.error());
  auto base = server_base(channel, *host, servers);
  if (!base) return fail(base.error());
  std::string url = fmt::format("{}/{}/releases.json", *base, board.release_slug);
  const http::Client& client = servers.client ? *servers.client : http::shared_http_client();
  bool head_arrived = false;
  std::optional<long> bad_status;
  std::string body;
  auto answer = client.stream(
      {.url = url, .timeout = kReleaseListDeadline, .max_body = kReleaseListLimit},
      [&](const http::Response& head) {
        head_arrived = true;
        if (head.success()) return true;
        bad_status = head.status;
        return false;  // the body of a failed answer is not read
      },
      [&](std::span<const char> piece) {
        body.append(piece.data(), piece.size());
        return true;
      });
  // Comes before the look at the answer: the head callback broke the transfer off itself, so the
  // status is the real reason, whatever the stream returned.
  if (bad_status) return fail("HTTP " + http::status_text(*bad_status));
  if (!answer && answer.error().is_timeout() && !answer.error().timeout_cause.empty()) {
    return fail(fmt::format(
        "Failed to fetch releases: the release server at {} {}; check this computer's internet "
        "connection, or try again",
        http::server_of(url), answer.error().timeout_cause));
  }
  if (!answer) {
    // Once the head has arrived the server was reached, so a later error, such as a body that
    // breaks off, counts as a parse failure rather than a fetch failure.
    return fail((head_arrived ? "Failed to parse releases: " : "Failed to fetch releases: ") +
                answer.error().message);
  }
  auto manifest = records::parse_releases_response(std::string_view(body));
  if (!manifest) return fail("Failed to parse releases: " + std::string(http::kDecodeErrorText));
  return std::move(*manifest);
}

Result<records::ReleasesResponse> list_releases(const std::optional<std::string>& channel,
                                                const std::optional<std::string>& board,
                                                const ReleaseServers& servers) {
  auto row = find_board(board);
  if (!row) return fail(row.error());
  // A named channel is returned even when its list is empty, and its error is passed on with no
  // other channel tried.
  if (channel) return fetch_release_manifest(*channel, *row, servers);
  std::string note;
  for (const char* name : kChannels) {
    auto manifest = fetch_release_manifest(name, *row, servers);
    if (manifest && !manifest->releases.empty()) return manifest;
    // Overwritten in each round, so the final error tells only about the last channel tried, for
    // example "(development: empty)" even if stable failed for another reason.
    note =
        manifest ? fmt::format("{}: empty", name) : fmt::format("{}: {}", name, manifest.error());
  }
  return fail(fmt::format("No releases available on any channel ({})", note));
}

}  // namespace vexmora
