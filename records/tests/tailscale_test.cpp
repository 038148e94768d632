/*
 * Checks the reading of the status and preferences that the Tailscale client prints as JSON. A
 * realistic status comes first, then small texts that separate what may be absent from what may be
 * null, and last the texts that must be refused with an exact message. The preferences get the
 * same treatment in brief.
 */
#include "vexmora/records/tailscale.hpp"

#include <gtest/gtest.h>

#include "reading_cases.hpp"

namespace vexmora::records {
namespace {

using test::reading::expect_refused;

// Shaped like the client's own output, with members the records do not keep.
const char* kStatus = R"({
  "Version": "1.80.2",
  "BackendState": "Running",
  "Self": {"ID": "n1", "DNSName": "laptop.tail1234.ts.net.", "TailscaleIPs": ["100.64.0.1"],
           "Online": true, "Capabilities": null},
  "CurrentTailnet": {"Name": "user@example.com", "MagicDNSSuffix": "tail1234.ts.net",
                     "MagicDNSEnabled": true},
  "Peer": {
    "nodekey:aa": {"HostName": "drone-1", "DNSName": "drone-1.tail1234.ts.net.", "OS": "linux",
                   "Online": true, "TailscaleIPs": ["100.64.0.7", "fd7a:115c:a1e0::7"],
                   "Tags": ["tag:drone"], "ExitNodeOption": false},
    "nodekey:bb": {"HostName": "old", "Online": false},
    "nodekey:bb": {"HostName": "phone", "OS": "iOS"}
  },
  "User": {"1": {"LoginName": "user@example.com"}}
}
)";

TEST(Tailscale, StatusAsTheClientPrintsIt) {
  // Wrapping the text in a string_view hands over the whole literal, including its final newline,
  // which the reader must accept.
  auto status = parse_tailscale_status(std::string_view(kStatus));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(status->backend_state, "Running");
  // Self is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(status->self);
  EXPECT_EQ(status->self->dns_name, "laptop.tail1234.ts.net.");
  EXPECT_EQ(status->current_tailnet->magic_dns_suffix, "tail1234.ts.net");
  // The text has three entries but two keys: a repeated key in a map is accepted, unlike a
  // repeated field of a record, which is refused further down.
  ASSERT_EQ(status->peer.size(), 2u);
  EXPECT_EQ(status->peer.at("nodekey:aa"), (CliPeer{"drone-1",
                                                    "drone-1.tail1234.ts.net.",
                                                    "linux",
                                                    true,
                                                    {"100.64.0.7", "fd7a:115c:a1e0::7"}}));
  // The later entry for the key supplies the values, so the name is phone and not old; members
  // found in neither entry are empty.
  EXPECT_EQ(status->peer.at("nodekey:bb"), (CliPeer{"phone", "", "iOS", false, {}}));
}

TEST(Tailscale, MissingMembersAndNulls) {
  // The two flags say whether the optional holds a value, not what is in it: an empty object
  // counts as present, while null and a missing member both count as absent.
  struct Case {
    const char* text;
    std::string backend_state;
    bool self, tailnet;
    std::size_t peers;
  } cases[] = {
      {"{}", "", false, false, 0},
      {R"({"Self":null,"CurrentTailnet":null})", "", false, false, 0},
      {R"({"backendState":"Running","Self":{}})", "", true, false, 0},
      {R"(["Running"])", "Running", false, false, 0},
      {"[\"Stopped\",[\"me.\"],null,{\"k\":[]}]\n", "Stopped", true, false, 1},
      {R"({"Peer":{"k":{"TailscaleIPs":[]}}})", "", false, false, 1},
  };
  // Names match by exact case, so backendState leaves the state empty. In the array form members
  // go by position: "Stopped", then self as its own array, null for the tailnet, and a map with
  // one peer whose empty array leaves that peer at its defaults.
  for (const auto& c : cases) {
    auto s = parse_tailscale_status(std::string_view(c.text));
    ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().display();
    EXPECT_EQ(s->backend_state, c.backend_state) << c.text;
    EXPECT_EQ(s->self.has_value(), c.self) << c.text;
    EXPECT_EQ(s->current_tailnet.has_value(), c.tailnet) << c.text;
    EXPECT_EQ(s->peer.size(), c.peers) << c.text;
  }
  auto read = [](std::string_view t) { return parse_tailscale_status(t); };
  // Null means absence for Self and CurrentTailnet. A string, list or map may be left out but not
  // given as null, and even an empty array cannot stand in for a map.
  expect_refused<CliStatus>(
      read,
      {
          {R"({"Peer":null})", "invalid type: null, expected a map"},
          {R"({"Peer":[]})", "invalid type: sequence, expected a map"},
          {R"({"Peer":{"k":null}})", "invalid type: null, expected struct CliPeer"},
          {R"({"Peer":{"k":{"TailscaleIPs":null}}})", "invalid type: null, expected a sequence"},
          {R"({"Peer":{"k":{"TailscaleIPs":["1",2]}}})",
           "invalid type: integer `2`, expected a string"},
          {R"({"Peer":{"k":{"Online":"true"}}})",
           "invalid type: string \"true\", expected a boolean"},
          {R"({"BackendState":null})", "invalid type: null, expected a string"},
          {R"({"BackendState":"a","BackendState":"b"})", "duplicate field `BackendState`"},
          {R"({"Self":{"DNSName":null}})", "invalid type: null, expected a string"},
          {R"({} {})", "trailing characters"},
          {R"("Running")", "invalid type: string \"Running\", expected struct CliStatus"},
      });
}

TEST(Tailscale, Prefs) {
  // RouteAll and Persist show that further members do not stop the read.
  auto prefs = parse_tailscale_prefs(
      std::string_view(R"({"ControlURL":"https://hs.example","RouteAll":false,"Persist":{}})"));
  ASSERT_TRUE(prefs.has_value());
  EXPECT_EQ(prefs->control_url, "https://hs.example");
  EXPECT_EQ(parse_tailscale_prefs(std::string_view("{}"))->control_url, "");
  auto read = [](std::string_view t) { return parse_tailscale_prefs(t); };
  // An empty object gives an empty URL, but empty text is an error because it holds no value at
  // all.
  expect_refused<Prefs>(read, {{R"({"ControlURL":null})", "invalid type: null, expected a string"},
                               {"", "EOF while parsing a value"}});
}

}  // namespace
}  // namespace vexmora::records
