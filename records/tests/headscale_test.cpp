/*
 * Checks reading of created keys, plain auth keys and user lists, in object and array form. The
 * refused cases walk through each record's required fields and show that an error deep inside is
 * reported with the message of the inner record.
 */
#include "vexmora/records/headscale.hpp"

#include <gtest/gtest.h>

#include "reading_cases.hpp"

namespace vexmora::records {
namespace {

using test::reading::expect_refused;

TEST(HeadscaleAnswers, KeysAndUsers) {
  // Fields such as user, id and reusable are skipped; only the key is kept.
  auto created = parse_headscale_created(std::string_view(
      R"({"preAuthKey":{"user":"u","id":"7","key":"hskey-auth-1","reusable":false}})"));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->pre_auth_key.key, "hskey-auth-1");
  // Both levels may be arrays: the outer one holds the created record's single field, the inner
  // one the key.
  EXPECT_EQ(parse_headscale_created(std::string_view(R"([["k"]])"))->pre_auth_key.key, "k");
  EXPECT_EQ(
      parse_auth_key(std::string_view(R"({"id":"k1","key":"tskey-auth-x","expires":"t"})"))->key,
      "tskey-auth-x");

  // Object and array entries may be mixed within one list.
  auto users = parse_headscale_users(
      std::string_view(R"({"users":[{"id":"1","name":"alice","createdAt":"t"},["2","bob"]]})"));
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->users, (std::vector<User>{{"1", "alice"}, {"2", "bob"}}));
  // An empty list is a valid answer, while a missing or null one is refused below.
  EXPECT_TRUE(parse_headscale_users(std::string_view(R"({"users":[]})"))->users.empty());

  auto created_of = [](std::string_view t) { return parse_headscale_created(t); };
  expect_refused<HeadscaleCreated>(
      created_of, {{"{}", "missing field `preAuthKey`"},
                   {R"({"preAuthKey":{}})", "missing field `key`"},
                   {R"({"preAuthKey":null})", "invalid type: null, expected struct AuthKey"},
                   {"[]", "invalid length 0, expected struct HeadscaleCreated with 1 element"}});
  auto key_of = [](std::string_view t) { return parse_auth_key(t); };
  expect_refused<AuthKey>(key_of,
                          {{R"({"key":"a","key":"b"})", "duplicate field `key`"},
                           {"[]", "invalid length 0, expected struct AuthKey with 1 element"},
                           {R"({"key":null})", "invalid type: null, expected a string"}});
  auto users_of = [](std::string_view t) { return parse_headscale_users(t); };
  // Ids are strings even when they look like numbers, so the integer 1 is refused and not
  // converted.
  expect_refused<Users>(
      users_of,
      {{"{}", "missing field `users`"},
       {R"({"users":null})", "invalid type: null, expected a sequence"},
       {R"({"users":[{"id":1,"name":"a"}]})", "invalid type: integer `1`, expected a string"},
       {R"({"users":[{}]})", "missing field `id`"},
       {R"({"users":[{"id":"1"}]})", "missing field `name`"},
       {R"({"users":[["1"]]})", "invalid length 1, expected struct User with 2 elements"},
       {"[]", "invalid length 0, expected struct Users with 1 element"}});
}

}  // namespace
}  // namespace vexmora::records
