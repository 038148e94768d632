#pragma once

#include <cstdint>
#include <string>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// The bodies of the key requests to Headscale and to the Tailscale API. Each object's members
// are in name order.

// POST /api/v1/preauthkey on Headscale.
struct HeadscaleKeyRequest {
  bool ephemeral = false;
  std::string expiration;  // RFC 3339, UTC
  bool reusable = false;
  std::string user;  // the user's id
  static void describe(json::Fields<HeadscaleKeyRequest>& f) {
    f.name("HeadscaleKeyRequest");
    f("ephemeral", &HeadscaleKeyRequest::ephemeral);
    f("expiration", &HeadscaleKeyRequest::expiration);
    f("reusable", &HeadscaleKeyRequest::reusable);
    f("user", &HeadscaleKeyRequest::user);
  }
};

struct KeyCreateCapability {
  bool ephemeral = false;
  bool preauthorized = true;
  bool reusable = false;
  static void describe(json::Fields<KeyCreateCapability>& f) {
    f.name("KeyCreateCapability");
    f("ephemeral", &KeyCreateCapability::ephemeral);
    f("preauthorized", &KeyCreateCapability::preauthorized);
    f("reusable", &KeyCreateCapability::reusable);
  }
};

struct KeyDeviceCapabilities {
  KeyCreateCapability create;
  static void describe(json::Fields<KeyDeviceCapabilities>& f) {
    f.name("KeyDeviceCapabilities");
    f("create", &KeyDeviceCapabilities::create);
  }
};

struct KeyCapabilities {
  KeyDeviceCapabilities devices;
  static void describe(json::Fields<KeyCapabilities>& f) {
    f.name("KeyCapabilities");
    f("devices", &KeyCapabilities::devices);
  }
};

// POST /api/v2/tailnet/-/keys on the Tailscale API.
struct TailscaleKeyRequest {
  KeyCapabilities capabilities;
  std::string description;
  std::uint64_t expiry_seconds = 0;
  static void describe(json::Fields<TailscaleKeyRequest>& f) {
    f.name("TailscaleKeyRequest");
    f("capabilities", &TailscaleKeyRequest::capabilities);
    f("description", &TailscaleKeyRequest::description);
    f("expirySeconds", &TailscaleKeyRequest::expiry_seconds);
  }
};

}  // namespace vexmora::records
