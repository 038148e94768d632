/*
 * Feeds cloud answers as text to the parse functions and compares what the write functions make of
 * the results. Accepted inputs come as objects or as arrays in field order, and several of them
 * must lead to the same output text. Refused inputs go through expect_refused, which gets a
 * parsing lambda and pairs of input and expected message. The exact wording is part of what is
 * checked, so a change to a message has to be made here too.
 */
#include "vexmora/records/cloud.hpp"

#include <gtest/gtest.h>

#include "reading_cases.hpp"

namespace vexmora::records {
namespace {

using test::reading::expect_refused;

// A card with only its three required fields set. The optional ones are still written, as null, so
// this is the expected text for several different inputs.
const std::string kBare =
    R"({"id":"a","label":"b","createdAt":"c","lostAt":null,"lastUnlockAt":null,"lastUnlockIp":null})";

TEST(CloudRecords, CardsPassThroughUnderTheirOwnNames) {
  // An array card fills fields by position, so ["a","b","c","l"] sets lostAt to "l" and leaves the
  // last two null. An empty lost_at stays an empty string and does not turn into null.
  struct Case {
    std::string answer;
    std::string page;
  } cases[] = {
      {"[]", "[]"},
      {" [ ] \n", "[]"},
      {R"([{"id":"a","label":"b","createdAt":"c"}])", "[" + kBare + "]"},
      {R"([["a","b","c"]])", "[" + kBare + "]"},
      {R"([{"id":"a","label":"b","createdAt":"c","lostAt":null,"extra":{"x":[1]}}])",
       "[" + kBare + "]"},
      {R"([{"id":"a","label":"b","created_at":"c","lost_at":"","last_unlock_at":"t",)"
       R"("last_unlock_ip":"192.0.2.1"}])",
       R"([{"id":"a","label":"b","createdAt":"c","lostAt":"","lastUnlockAt":"t",)"
       R"("lastUnlockIp":"192.0.2.1"}])"},
      {R"([["a","b","c","l"],{"label":"y","id":"x","createdAt":"z"}])",
       R"([{"id":"a","label":"b","createdAt":"c","lostAt":"l","lastUnlockAt":null,)"
       R"("lastUnlockIp":null},{"id":"x","label":"y","createdAt":"z","lostAt":null,)"
       R"("lastUnlockAt":null,"lastUnlockIp":null}])"},
  };
  for (const auto& c : cases) {
    auto cards = parse_cloud_cards(std::string_view(c.answer));
    // Fatal on purpose: the next line dereferences cards, which holds no value after a failed
    // parse.
    ASSERT_TRUE(cards.has_value()) << c.answer << ": " << cards.error().display();
    EXPECT_EQ(write_cloud_card_array(*cards), c.page) << c.answer;
  }
  // Builds the card directly, so the written form is checked without the parser.
  EXPECT_EQ(write_cloud_card({.id = "a", .label = "b", .created_at = "c"}), kBare);

  auto read = [](std::string_view t) { return parse_cloud_cards(t); };
  // Both spellings fill one field, so createdAt beside created_at is a duplicate, reported under
  // the camelCase name. Spelling is case-sensitive: CreatedAt is skipped as unknown, and createdAt
  // is then missing. An array card may stop after its three required fields, but with two the
  // length message names all six.
  expect_refused<std::vector<CloudCard>>(
      read,
      {
          {"{}", "invalid type: map, expected a sequence"},
          {R"([{"id":"a","label":"b","createdAt":"c","created_at":"c"}])",
           "duplicate field `createdAt`"},
          {R"([{"id":"a","label":"b","createdAt":"c","lost_at":"x","lostAt":"y"}])",
           "duplicate field `lostAt`"},
          {R"([{"id":"a","label":null,"createdAt":"c"}])", "invalid type: null, expected a string"},
          {R"([{"id":1,"label":"b","createdAt":"c"}])",
           "invalid type: integer `1`, expected a string"},
          {R"([{}])", "missing field `id`"},
          {R"([{"id":"a"}])", "missing field `label`"},
          {R"([{"id":"a","label":"b","CreatedAt":"c"}])", "missing field `createdAt`"},
          {R"([["a","b"]])", "invalid length 2, expected struct CloudCard with 6 elements"},
          {R"([{"id":"a","label":"b","createdAt":"c"},5])",
           "invalid type: integer `5`, expected struct CloudCard"},
      });
}

TEST(CloudRecords, KeysetKeepsItsAdvertisementAsAGenericValue) {
  // The advertisement has no fixed shape and is kept as a Value, whose objects iterate in key
  // order. That is why signatures, payload, keys comes back as keys, payload, signatures, while
  // the order inside arrays stays.
  auto keyset = parse_cloud_keyset(std::string_view(
      R"({"id":"k","url":"https://tang.example","advertisement":{"signatures":[],"payload":"p",)"
      R"("keys":[{"z":1,"a":-2.5}]}})"));
  ASSERT_TRUE(keyset.has_value()) << keyset.error().display();
  EXPECT_EQ(write_cloud_keyset(*keyset),
            R"({"id":"k","url":"https://tang.example","advertisement":{"keys":[{"a":-2.5,"z":1}],)"
            R"("payload":"p","signatures":[]}})");
  // A null advertisement counts as present and is written back as null; leaving the field out is
  // refused below.
  auto null_adv =
      parse_cloud_keyset(std::string_view(R"({"id":"k","url":"u","advertisement":null})"));
  ASSERT_TRUE(null_adv.has_value());
  EXPECT_EQ(write_cloud_keyset(*null_adv), R"({"id":"k","url":"u","advertisement":null})");
  EXPECT_EQ(write_cloud_keyset(*parse_cloud_keyset(std::string_view(R"(["k","u",[1,"x"]])"))),
            R"({"id":"k","url":"u","advertisement":[1,"x"]})");

  auto read = [](std::string_view t) { return parse_cloud_keyset(t); };
  expect_refused<CloudKeyset>(
      read, {{R"({"id":"k","url":"u"})", "missing field `advertisement`"},
             {R"({"url":"u","advertisement":1})", "missing field `id`"},
             {R"({"id":"k","advertisement":1})", "missing field `url`"},
             {R"(["k","u"])", "invalid length 2, expected struct CloudKeyset with 3 elements"}});
}

TEST(CloudRecords, SignInPollAndProvisioning) {
  // Snake case, camelCase in another order, and an array must all give the same written text.
  for (const char* text :
       {R"({"token":"t","auth_url":"u"})", R"({"authUrl":"u","token":"t"})", R"(["t","u"])"}) {
    auto s = parse_sign_in(std::string_view(text));
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(write_sign_in(*s), R"({"token":"t","authUrl":"u"})");
  }
  auto sign_in = [](std::string_view t) { return parse_sign_in(t); };
  expect_refused<SignIn>(
      sign_in, {{R"({"token":"t"})", "missing field `authUrl`"},
                {R"({"authUrl":"u"})", "missing field `token`"},
                {R"({"token":"t","authUrl":"u","auth_url":"u"})", "duplicate field `authUrl`"},
                {R"(["t"])", "invalid length 1, expected struct SignIn with 2 elements"},
                {R"("t")", "invalid type: string \"t\", expected struct SignIn"}});

  // The flags tell which optionals should be filled. An absent field and a null one both leave the
  // optional empty.
  struct PollCase {
    const char* text;
    bool token, user;
  } polls[] = {
      {"{}", false, false},
      {R"({"session_token":null,"user":null})", false, false},
      {R"({"session_token":"s","user":null})", true, false},
      {R"({"user":{"email":"e"}})", false, true},
      {R"({"session_token":"s","user":{"email":"e","name":"n"}})", true, true},
      {R"([null,null])", false, false},
      {R"(["s",["e"]])", true, true},
  };
  for (const auto& p : polls) {
    auto poll = parse_poll(std::string_view(p.text));
    ASSERT_TRUE(poll.has_value()) << p.text << ": " << poll.error().display();
    EXPECT_EQ(poll->session_token.has_value(), p.token) << p.text;
    EXPECT_EQ(poll->user.has_value(), p.user) << p.text;
  }
  auto poll = [](std::string_view t) { return parse_poll(t); };
  // The array form is stricter than the object form: {} passes with both fields absent, but [null]
  // is refused because an array needs both places. An empty user object fails too, since email is
  // required once a user is given.
  expect_refused<Poll>(
      poll, {{R"({"session_token":"s","user":{}})", "missing field `email`"},
             {R"([null])", "invalid length 1, expected struct Poll with 2 elements"},
             {R"({"user":[]})", "invalid length 0, expected struct PollUser with 1 element"},
             {R"({"session_token":5})", "invalid type: integer `5`, expected a string"}});

  // The unknown field x is ignored.
  EXPECT_EQ(
      parse_provisioned(std::string_view(R"({"provision_token":"p","x":1})"))->provision_token,
      "p");
  auto provisioned = [](std::string_view t) { return parse_provisioned(t); };
  // This record has no camelCase spelling, so provisionToken is skipped as unknown and the real
  // field is reported missing.
  expect_refused<Provisioned>(
      provisioned, {{"{}", "missing field `provision_token`"},
                    {R"({"provisionToken":"p"})", "missing field `provision_token`"},
                    {"[]", "invalid length 0, expected struct Provisioned with 1 element"}});

  // The type passed in decides the status text, and just the signed-in form carries an email.
  EXPECT_EQ(write_sign_in_poll(SignInPending{}), R"({"status":"pending"})");
  EXPECT_EQ(write_sign_in_poll(SignedIn{"e"}), R"({"status":"signedIn","email":"e"})");
}

}  // namespace
}  // namespace vexmora::records
