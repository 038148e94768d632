/*
 * Pins the JSON form of the provisioning records, both as written and as read. Reading has two
 * paths: one parses text directly and reports errors with line and column, the other takes an
 * already parsed json::Value and reports without a position. The paths differ in wording and in
 * what they accept, and the tests fix those differences with exact strings. Writer and readers are
 * tied together by round trips, so a change to a member name, its order or an escape shows up
 * here.
 */
#include "vexmora/flasher-core/provision.hpp"
#include "provision_internal.hpp"

#include <gtest/gtest.h>

#include "vexmora/records/json_reader.hpp"

namespace vexmora {
namespace {

// Absent members are written as null and not left out, and fight_mode as false, so a reader of the
// file finds all ten keys. The strings are compared whole, which makes member order and the lack
// of spaces part of the contract.
TEST(ProvisionWrite, OnlyInitFormatWritesEveryMemberAsNull) {
  EXPECT_EQ(write_provision_config({.init_format = InitFormat::FirstRun}),
            R"({"hostname":null,"wifi":null,"tailscale":null,"access":null,"encryption":null,)"
            R"("fight_mode":false,"restore":null,"cloud_enroll":null,"vexmorad":null,)"
            R"("init_format":"first-run"})");
}

TEST(ProvisionWrite, FullConfigInDeclaredOrder) {
  const ProvisionConfig config{
      .hostname = "drone",
      .wifi = WifiConfig{"Net", "p\"w\\d\n\t\x01\x1b/é", "GB"},
      .tailscale = TailscaleConfig{"https://hs", "key"},
      .access = AccessConfig{.ssh = SshMode::Disabled},
      .encryption = EncryptionConfig{{{"http://t", "{}"}, {"u", "a"}}, 4294967295u, "rk"},
      .fight_mode = true,
      .restore = "{\"a\":1}",
      .cloud_enroll = CloudEnrollment{"https://api", "tok"},
      .vexmorad = VexmoradUpdate{"1.2.3", "abc", "/tmp/v.deb"},
      .init_format = InitFormat::CloudInit,
  };
  // Key spelling is mixed on purpose of the format: top-level keys such as fight_mode use
  // underscores, while nested ones such as controlServer and authKey use camel case. The restore
  // text is itself JSON but is written as a quoted string, not as a nested object.
  EXPECT_EQ(write_provision_config(config),
            R"({"hostname":"drone","wifi":{"ssid":"Net","password":"p\"w\\d\n\t\u0001\u001b/é",)"
            R"("country":"GB"},"tailscale":{"controlServer":"https://hs","authKey":"key"},)"
            R"("access":{"ssh":"disabled","authorizedKey":null,"password":null},)"
            R"("encryption":{"tangServers":[{"url":"http://t","adv":"{}"},{"url":"u","adv":"a"}],)"
            R"("threshold":4294967295,"recoveryKey":"rk"},"fight_mode":true,"restore":"{\"a\":1}",)"
            R"("cloud_enroll":{"issuer":"https://api","token":"tok"},)"
            R"("vexmorad":{"version":"1.2.3","sha256":"abc","deb":"/tmp/v.deb"},)"
            R"("init_format":"cloud-init"})");
  // An empty server list is written as [] and an empty key as "", never as null, because these
  // members are not optional.
  EXPECT_EQ(write_encryption_config({{}, 0, ""}),
            R"({"tangServers":[],"threshold":0,"recoveryKey":""})");
  EXPECT_EQ(write_access_config({.ssh = SshMode::KeyOnly, .authorized_key = "k", .password = "p"}),
            R"({"ssh":"key-only","authorizedKey":"k","password":"p"})");
  EXPECT_EQ(write_wifi_config({"\b\f\r", "", ""}),
            R"({"ssid":"\b\f\r","password":"","country":""})");
}

// An outcome without data is a bare string, while one that carries text is an object with the
// outcome's name as its single key. The text goes through the same escaping as other strings.
TEST(ProvisionWrite, VexmoradOutcomeShapes) {
  EXPECT_EQ(write_vexmorad_outcome(VexmoradOutcome::added("1.4.0")), R"({"added":"1.4.0"})");
  EXPECT_EQ(write_vexmorad_outcome(VexmoradOutcome::built_in()), R"("builtIn")");
  EXPECT_EQ(write_vexmorad_outcome(VexmoradOutcome::skipped("no \"space\"")),
            R"({"skipped":"no \"space\""})");
}

