/*
 * Checks how the connect and status answers are read, with weight on the line between a field that
 * is absent, null or empty. The two records differ there: a null authURL is accepted, while a null
 * status field is refused.
 */
#include "vexmora/records/device_answers.hpp"

#include <gtest/gtest.h>

#include "reading_cases.hpp"

namespace vexmora::records {
namespace {

using test::reading::expect_refused;

TEST(DeviceAnswers, ConnectResponse) {
  // Absent and null both give no auth_url, but an empty string is kept as a value. Names are
  // case-sensitive, so authUrl is ignored and does not clash with authURL.
  struct Case {
    const char* text;
    std::optional<std::string> auth_url;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"authURL":null})", std::nullopt},
      {R"({"authURL":""})", ""},
      {R"({"authUrl":"x","authURL":"https://login.example/a"})", "https://login.example/a"},
      {R"([null])", std::nullopt},
      {R"(["u"])", "u"},
  };
  for (const auto& c : cases) {
    auto r = parse_connect_response(std::string_view(c.text));
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->auth_url, c.auth_url) << c.text;
  }
  auto read = [](std::string_view t) { return parse_connect_response(t); };
  // An empty array is refused although {} is accepted.
  expect_refused<ConnectResponse>(
      read, {{"[]", "invalid length 0, expected struct ConnectResponse with 1 element"},
             {R"({"authURL":5})", "invalid type: integer `5`, expected a string"},
             {R"({"authURL":"a","authURL":"b"})", "duplicate field `authURL`"}});
}

TEST(DeviceAnswers, StatusResponse) {
  // Missing status fields fall back to false or an empty string.
  auto empty = parse_status_response(std::string_view("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->logged_in);
  EXPECT_EQ(empty->tailnet, "");
  auto full = parse_status_response(std::string_view(
      R"({"loggedIn":true,"tailnet":"t.example","dnsName":"d.t.example.","backendState":"x"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->logged_in);
  EXPECT_EQ(full->dns_name, "d.t.example.");
  // One element is enough here; the first place is loggedIn.
  EXPECT_TRUE(parse_status_response(std::string_view("[true]"))->logged_in);
  auto read = [](std::string_view t) { return parse_status_response(t); };
  expect_refused<StatusResponse>(
      read, {{R"({"loggedIn":null})", "invalid type: null, expected a boolean"},
             {R"({"loggedIn":"true"})", "invalid type: string \"true\", expected a boolean"},
             {R"({"tailnet":null})", "invalid type: null, expected a string"}});
}

}  // namespace
}  // namespace vexmora::records
