/*
 * Defines small record types for exercising the JSON record layer. A struct lists its members in a
 * static describe function, which ties each JSON name to a member pointer and marks those with a
 * default, and an enum lists its spellings in json_variants. Together the types cover required,
 * optional and defaulted members, nesting, maps, aliases, free-form values and several widths of
 * number.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::test::record_types {

namespace json = vexmora::json;

enum class SshMode { key_only, password, disabled };
// The unnamed parameter only selects the overload by its type; the table pairs each enumerator
// with its JSON spelling, so a new enumerator needs an entry here too.
constexpr auto json_variants(SshMode) {
  return json::variants<SshMode>({{SshMode::key_only, "key-only"},
                                  {SshMode::password, "password"},
                                  {SshMode::disabled, "disabled"}});
}

enum class InitFormat { cloud_init, first_run };
// The spellings use hyphens where the enumerators have underscores, so they cannot be derived from
// the names.
constexpr auto json_variants(InitFormat) {
  return json::variants<InitFormat>(
      {{InitFormat::cloud_init, "cloud-init"}, {InitFormat::first_run, "first-run"}});
}

// Both members are required, which makes this a nested record that can fail on its own inside
// Probe or Poll.
struct KeyWrite {
  std::string hostname;
  std::string at;
  bool operator==(const KeyWrite&) const = default;
  static void describe(json::Fields<KeyWrite>& f) {
    f.name("KeyWrite");
    f("hostname", &KeyWrite::hostname);
    f("at", &KeyWrite::at);
  }
};

// One member of each presence class and of the common kinds.
struct Probe {
  std::string req;
  std::optional<std::string> opt;
  bool flag = false;
  // Starting from 7 rather than 0 lets a test tell a kept default from a number that was merely
  // zeroed.
  std::uint32_t count = 7;
  std::optional<SshMode> mode;
  std::vector<std::string> list;
  std::optional<KeyWrite> inner;
  bool operator==(const Probe&) const = default;
  // Being optional and being defaulted are separate: opt is a std::optional without defaulted,
  // while mode and inner are both. The order of the calls is the order of the members, so it
  // matters for the array form.
  static void describe(json::Fields<Probe>& f) {
    f.name("Probe");
    f("req", &Probe::req);
    f("opt", &Probe::opt);
    f("flag", &Probe::flag).defaulted();
    f("count", &Probe::count).defaulted();
    f("mode", &Probe::mode).defaulted();
    f("list", &Probe::list).defaulted();
    f("inner", &Probe::inner).defaulted();
  }
};

struct SignIn {
  std::string token;
  std::string auth_url;
  bool operator==(const SignIn&) const = default;
  static void describe(json::Fields<SignIn>& f) {
    f.name("SignIn");
    f("token", &SignIn::token);
    // The alias is a second name for the same member, next to authUrl.
    f("authUrl", &SignIn::auth_url).alias("auth_url");
  }
};

// Members that can be absent but whose array positions are required.
struct Poll {
  std::optional<std::string> session_token;
  std::optional<KeyWrite> user;
  static void describe(json::Fields<Poll>& f) {
    f.name("Poll");
    f("session_token", &Poll::session_token);
    f("user", &Poll::user);
  }
};

struct Peer {
  std::string host_name;
  bool online = false;
  std::vector<std::string> ips;
  bool operator==(const Peer&) const = default;
  static void describe(json::Fields<Peer>& f) {
    // The name given here is the one that error messages show after "expected struct", so it need
    // not match the C++ type.
    f.name("CliPeer");
    f("HostName", &Peer::host_name).defaulted();
    f("Online", &Peer::online).defaulted();
    f("TailscaleIPs", &Peer::ips).defaulted();
  }
};

struct Status {
  std::string backend_state;
  // The keys are data, not field names, so any string can be one; each value is a Peer with all
  // its members defaulted.
  std::map<std::string, Peer> peers;
  static void describe(json::Fields<Status>& f) {
    f.name("CliStatus");
    f("BackendState", &Status::backend_state).defaulted();
    f("Peer", &Status::peers).defaulted();
  }
};

using VexmoradOutcome = std::variant<json::Tagged<"added", std::string>, json::Tag<"builtIn">,
                                     json::Tagged<"skipped", std::string>>;

struct Keyset {
  std::string id;
  // Holds a JSON value of any shape, so its content is not tied to a described type.
  json::Value advertisement;
  static void describe(json::Fields<Keyset>& f) {
    f.name("CloudKeyset");
    f("id", &Keyset::id);
    f("advertisement", &Keyset::advertisement);
  }
};

// Signed and unsigned integers of different widths, plus a double, give the range checks different
// limits: i8 ends at 127 and u16 at 65535.
struct Numbers {
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f = 0;
  static void describe(json::Fields<Numbers>& f) {
    f.name("Numbers");
    f("i8", &Numbers::i8).defaulted();
    f("u16", &Numbers::u16).defaulted();
    f("i32", &Numbers::i32).defaulted();
    f("i64", &Numbers::i64).defaulted();
    f("u64", &Numbers::u64).defaulted();
    f("f", &Numbers::f).defaulted();
  }
};

// All three members are optional and none is marked defaulted, as in Poll, but here they are plain
// scalars and a string.
struct EventsQuery {
  std::optional<std::uint64_t> tail;
  std::optional<std::string> name;
  std::optional<bool> all;
  static void describe(json::Fields<EventsQuery>& f) {
    f.name("EventsQuery");
    f("tail", &EventsQuery::tail);
    f("name", &EventsQuery::name);
    f("all", &EventsQuery::all);
  }
};

}  // namespace vexmora::test::record_types