struct TextCase {
  std::string text;
  std::string error;  // the whole one-line text, position included
};

// Wraps one member into an otherwise valid provisioning record.
std::string with_member(const std::string& member) {
  // The member starts at column 2, after the opening brace, so an expected column is one more than
  // the position within the member. For "hostname":5 the digit is character 12 of the member and
  // is reported at column 13.
  return "{" + member + ",\"init_format\":\"first-run\"}";
}

// Columns count bytes from 1, and where an error is noticed decides the number. A wrong scalar is
// reported at its last byte, but an object given for restore is refused before its brace is
// consumed, so the error points at the colon in column 11. An empty text has no byte to point at
// and gives column 0.
TEST(ProvisionRead, TextPathErrors) {
  // In this path a mode is either a bare name or an object with one name and a null value.
  // Anything else, such as 5, null or {}, gives just "expected value", and a name with other
  // letter case counts as unknown.
  const std::string ssh_names = "one of `key-only`, `password`, `disabled`";
  // A record may also be an array in member order, with stricter rules than the object form. The
  // first three places must be present, while places 3 to 8 have defaults. So [null,null] fails
  // with length 2, but [null,null,null] gets past the defaulted places and fails at init_format,
  // index 9, which is why it reports length 9. Surplus elements are not counted here; they give
  // "trailing characters" at the first one.
  const std::vector<TextCase> cases = {
      // whole record
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `init_format` at line 1 column 2"},
      {"{\n  \"hostname\": \"h\"\n}", "missing field `init_format` at line 3 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct ProvisionConfig at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct ProvisionConfig at line 1 column 1"},
      {R"({"init_format":"first-run"} x)", "trailing characters at line 1 column 29"},
      {R"({"init_format":"first-run",})", "trailing comma at line 1 column 28"},
      {R"({"init_format":"first-run","init_format":"cloud-init"})",
       "duplicate field `init_format` at line 1 column 40"},
      {"[]",
       "invalid length 0, expected struct ProvisionConfig with 10 elements at line 1 column 2"},
      {"[null,null]",
       "invalid length 2, expected struct ProvisionConfig with 10 elements at line 1 column 11"},
      {"[null,null,null]",
       "invalid length 9, expected struct ProvisionConfig with 10 elements at line 1 column 16"},
      {R"([null,null,null,null,null,false,null,null,null,"first-run",1])",
       "trailing characters at line 1 column 60"},
      // members
      {with_member(R"("fight_mode":null)"),
       "invalid type: null, expected a boolean at line 1 column 18"},
      {with_member(R"("hostname":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {with_member(R"("wifi":"x")"),
       "invalid type: string \"x\", expected struct WifiConfig at line 1 column 11"},
      {with_member(R"("wifi":{"ssid":"s","country":"c"})"),
       "missing field `password` at line 1 column 34"},
      {with_member(R"("wifi":["s","p"])"),
       "invalid length 2, expected struct WifiConfig with 3 elements at line 1 column 17"},
      {with_member(R"("tailscale":["a","b","c"])"), "trailing characters at line 1 column 23"},
      {with_member(R"("access":{"ssh":"admin"})"),
       "unknown variant `admin`, expected " + ssh_names + " at line 1 column 24"},
      {with_member(R"("access":{"ssh":"Key-only"})"),
       "unknown variant `Key-only`, expected " + ssh_names + " at line 1 column 27"},
      {with_member(R"("access":{"ssh":{"password":1}})"),
       "invalid type: integer `1`, expected unit at line 1 column 30"},
      {with_member(R"("access":{"ssh":5})"), "expected value at line 1 column 18"},
      {with_member(R"("access":{"ssh":{}})"), "expected value at line 1 column 19"},
      {with_member(R"("access":{"ssh":{"password":null,"disabled":null}})"),
       "expected value at line 1 column 33"},
      {with_member(R"("access":{"ssh":null})"), "expected value at line 1 column 18"},
      {with_member(R"("access":[])"),
       "invalid length 0, expected struct AccessConfig with 3 elements at line 1 column 12"},
      {with_member(R"("access":["disabled",null,null,null])"),
       "trailing characters at line 1 column 33"},
      {R"({"init_format":"cloud_init"})",
       "unknown variant `cloud_init`, expected `cloud-init` or `first-run` at line 1 column 27"},
      {R"({"init_format":null})", "expected value at line 1 column 16"},
      {with_member(R"("encryption":{"tangServers":null,"threshold":1,"recoveryKey":"k"})"),
       "invalid type: null, expected a sequence at line 1 column 33"},
      {with_member(R"("encryption":{"tangServers":["u"],"threshold":1,"recoveryKey":"k"})"),
       "invalid type: string \"u\", expected struct TangServer at line 1 column 33"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":4294967296,"recoveryKey":"k"})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":-1,"recoveryKey":"k"})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":2.0,"recoveryKey":"k"})"),
       "invalid type: floating point `2.0`, expected u32 at line 1 column 47"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":1e3,"recoveryKey":"k"})"),
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 47"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":-0,"recoveryKey":"k"})"),
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 46"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":true,"recoveryKey":"k"})"),
       "invalid type: boolean `true`, expected u32 at line 1 column 48"},
      {with_member(R"("encryption":{"tangServers":[],"threshold":"5","recoveryKey":"k"})"),
       "invalid type: string \"5\", expected u32 at line 1 column 47"},
      {with_member(R"("vexmorad":{"version":"1","sha256":"a"})"),
       "missing field `deb` at line 1 column 40"},
      {with_member(R"("cloud_enroll":["i"])"),
       "invalid length 1, expected struct CloudEnrollment with 2 elements at line 1 column 21"},
      {with_member(R"("restore":{"a":1})"),
       "invalid type: map, expected a string at line 1 column 11"},
  };
  // Among the threshold cases, 4294967296 is one above the 32-bit limit and is an invalid value,
  // as is -1. Numbers written with a fraction or exponent are an invalid type instead, even when
  // whole: 1e3 is shown as 1000.0. A negative zero is read as the float -0.0 and falls in the same
  // group.
  for (const TextCase& c : cases) {
    const Result<ProvisionConfig> parsed = parse_provision_config(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The text is passed on as the failure message because many cases differ by a few characters
    // and there is no case name.
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ProvisionRead, TextPathAccepts) {
  // White space before and after the record is allowed, including a final CR LF, unlike the stray
  // x in the error cases.
  const Result<ProvisionConfig> minimal =
      parse_provision_config(" \t{\"init_format\":\"cloud-init\"}\r\n");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  // Comparing with a config that sets just init_format proves that the other members took their
  // defaults.
  EXPECT_EQ(*minimal, ProvisionConfig{.init_format = InitFormat::CloudInit});

  // Unknown keys at any level are skipped, however deep their values nest; keys match by case.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // "Hostname" counts as unknown because of its capital, so its "x" must not end up in hostname.
  // The 200 nested arrays must be skipped without hitting a depth limit. Both enums are given in
  // their object form, {"key-only":null} and {"first-run":null}, which must mean the same as the
  // bare names.
  const Result<ProvisionConfig> unknown = parse_provision_config(
      R"({"Hostname":"x","extra":)" + deep +
      R"(,"hostname":null,"wifi":{"ssid":"s","more":{"a":[1,{"b":null}]},"password":"","country":"c"},)"
      R"("access":{"ssh":{"key-only":null}},"init_format":{"first-run":null}})");
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_EQ(unknown->hostname, std::nullopt);
  EXPECT_EQ(unknown->wifi, (WifiConfig{"s", "", "c"}));
  EXPECT_EQ(unknown->access, AccessConfig{.ssh = SshMode::KeyOnly});
  EXPECT_EQ(unknown->init_format, InitFormat::FirstRun);

  // Array forms: defaulted members may be left off the end.
  const Result<ProvisionConfig> array = parse_provision_config(
      R"([null,["s","p","c"],null,["disabled"],{"tangServers":[["u","{}"]],"threshold":4294967295,)"
      R"("recoveryKey":"k"},true,null,null,null,"first-run"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  // ["disabled"] leaves out the key and the password, and both must come back unset.
  EXPECT_EQ(array->access, AccessConfig{.ssh = SshMode::Disabled});
  EXPECT_EQ(array->encryption, (EncryptionConfig{{{"u", "{}"}}, 4294967295u, "k"}));
  EXPECT_TRUE(array->fight_mode);
}

TEST(ProvisionRead, WrittenTextReadsBackUnchanged) {
  // The strings hold what an escaping slip would damage: multi-byte UTF-8, quotes, backslashes, a
  // line feed, a control byte and JSON inside a string. authorized_key stays unset next to a set
  // password, so null and text must both survive within one record.
  const ProvisionConfig config{
      .hostname = "h\xc3\xa9",
      .wifi = WifiConfig{"caf\xc3\xa9 \"5G\"", "pa\\ss\"\n\x01", "GB"},
      .tailscale = TailscaleConfig{"https://hs/", "k"},
      .access = AccessConfig{.ssh = SshMode::Password, .password = "p"},
      .encryption = EncryptionConfig{{{"u", R"({"a":1})"}}, 1, "rk"},
      .fight_mode = true,
      .restore = R"({"sameDrone":false})",
      .cloud_enroll = CloudEnrollment{"https://api", "t"},
      .vexmorad = VexmoradUpdate{"1.0", "ab", "C:\\v.deb"},
      .init_format = InitFormat::FirstRun,
  };
  const std::string text = write_provision_config(config);
  EXPECT_NE(text.find("caf\xc3\xa9 \\\"5G\\\""), std::string::npos)
      << "UTF-8 as is, quotes escaped";
  const Result<ProvisionConfig> back = parse_provision_config(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, config);
}

json::Value value_of(const std::string& text) {
  // The text must be valid JSON, as the parse result is unwrapped without a check. Errors under
  // test therefore come from the record readers and not from the JSON parser.
  return json::parse(text).value();
}

// Every value reader reports the engine's texts without a position.
template <typename T>
void expect_value_errors(Result<T> (*reader)(const json::Value&),
                         const std::vector<std::pair<std::string, std::string>>& cases) {
  // T is deduced from the reader passed in, so one loop serves all record types. The ASSERT stops
  // this helper at the first text that is wrongly accepted, but the calling test goes on with its
  // next reader.
  for (const auto& [text, error] : cases) {
    const Result<T> read = reader(value_of(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

TEST(ProvisionRead, ValuePathErrors) {
  const std::string ssh_names = "one of `key-only`, `password`, `disabled`";
  // The _map readers are handed strings and arrays too, so they check the kind of value
  // themselves. A surplus element is reported with the full count, here 4, as a parsed array knows
  // its length.
  expect_value_errors(
      read_wifi_config_map,
      {
          {R"({"ssid":"s","country":"c"})", "missing field `password`"},
          {R"("x")", "invalid type: string \"x\", expected struct WifiConfig"},
          {R"(["s","p","c","x"])", "invalid length 4, expected fewer elements in array"},
      });
  // Too many and too few elements have different wording: three give "expected fewer elements",
  // one names the record and the two elements it needs.
  expect_value_errors(
      read_tailscale_config_seq,
      {
          {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
          {R"(["a"])", "invalid length 1, expected struct TailscaleConfig with 2 elements"},
          {"null", "invalid type: null, expected struct TailscaleConfig"},
      });
  // The enum errors are more precise than in the text path: an object without exactly one key and
  // a value of the wrong kind each have their own message, where the text path says "expected
  // value" for both.
  expect_value_errors(
      read_access_config_map,
      {
          {R"({"ssh":{"key-only":null,"password":null}})",
           "invalid value: map, expected map with a single key"},
          {R"({"ssh":{}})", "invalid value: map, expected map with a single key"},
          {R"({"ssh":5})", "invalid type: integer `5`, expected string or map"},
          {R"({"ssh":null})", "invalid type: null, expected string or map"},
          {R"({"ssh":{"password":1}})", "invalid type: integer `1`, expected unit"},
          {R"({"ssh":"Key-only"})", "unknown variant `Key-only`, expected " + ssh_names},
          // Members are visited in key order: "password" is reported before "ssh".
          {R"({"ssh":"admin","password":5})", "invalid type: integer `5`, expected a string"},
          {"[]", "invalid length 0, expected struct AccessConfig with 3 elements"},
      });
  // The number rules match the text path: out of range is an invalid value, a float or boolean an
  // invalid type. An error inside a server entry surfaces as it is, without naming the list or the
  // index.
  expect_value_errors(read_encryption_config_map,
                      {
                          {R"({"tangServers":null,"threshold":1,"recoveryKey":"k"})",
                           "invalid type: null, expected a sequence"},
                          {R"({"tangServers":[],"threshold":4294967296,"recoveryKey":"k"})",
                           "invalid value: integer `4294967296`, expected u32"},
                          {R"({"tangServers":[],"threshold":-1,"recoveryKey":"k"})",
                           "invalid value: integer `-1`, expected u32"},
                          {R"({"tangServers":[],"threshold":2.0,"recoveryKey":"k"})",
                           "invalid type: floating point `2.0`, expected u32"},
                          {R"({"tangServers":[],"threshold":true,"recoveryKey":"k"})",
                           "invalid type: boolean `true`, expected u32"},
                          {R"({"tangServers":[{"url":"u"}],"threshold":1,"recoveryKey":"k"})",
                           "missing field `adv`"},
                      });
  expect_value_errors(
      read_tang_server_seq,
      {
          {R"(["u"])", "invalid length 1, expected struct TangServer with 2 elements"},
      });
  expect_value_errors(
      read_cloud_enrollment_map,
      {
          {R"({"issuer":"i","token":7})", "invalid type: integer `7`, expected a string"},
      });
  // An object for init_format must hold one key with a null value, so false is refused although it
  // carries no more information than null.
  expect_value_errors(
      read_init_format_map,
      {
          {"{}", "invalid value: map, expected map with a single key"},
          {R"({"first-run":false})", "invalid type: boolean `false`, expected unit"},
          {"[]", "invalid type: sequence, expected string or map"},
      });
  // "added" and "skipped" need a text, so the bare name is refused, while "builtIn" takes none and
  // refuses the value 1. The number of keys is checked as well, so two outcomes in one object
  // don't resolve to the first.
  expect_value_errors(
      read_vexmorad_outcome_value,
      {
          {R"("added")", "invalid type: unit variant, expected newtype variant"},
          {R"("skipped")", "invalid type: unit variant, expected newtype variant"},
          {"null", "invalid type: null, expected string or map"},
          {R"({"added":5})", "invalid type: integer `5`, expected a string"},
          {R"({"builtIn":1})", "invalid type: integer `1`, expected unit"},
          {R"({"added":"1","skipped":"x"})", "invalid value: map, expected map with a single key"},
          {R"("BuiltIn")",
           "unknown variant `BuiltIn`, expected one of `added`, `builtIn`, `skipped`"},
          {R"({"nope":null})",
           "unknown variant `nope`, expected one of `added`, `builtIn`, `skipped`"},
      });
}

// Where the two paths part: the same JSON read from the provisioning file's text and from an
// already parsed command argument.
TEST(ProvisionRead, TextAndValuePathsSideBySide) {
  // Both errors stand side by side so that a change to one path can be checked against the other.
  // A repeated ssh key shows the largest gap: the text reader refuses it at column 23, while the
  // parsed value has already kept the last one and is accepted.
  const struct {
    std::string json;
    std::string text_error;   // read_access_config / read_tailscale_config on the text
    std::string value_error;  // the _map/_seq reader on the parsed value; "" = accepted
  } access_cases[] = {
      {R"({"ssh":"disabled","ssh":"password"})", "duplicate field `ssh` at line 1 column 23", ""},
      {R"({"ssh":5})", "expected value at line 1 column 8",
       "invalid type: integer `5`, expected string or map"},
      {R"({"ssh":{}})", "expected value at line 1 column 9",
       "invalid value: map, expected map with a single key"},
      {R"({"ssh":{"disabled":null,"password":null}})", "expected value at line 1 column 23",
       "invalid value: map, expected map with a single key"},
      {R"(["disabled",null,null,"x"])", "trailing characters at line 1 column 23",
       "invalid length 4, expected fewer elements in array"},
      {R"({"ssh":"bad","password":5})",
       "unknown variant `bad`, expected one of `key-only`, `password`, `disabled` at line 1 column "
       "12",
       "invalid type: integer `5`, expected a string"},
      {R"({"password":"p"} )", "missing field `ssh` at line 1 column 16", "missing field `ssh`"},
  };
  for (const auto& c : access_cases) {
    const json::Parsed<AccessConfig> text = read_access_config(c.json);
    // Each text in this table has to fail on the text path; the value path may still accept it.
    ASSERT_FALSE(text.has_value()) << c.json;
    EXPECT_EQ(text.error().display(), c.text_error) << c.json;
    const Result<AccessConfig> value = read_access_config_map(value_of(c.json));
    // Success is mapped to the empty string, so an accepted value and an error can be compared
    // with the same column of the table.
    EXPECT_EQ(value.has_value() ? "" : value.error(), c.value_error) << c.json;
  }
  // The text reader stops at the third element, byte 10, and never learns the total. The value
  // reader knows there are three.
  const json::Parsed<TailscaleConfig> text = read_tailscale_config(R"(["a","b","c"])");
  EXPECT_EQ(text.error().display(), "trailing characters at line 1 column 10");
  EXPECT_EQ(read_tailscale_config_seq(value_of(R"(["a","b","c"])")).error(),
            "invalid length 3, expected fewer elements in array");
}

TEST(ProvisionRead, ValuePathAccepts) {
  // A repeated key was already collapsed to its last value by the value reader.
  EXPECT_EQ(
      read_wifi_config_map(value_of(R"({"ssid":"a","ssid":"b","password":"","country":"c"})")),
      (WifiConfig{"b", "", "c"}));
  EXPECT_EQ(read_wifi_config_seq(value_of(R"(["s","p","c"])")), (WifiConfig{"s", "p", "c"}));
  // This also fixes the defaults of AccessConfig: key-only login, with no key and no password.
  EXPECT_EQ(read_access_config_seq(value_of(R"(["key-only"])")), AccessConfig{});
  EXPECT_EQ(read_access_config_map(value_of(R"({"ssh":{"password":null},"password":"p"})")),
            (AccessConfig{.ssh = SshMode::Password, .password = "p"}));
  // 4294967295 is the last threshold that fits, one below the value refused in the error cases. An
  // empty server list and an empty recovery key are accepted.
  EXPECT_EQ(read_encryption_config_map(
                value_of(R"({"tangServers":[],"threshold":4294967295,"recoveryKey":""})")),
            (EncryptionConfig{{}, 4294967295u, ""}));
  EXPECT_EQ(read_cloud_enrollment_seq(value_of(R"(["i","t"])")), (CloudEnrollment{"i", "t"}));

  // The variant readers take the name and its payload apart. A null pointer means the bare name
  // was given, and a pointer to a value means the object form.
  EXPECT_EQ(read_init_format_variant("first-run", nullptr), InitFormat::FirstRun);
  // A default-built Value is JSON null, which a variant without data accepts as its payload, while
  // the 1 below is refused.
  const json::Value null_member;
  const json::Value one(1);
  EXPECT_EQ(read_init_format_variant("cloud-init", &null_member), InitFormat::CloudInit);
  EXPECT_EQ(read_init_format_variant("cloud-init", &one).error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_init_format_variant("cloud_init", nullptr).error(),
            "unknown variant `cloud_init`, expected `cloud-init` or `first-run`");
  EXPECT_EQ(read_ssh_mode_variant("disabled", nullptr), SshMode::Disabled);
  EXPECT_EQ(read_ssh_mode_map(value_of(R"({"password":null})")), SshMode::Password);

  for (const VexmoradOutcome& outcome : {VexmoradOutcome::added("1.2"), VexmoradOutcome::built_in(),
                                         VexmoradOutcome::skipped("no room")}) {
    // Values and text are made by separate functions, so parsing the written text must give the
    // same value. Reading it back then closes the circle for all three kinds.
    const json::Value value = vexmorad_outcome_to_value(outcome);
    EXPECT_EQ(value, value_of(write_vexmorad_outcome(outcome)));
    EXPECT_EQ(read_vexmorad_outcome_value(value), outcome);
  }
  const json::Value version("2.0");
  // Here the payload is the version text itself, so "added" needs a pointer, while "builtIn" works
  // with none.
  EXPECT_EQ(read_vexmorad_outcome_variant("added", &version), VexmoradOutcome::added("2.0"));
  EXPECT_EQ(read_vexmorad_outcome_variant("builtIn", nullptr), VexmoradOutcome::built_in());
}

}  // namespace
}  // namespace vexmora
