#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

// One key set ("card") of the signed-in account. The snake_case aliases are read, never written;
// the times are handed on as the service sent them.
struct CloudCard {
  std::string id;
  std::string label;
  std::string created_at;
  std::optional<std::string> lost_at;
  std::optional<std::string> last_unlock_at;
  std::optional<std::string> last_unlock_ip;
  bool operator==(const CloudCard&) const = default;

  static void describe(json::Fields<CloudCard>& f) {
    f.name("CloudCard");
    f("id", &CloudCard::id);
    f("label", &CloudCard::label);
    f("createdAt", &CloudCard::created_at).alias("created_at");
    // The array form may stop after the first three elements.
    f("lostAt", &CloudCard::lost_at).alias("lost_at").defaulted();
    f("lastUnlockAt", &CloudCard::last_unlock_at).alias("last_unlock_at").defaulted();
    f("lastUnlockIp", &CloudCard::last_unlock_ip).alias("last_unlock_ip").defaulted();
  }
};

// A key set the service made at the page's request. The advertisement must be present (null is
// kept); as a generic value its objects come back with their members in name order.
struct CloudKeyset {
  std::string id;
  std::string url;
  json::Value advertisement;
  bool operator==(const CloudKeyset&) const = default;

  static void describe(json::Fields<CloudKeyset>& f) {
    f.name("CloudKeyset");
    f("id", &CloudKeyset::id);
    f("url", &CloudKeyset::url);
    f("advertisement", &CloudKeyset::advertisement);
  }
};

// The start of a browser sign-in.
struct SignIn {
  std::string token;
  std::string auth_url;
  bool operator==(const SignIn&) const = default;

  static void describe(json::Fields<SignIn>& f) {
    f.name("SignIn");
    f("token", &SignIn::token);
    f("authUrl", &SignIn::auth_url).alias("auth_url");
  }
};

struct PollUser {
  std::string email;
  bool operator==(const PollUser&) const = default;

  static void describe(json::Fields<PollUser>& f) {
    f.name("PollUser");
    f("email", &PollUser::email);
  }
};

// One poll of a sign-in; done only when both members are there.
struct Poll {
  std::optional<std::string> session_token;
  std::optional<PollUser> user;
  bool operator==(const Poll&) const = default;

  static void describe(json::Fields<Poll>& f) {
    f.name("Poll");
    f("session_token", &Poll::session_token);
    f("user", &Poll::user);
  }
};

// The answer to a device enrolment.
struct Provisioned {
  std::string provision_token;

  static void describe(json::Fields<Provisioned>& f) {
    f.name("Provisioned");
    f("provision_token", &Provisioned::provision_token);
  }
};

// The result of a sign-in poll, written {"status":"signedIn","email":...} or {"status":"pending"}.
struct SignedIn {
  std::string email;
  bool operator==(const SignedIn&) const = default;
};
struct SignInPending {
  bool operator==(const SignInPending&) const = default;
};
using SignInStatus = std::variant<SignedIn, SignInPending>;

json::Parsed<std::vector<CloudCard>> parse_cloud_cards(std::span<const std::uint8_t> body);
json::Parsed<std::vector<CloudCard>> parse_cloud_cards(std::string_view body);
json::Parsed<CloudKeyset> parse_cloud_keyset(std::span<const std::uint8_t> body);
json::Parsed<CloudKeyset> parse_cloud_keyset(std::string_view body);
json::Parsed<SignIn> parse_sign_in(std::span<const std::uint8_t> body);
json::Parsed<SignIn> parse_sign_in(std::string_view body);
json::Parsed<Poll> parse_poll(std::span<const std::uint8_t> body);
json::Parsed<Poll> parse_poll(std::string_view body);
json::Parsed<Provisioned> parse_provisioned(std::span<const std::uint8_t> body);
json::Parsed<Provisioned> parse_provisioned(std::string_view body);

std::string write_cloud_card_array(const std::vector<CloudCard>& cards);
std::string write_cloud_card(const CloudCard& card);
std::string write_cloud_keyset(const CloudKeyset& keyset);
std::string write_sign_in(const SignIn& sign_in);
std::string write_sign_in_poll(const SignInStatus& status);

}  // namespace vexmora::records
