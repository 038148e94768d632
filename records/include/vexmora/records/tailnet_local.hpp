#pragma once

#include <string>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// What the page is told about this computer's Tailscale client and the other devices of its
// tailnet: compact, members in this order, nothing omitted or null.

struct TailnetPeer {
  std::string host_name;
  std::string dns_name;  // without trailing dots
  std::string os;
  bool online = false;
  std::string ip;  // the first tailnet address, or empty
  bool same_tailnet = false;
  bool operator==(const TailnetPeer&) const = default;
  static void describe(json::Fields<TailnetPeer>& f) {
    f.name("TailnetPeer");
    f("hostName", &TailnetPeer::host_name);
    f("dnsName", &TailnetPeer::dns_name);
    f("os", &TailnetPeer::os);
    f("online", &TailnetPeer::online);
    f("ip", &TailnetPeer::ip);
    f("sameTailnet", &TailnetPeer::same_tailnet);
  }
};

// A client that is missing, silent or confused leaves flags false and texts empty.
struct LocalTailscale {
  bool installed = false;
  bool running = false;
  std::string name;
  std::string tailnet;
  std::string magic_dns_suffix;
  std::string control_url;  // without trailing slashes
  bool self_hosted = false;
  std::vector<TailnetPeer> peers;  // online first, then by DNS name
  bool operator==(const LocalTailscale&) const = default;
  static void describe(json::Fields<LocalTailscale>& f) {
    f.name("LocalTailscale");
    f("installed", &LocalTailscale::installed);
    f("running", &LocalTailscale::running);
    f("name", &LocalTailscale::name);
    f("tailnet", &LocalTailscale::tailnet);
    f("magicDnsSuffix", &LocalTailscale::magic_dns_suffix);
    f("controlUrl", &LocalTailscale::control_url);
    f("selfHosted", &LocalTailscale::self_hosted);
    f("peers", &LocalTailscale::peers);
  }
};

}  // namespace vexmora::records
