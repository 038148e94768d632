/*
 * Describes two answers a device gives about its Tailscale connection and declares their parsers,
 * each taking raw bytes or text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// A device's answer to POST /api/tailscale/connection.
struct ConnectResponse {
  std::optional<std::string> auth_url;  // null or missing: the device offers none
  static void describe(json::Fields<ConnectResponse>& f) {
    f.name("ConnectResponse");
    f("authURL", &ConnectResponse::auth_url);
  }
};

// A device's answer to GET /api/tailscale.
struct StatusResponse {
  // These starting values stand when the device leaves a member out, so an answer without loggedIn
  // counts as not logged in.
  bool logged_in = false;
  std::string tailnet;
  std::string dns_name;
  static void describe(json::Fields<StatusResponse>& f) {
    f.name("StatusResponse");
    f("loggedIn", &StatusResponse::logged_in).defaulted();
    f("tailnet", &StatusResponse::tailnet).defaulted();
    f("dnsName", &StatusResponse::dns_name).defaulted();
  }
};

// Malformed input comes back as an error inside the Parsed, so callers have to test it before
// using the record.
json::Parsed<ConnectResponse> parse_connect_response(std::span<const std::uint8_t> body);
json::Parsed<ConnectResponse> parse_connect_response(std::string_view body);
json::Parsed<StatusResponse> parse_status_response(std::span<const std::uint8_t> body);
json::Parsed<StatusResponse> parse_status_response(std::string_view body);

}  // namespace vexmora::records
