/*
 * Models the JSON that the local Tailscale client prints, keeping only the members named in the
 * describe() functions. The status output becomes a CliStatus, which holds this device, its
 * tailnet and its peers, while the prefs output becomes a Prefs with the control URL. The two
 * outputs are parsed separately, so a result for one says nothing about the other.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// What the local Tailscale client prints for "status --json" and "debug prefs". Only read; every
// member may be missing, and a missing text and an empty one are the same.

struct CliSelf {
  std::string dns_name;
  bool operator==(const CliSelf&) const = default;
  static void describe(json::Fields<CliSelf>& f) {
    f.name("CliSelf");
    f("DNSName", &CliSelf::dns_name).defaulted();
  }
};

struct CliTailnet {
  std::string name;
  std::string magic_dns_suffix;
  bool operator==(const CliTailnet&) const = default;
  static void describe(json::Fields<CliTailnet>& f) {
    f.name("CliTailnet");
    f("Name", &CliTailnet::name).defaulted();
    f("MagicDNSSuffix", &CliTailnet::magic_dns_suffix).defaulted();
  }
};

struct CliPeer {
  std::string host_name;
  std::string dns_name;
  std::string os;
  bool online = false;
  // May be empty, so check before taking the first address.
  std::vector<std::string> tailscale_ips;
  bool operator==(const CliPeer&) const = default;
  static void describe(json::Fields<CliPeer>& f) {
    f.name("CliPeer");
    f("HostName", &CliPeer::host_name).defaulted();
    f("DNSName", &CliPeer::dns_name).defaulted();
    f("OS", &CliPeer::os).defaulted();
    // A peer without this member counts as offline, from the field's initial false.
    f("Online", &CliPeer::online).defaulted();
    f("TailscaleIPs", &CliPeer::tailscale_ips).defaulted();
  }
};

struct CliStatus {
  std::string backend_state;
  std::optional<CliSelf> self;                    // null gives none
  std::optional<CliTailnet> current_tailnet;      // null gives none
  // The map has no dependable order, so sort the peers before showing or comparing them as a list.
  std::unordered_map<std::string, CliPeer> peer;  // a repeated name keeps the later peer
  static void describe(json::Fields<CliStatus>& f) {
    f.name("CliStatus");
    f("BackendState", &CliStatus::backend_state).defaulted();
    // An empty optional means no such object was given, while a present CliSelf may still have an
    // empty dns_name; callers have both cases to handle.
    f("Self", &CliStatus::self).defaulted();
    f("CurrentTailnet", &CliStatus::current_tailnet).defaulted();
    f("Peer", &CliStatus::peer).defaulted();
  }
};

struct Prefs {
  std::string control_url;
  static void describe(json::Fields<Prefs>& f) {
    f.name("Prefs");
    f("ControlURL", &Prefs::control_url).defaulted();
  }
};

json::Parsed<CliStatus> parse_tailscale_status(std::span<const std::uint8_t> output);
json::Parsed<CliStatus> parse_tailscale_status(std::string_view output);
json::Parsed<Prefs> parse_tailscale_prefs(std::span<const std::uint8_t> output);
json::Parsed<Prefs> parse_tailscale_prefs(std::string_view output);

}  // namespace vexmora::records
