#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// A pre-auth key: inside Headscale's answer, and the whole of the Tailscale API's key answer.
struct AuthKey {
  std::string key;
  static void describe(json::Fields<AuthKey>& f) {
    f.name("AuthKey");
    f("key", &AuthKey::key);
  }
};

// Headscale's answer to POST /api/v1/preauthkey.
struct HeadscaleCreated {
  AuthKey pre_auth_key;
  static void describe(json::Fields<HeadscaleCreated>& f) {
    f.name("HeadscaleCreated");
    f("preAuthKey", &HeadscaleCreated::pre_auth_key);
  }
};

struct User {
  std::string id;  // a JSON string only, never a number
  std::string name;
  bool operator==(const User&) const = default;
  static void describe(json::Fields<User>& f) {
    f.name("User");
    f("id", &User::id);
    f("name", &User::name);
  }
};

// Headscale's answer to GET /api/v1/user.
struct Users {
  std::vector<User> users;
  static void describe(json::Fields<Users>& f) {
    f.name("Users");
    f("users", &Users::users);
  }
};

json::Parsed<Users> parse_headscale_users(std::span<const std::uint8_t> body);
json::Parsed<Users> parse_headscale_users(std::string_view body);
json::Parsed<HeadscaleCreated> parse_headscale_created(std::span<const std::uint8_t> body);
json::Parsed<HeadscaleCreated> parse_headscale_created(std::string_view body);
json::Parsed<AuthKey> parse_auth_key(std::span<const std::uint8_t> body);
json::Parsed<AuthKey> parse_auth_key(std::string_view body);

}  // namespace vexmora::records
