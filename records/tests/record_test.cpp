/*
 * Checks how records that describe their own members are read from JSON text, bytes, a generic
 * value or a query string, and how they are written back. A record's describe function registers
 * its members and their rules in a json::Fields, and reading and writing work from that list. Two
 * table helpers carry many of the failure cases: one reads text directly and checks the position,
 * the other parses first and converts the generic value, where no position remains. The two paths
 * can word the same mistake differently, so a change in wording or reading order can touch both
 * tables.
 */
#include "vexmora/records/record.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>

#include "test_records.hpp"

namespace vexmora::test::record_types {
namespace {

// Lines and columns count from 1, so {} with a missing member fails at column 2, on its closing
// brace. Column 0 occurs for empty text, where there is no character to point at.
struct TextCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// T cannot be deduced from the table, so callers name it. The ASSERT guards the error() calls,
// which need a failed result. When it trips it leaves this helper only: later rows are skipped
// while the calling test goes on.
template <typename T>
void expect_text_failures(std::initializer_list<TextCase> cases) {
  for (const auto& c : cases) {
    json::Parsed<T> parsed = json::read<T>(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
    EXPECT_EQ(parsed.error().line, c.line) << c.text;
    EXPECT_EQ(parsed.error().column, c.column) << c.text;
  }
}

template <typename T>
void expect_value_failures(std::initializer_list<std::pair<std::string, std::string>> cases) {
  for (const auto& [text, message] : cases) {
    json::Parsed<json::Value> value = json::parse(text);
    // The text itself has to be valid JSON here, and the failure must come from converting the
    // generic value to T. Syntax errors therefore belong in the text table.
    ASSERT_TRUE(value.has_value()) << text;
    json::Parsed<T> parsed = json::from_value<T>(*value);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
    EXPECT_EQ(parsed.error().line, 0u) << text;
    EXPECT_EQ(parsed.error().display(), message) << text;
  }
}

const std::string kSshVariants = "one of `key-only`, `password`, `disabled`";

TEST(Record, TemplatesFromTextWithPositions) {
  // A wrong scalar is usually reported at its last character: in {"req":null} the null fills
  // columns 8 to 11 and the error says 11. A map in the wrong place is not entered, so "list":{}
  // gives 18 with the brace at 19. A repeated key is reported after the blanks before the colon
  // are passed, which is why the spaced form gives 18 though its key ends at 17.
  expect_text_failures<Probe>({
      {"{}", "missing field `req`", 1, 2},
      {"{\n\"opt\":\"x\"\n}", "missing field `req`", 3, 1},
      {R"({"req":null})", "invalid type: null, expected a string", 1, 11},
      {R"({"req":"a","opt":5})", "invalid type: integer `5`, expected a string", 1, 18},
      {R"({"req":"a","flag":null})", "invalid type: null, expected a boolean", 1, 22},
      {R"({"req":"a","count":null})", "invalid type: null, expected u32", 1, 23},
      {R"({"req":"a","req":"b"})", "duplicate field `req`", 1, 16},
      {R"({"req" :"a","req" :"b"})", "duplicate field `req`", 1, 18},
      {R"({"req":"a","count":-1})", "invalid value: integer `-1`, expected u32", 1, 21},
      {R"({"req":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32", 1,
       29},
      {R"({"req":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32", 1, 22},
      {R"({"req":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32", 1, 22},
      {R"({"req":"a","count":"5"})", "invalid type: string \"5\", expected u32", 1, 22},
      {R"({"req":"a","count":true})", "invalid type: boolean `true`, expected u32", 1, 23},
      {R"({"req":"a","mode":"admin"})", "unknown variant `admin`, expected " + kSshVariants, 1, 25},
      {R"({"req":"a","mode":"Password"})", "unknown variant `Password`, expected " + kSshVariants,
       1, 28},
      {R"({"req":"a","mode":{"password":1}})", "invalid type: integer `1`, expected unit", 1, 31},
      {R"({"req":"a","mode":{}})", "expected value", 1, 20},
      {R"({"req":"a","mode":5})", "expected value", 1, 19},
      {R"({"req":"a","mode":{5:null}})", "key must be a string", 1, 20},
      {R"({"req":"a","mode":{"password":null,"x":1}})", "expected value", 1, 34},
      {R"({"req":"a","mode":{"password":null)", "EOF while parsing an object", 1, 34},
      {R"({"req":"a","inner":[]})", "invalid length 0, expected struct KeyWrite with 2 elements", 1,
       21},
      {R"({"req":"a","inner":["h"]})", "invalid length 1, expected struct KeyWrite with 2 elements",
       1, 24},
      {R"({"req":"a","inner":["h","t","x"]})", "trailing characters", 1, 29},
      {R"({"req":"a","inner":{"hostname":"h"}})", "missing field `at`", 1, 35},
      {R"({"req":"a","inner":[{"hostname":"h","at":"t"}]})", "invalid type: map, expected a string",
       1, 20},
      {R"("x")", "invalid type: string \"x\", expected struct Probe", 1, 3},
      {"5", "invalid type: integer `5`, expected struct Probe", 1, 1},
      {"x", "expected value", 1, 1},
      {"", "EOF while parsing a value", 1, 0},
      {R"({"req":"a","list":{}})", "invalid type: map, expected a sequence", 1, 18},
      {R"({"req":"a","list":null})", "invalid type: null, expected a sequence", 1, 22},
      {R"({"req":"a","list":["x",1]})", "invalid type: integer `1`, expected a string", 1, 24},
      {R"({"req":"a","unknown":[1,}})", "expected value", 1, 25},
      {R"({"req":"a","unknown":1 "x":2})", "expected `,` or `}`", 1, 24},
      {R"({"req":"a",})", "trailing comma", 1, 12},
      {R"({"req":"a"} x)", "trailing characters", 1, 13},
      {R"(["a"])", "invalid length 1, expected struct Probe with 7 elements", 1, 5},
      {R"(["a",null,true,1,"password",[],null,1])", "trailing characters", 1, 37},
      {R"(["a",null,true,1,"password",[],null,])", "trailing comma", 1, 37},
      {R"(["a",null,true,1,"password",[],null)", "EOF while parsing a list", 1, 35},
  });
  // A required enumeration given null is no value at all for it.
  struct Config {
    InitFormat init_format = InitFormat::cloud_init;
    // Each call pairs a JSON name with a pointer to the member, and the name given first is the
    // one used in messages. The order of the calls matters: it sets the positions in the array
    // form and the order of writing.
    static void describe(json::Fields<Config>& f) {
      f.name("Config");
      f("init_format", &Config::init_format);
    }
  };
  // The null is refused at its first character, column 16, while a string member reports the
  // null's end. Two variant names are joined with "or", where the three in kSshVariants follow
  // "one of".
  expect_text_failures<Config>({
      {R"({"init_format":null})", "expected value", 1, 16},
      {R"({"init_format":"cloud_init"})",
       "unknown variant `cloud_init`, expected `cloud-init` or `first-run`", 1, 27},
  });
}

TEST(Record, TemplatesFromAGenericValueWithoutPosition) {
  // The size of a generic array is known before its elements are converted, so an eighth element
  // is refused as length 8, where the text reader only meets trailing characters. Likewise an
  // enumeration object with no member or two is reported as a map without a single key.
  expect_value_failures<Probe>({
      {"{}", "missing field `req`"},
      {R"({"req":null})", "invalid type: null, expected a string"},
      {R"({"req":"a","flag":null})", "invalid type: null, expected a boolean"},
      {R"({"req":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"req":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"req":"a","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"req":"a","mode":{"key-only":null,"password":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"req":"a","mode":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"req":"a","mode":{"password":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"req":"a","mode":"admin"})", "unknown variant `admin`, expected " + kSshVariants},
      {R"({"req":"a","inner":{"hostname":"h"}})", "missing field `at`"},
      {R"({"req":"a","inner":[]})", "invalid length 0, expected struct KeyWrite with 2 elements"},
      {R"({"req":"a","inner":["h","t","x"]})",
       "invalid length 3, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct Probe with 7 elements"},
      {R"(["a",null,true,1,"password",[],null,1])",
       "invalid length 8, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe"},
      // Members are visited in key order: "flag" comes before "req".
      {R"({"req":5,"flag":"x"})", "invalid type: string \"x\", expected a boolean"},
  });
}

TEST(Record, PresenceClassesAndDefaults) {
  json::Parsed<Probe> p = json::read<Probe>(R"({"req":"a","opt":null})");
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(*p, (Probe{.req = "a"}));
  EXPECT_EQ(p->count, 7u);  // the default is the record's own initial value

  // Unknown members of any shape and depth are skipped, also beyond the depth budget, and key
  // matching is case-sensitive.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Req has to count as an unknown member: if it matched req, its integer would raise a type
  // error.
  p = json::read<Probe>(R"({"Req":1,"req":"a","x":{"y":[1,2,{"z":null}]},"d":)" + deep + "}");
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->req, "a");

  // Array form: a defaulted tail may be left off.
  p = json::read<Probe>(R"(["a",null,true])");
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_TRUE(p->flag);
  EXPECT_EQ(p->count, 7u);
  // This is the full array form: 4294967295 is the largest u32, and the enumeration comes as a
  // one-member object holding null, which means the same as the bare string.
  p = json::read<Probe>(R"(["a","o",true,4294967295,{"password":null},["x"],["h","t"]])");
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->mode, SshMode::password);
  EXPECT_EQ(p->count, 4294967295u);
  EXPECT_EQ(p->inner, (KeyWrite{"h", "t"}));

  // Optional members without a default keep their position in the array form.
  EXPECT_EQ(json::read<Poll>("[null]").error().message,
            "invalid length 1, expected struct Poll with 2 elements");
  EXPECT_TRUE(json::read<Poll>("[null,null]").has_value());
  EXPECT_TRUE(json::read<Poll>("{}").has_value());

  // Every member defaulted: empty object and empty array both give the default record.
  EXPECT_TRUE(json::read<Peer>("[]").has_value());
  EXPECT_EQ(*json::read<Peer>(R"(["h"])"), (Peer{.host_name = "h"}));
  EXPECT_EQ(json::read<Peer>(R"({"Online":"true"})").error().message,
            "invalid type: string \"true\", expected a boolean");
}

TEST(Record, AliasesFillTheSameMember) {
  EXPECT_EQ(*json::read<SignIn>(R"({"token":"t","auth_url":"u"})"), (SignIn{"t", "u"}));
  EXPECT_EQ(*json::read<SignIn>(R"({"authUrl":"u","token":"t"})"), (SignIn{"t", "u"}));
  // Messages say authUrl whichever spelling came in. The column is that of the second key's
  // closing quote. It is 37 in both duplicate rows because the two keys merely swap places, so the
  // same number of characters comes before that quote.
  expect_text_failures<SignIn>({
      {R"({"token":"t"})", "missing field `authUrl`", 1, 13},
      {R"({"token":"t","authUrl":"u","auth_url":"u"})", "duplicate field `authUrl`", 1, 37},
      {R"({"token":"t","auth_url":"u","authUrl":"u"})", "duplicate field `authUrl`", 1, 37},
      {R"(["t"])", "invalid length 1, expected struct SignIn with 2 elements", 1, 5},
  });
  // The two spellings are different keys to a generic value, so both survive the parse and the
  // record reader has to notice the clash.
  expect_value_failures<SignIn>({
      {R"({"token":"t","authUrl":"u","auth_url":"u"})", "duplicate field `authUrl`"},
  });
  EXPECT_EQ(json::write(SignIn{"t", "u"}), R"({"token":"t","authUrl":"u"})");
}

TEST(Record, KeyedMapsKeepTheLaterOfARepeatedName) {
  json::Parsed<Status> s = json::read<Status>(
      R"({"Peer":{"a":{"HostName":"x"},"b":{"Online":true,"TailscaleIPs":["100.1.1.1"]},)"
      R"("a":{"HostName":"y"}},"BackendState":"Running"})");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->backend_state, "Running");
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers["a"].host_name, "y");
  EXPECT_EQ(s->peers["b"].ips, std::vector<std::string>{"100.1.1.1"});
  // Repeats are tolerated among the keys of a map member, but a repeated member of the record is
  // still refused, as BackendState shows. A null is refused both for the map and for an entry in
  // it.
  expect_text_failures<Status>({
      {R"({"Peer":null})", "invalid type: null, expected a map", 1, 12},
      {R"({"Peer":{"a":null}})", "invalid type: null, expected struct CliPeer", 1, 17},
      {R"({"BackendState":"x","BackendState":"y"})", "duplicate field `BackendState`", 1, 34},
      {R"({"Peer":{"a":{"TailscaleIPs":[1]}}})", "invalid type: integer `1`, expected a string", 1,
       31},
  });
}

TEST(Record, GenericValueMembersKeepAnyValue) {
  // Left out and null differ here: a missing member is an error, while null is a value that is
  // kept and written back.
  expect_text_failures<Keyset>({{R"({"id":"k"})", "missing field `advertisement`", 1, 10}});
  json::Parsed<Keyset> k = json::read<Keyset>(R"({"id":"k","advertisement":null})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(json::write(*k), R"({"id":"k","advertisement":null})");
  k = json::read<Keyset>(R"({"id":"k","advertisement":{"signatures":[],"payload":"p"}})");
  ASSERT_TRUE(k.has_value());
  // Members inside the generic value come out in key byte order, so payload moves ahead of
  // signatures, while the record's own members stay in declared order.
  EXPECT_EQ(json::write(*k), R"({"id":"k","advertisement":{"payload":"p","signatures":[]}})");
  // The depth budget goes on inside a generic value member: the record's own object is one level.
  std::string deep = std::string(126, '[') + std::string(126, ']');
  EXPECT_TRUE(json::read<Keyset>(R"({"id":"k","advertisement":)" + deep + "}").has_value());
  // The generic value of a record holding a value as deep as reading allows keeps it whole.
  Keyset wrapped{.id = "k",
                 .advertisement = *json::parse(std::string(127, '[') + std::string(127, ']'))};
  // The conversion puts the record's own level on top of the 127 without applying the reading
  // limit.
  EXPECT_EQ(json::to_value(wrapped)["advertisement"], wrapped.advertisement);
  // This makes 127 arrays. json::parse took that many on their own above, but with the record
  // around them the depth is 128 and reading stops.
  deep = "[" + deep + "]";
  EXPECT_EQ(json::read<Keyset>(R"({"id":"k","advertisement":)" + deep + "}").error().message,
            "recursion limit exceeded");
}

TEST(Record, EnumerationsWithData) {
  using Added = json::Tagged<"added", std::string>;
  using Skipped = json::Tagged<"skipped", std::string>;
  // A variant that carries data is written as an object with one member named after the tag, and
  // one without data as a bare string. Reading also takes the object form with null for the
  // latter.
  EXPECT_EQ(json::write(VexmoradOutcome{Added{.value = "1.2"}}), R"({"added":"1.2"})");
  EXPECT_EQ(json::write(VexmoradOutcome{json::Tag<"builtIn">{}}), R"("builtIn")");
  EXPECT_EQ(*json::read<VexmoradOutcome>(R"({"skipped":"no net"})"),
            VexmoradOutcome{Skipped{.value = "no net"}});
  EXPECT_EQ(*json::read<VexmoradOutcome>(R"({"builtIn":null})"),
            VexmoradOutcome{json::Tag<"builtIn">{}});
  EXPECT_EQ(*json::from_value<VexmoradOutcome>(json::Value("builtIn")),
            VexmoradOutcome{json::Tag<"builtIn">{}});
  // The bare string "added" names a real variant but brings no data, so it fails differently from
  // "lost", which names none.
  expect_text_failures<VexmoradOutcome>({
      {R"("added")", "invalid type: unit variant, expected newtype variant", 1, 7},
      {R"({"added":5})", "invalid type: integer `5`, expected a string", 1, 10},
      {R"("lost")", "unknown variant `lost`, expected one of `added`, `builtIn`, `skipped`", 1, 6},
      {"null", "expected value", 1, 1},
  });
  expect_value_failures<VexmoradOutcome>({
      {R"("added")", "invalid type: unit variant, expected newtype variant"},
      {"null", "invalid type: null, expected string or map"},
      {R"({"builtIn":"x"})", "invalid type: string \"x\", expected unit"},
      {R"({"added":"1","skipped":"2"})", "invalid value: map, expected map with a single key"},
  });
}

TEST(Record, IntegerWidthsAndFloats) {
  // An integer outside the target's range is an invalid value, as 128 is for i8.
  // 18446744073709551616 is one above the largest u64, so the parser has already turned it into a
  // floating point and the failure is an invalid type instead. The same goes for -0, which is read
  // as the floating point -0.0.
  expect_text_failures<Numbers>({
      {R"({"i8":128})", "invalid value: integer `128`, expected i8", 1, 9},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8", 1, 10},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16", 1, 12},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32", 1, 18},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", 1, 26},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64", 1, 9},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64", 1, 27},
      {R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64", 1, 9},
      {R"({"f":"x"})", "invalid type: string \"x\", expected f64", 1, 8},
  });
  // i8, u16, i64 and u64 sit exactly on a limit of their width, while f takes the integer 5, which
  // is written back as 5.0.
  json::Parsed<Numbers> n = json::read<Numbers>(
      R"({"i8":-128,"u16":65535,"i32":-5,"i64":-9223372036854775808,"u64":18446744073709551615,"f":5})");
  ASSERT_TRUE(n.has_value()) << n.error().display();
  EXPECT_EQ(n->i64, INT64_MIN);
  EXPECT_EQ(n->u64, UINT64_MAX);
  EXPECT_EQ(json::write(*n), R"({"i8":-128,"u16":65535,"i32":-5,"i64":-9223372036854775808,)"
                             R"("u64":18446744073709551615,"f":5.0})");
}

TEST(Record, WritingInDeclaredOrderWithAbsentOptionalsAsNull) {
  Probe p{.req = "a\"b"};
  EXPECT_EQ(
      json::write(p),
      R"({"req":"a\"b","opt":null,"flag":false,"count":7,"mode":null,"list":[],"inner":null})");
  // An empty string is a value, so it must come out as "" and not as the null of an absent member.
  p.opt = "";
  p.mode = SshMode::key_only;
  p.list = {"x", "y"};
  p.inner = KeyWrite{"h", "2026-01-01T00:00:00.000Z"};
  EXPECT_EQ(json::write_indented(p),
            "{\n"
            "  \"req\": \"a\\\"b\",\n"
            "  \"opt\": \"\",\n"
            "  \"flag\": false,\n"
            "  \"count\": 7,\n"
            "  \"mode\": \"key-only\",\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"hostname\": \"h\",\n"
            "    \"at\": \"2026-01-01T00:00:00.000Z\"\n"
            "  }\n"
            "}");
  // Every written form reads back to the same record.
  EXPECT_EQ(*json::read<Probe>(json::write(p)), p);
  EXPECT_EQ(*json::read<Probe>(json::write_indented(p)), p);
  json::Value v = json::to_value(p);
  // Going through a generic value loses the declared order: count comes first and req last.
  // Conversion back matches by name, so the record is still recovered whole.
  EXPECT_EQ(json::write(v),
            R"({"count":7,"flag":false,"inner":{"at":"2026-01-01T00:00:00.000Z","hostname":"h"},)"
            R"("list":["x","y"],"mode":"key-only","opt":"","req":"a\"b"})");
  EXPECT_EQ(*json::from_value<Probe>(v), p);
}

// A record that leaves absent members out, and one member read and written its own way.
struct Event {
  std::string event;
  std::optional<std::string> error;
  std::uint64_t size = 0;
  // The definition has to wait until SizeAsText is complete, since it passes that type to via.
  static void describe(json::Fields<Event>& f);
};

// Sizes travel as decimal strings.
struct SizeAsText {
  static bool read(json::TextReader& r, std::uint64_t& out) {
    std::string text;
    if (!json::Codec<std::string>::read(r, text)) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // comparing ptr with the end is what refuses "4x": ec is clear, but ptr is left at the x.
    // Empty text and numbers above the 64-bit range are caught through ec.
    if (ec != std::errc() || ptr != text.data() + text.size()) {
      // The reader has consumed the whole string by now, so the position is its closing quote,
      // column 24 for the "4x" case in the test below.
      return r.fail_here(
          json::msg::invalid_value("string " + json::msg::debug_quoted(text), "a decimal size"));
    }
    return true;
  }
  static bool read(const json::Value& v, std::uint64_t& out, json::ReadError& err) {
    std::string text;
    if (!json::Codec<std::string>::read(v, text, err)) return false;
    out = std::stoull(text);
    return true;
  }
  static void write(json::Writer& w, std::uint64_t v) { w.string(std::to_string(v)); }
};

void Event::describe(json::Fields<Event>& f) {
  f.name("Event");
  f("event", &Event::event);
  // Without this rule an absent error would be written as null, like the optional members of
  // Probe.
  f("error", &Event::error).omit_when_absent();
  // via puts SizeAsText in place of the usual number form for both reading and writing. defaulted
  // does not hide a zero on output: an Event with no size set still writes "0".
  f("size", &Event::size).via<SizeAsText>().defaulted();
}

TEST(Record, DeparturesOmittedMembersAndOwnMemberForms) {
  EXPECT_EQ(json::write(Event{.event = "flash", .size = 5}), R"({"event":"flash","size":"5"})");
  EXPECT_EQ(json::write(Event{.event = "flash", .error = "e"}),
            R"({"event":"flash","error":"e","size":"0"})");
  json::Parsed<Event> e = json::read<Event>(R"({"event":"x","size":"42"})");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->size, 42u);
  EXPECT_EQ(json::read<Event>(R"({"event":"x","size":"4x"})").error().display(),
            "invalid value: string \"4x\", expected a decimal size at line 1 column 24");
}

// A flattened part reads and writes as members of the record in its place, with its own
// presence rules, in the object form and the array form alike.
struct Common {
  std::string event;
  std::optional<std::string> error;
  static void describe(json::Fields<Common>& f) {
    f("event", &Common::event);
    f("error", &Common::error).omit_when_absent();
  }
};
struct Line {
  std::uint64_t first = 0;
  Common common;
  bool last = false;
  static void describe(json::Fields<Line>& f) {
    f.name("Line");
    f("first", &Line::first);
    // The place of this call fixes where the part goes: in the array form first is element 0,
    // event and error are 1 and 2, and last is 3. Moving it would change both that layout and the
    // written order.
    f.flatten(&Line::common);
    f("last", &Line::last);
  }
};

TEST(Record, FlattenedPartsStandInTheirPlace) {
  EXPECT_EQ(json::write(Line{.first = 1, .common = {.event = "e"}, .last = true}),
            R"({"first":1,"event":"e","last":true})");
  EXPECT_EQ(json::write(Line{.common = {.event = "e", .error = "x"}}),
            R"({"first":0,"event":"e","error":"x","last":false})");
  // Both texts hold the same record. The object lists its members in reverse, which must not
  // matter, while the array has to follow the declared order.
  for (const char* text :
       {R"({"last":true,"error":"x","event":"e","first":2})", R"([2,"e","x",true])"}) {
    json::Parsed<Line> line = json::read<Line>(text);
    ASSERT_TRUE(line.has_value()) << line.error().display();
    EXPECT_EQ(line->first, 2u);
    EXPECT_EQ(line->common.event, "e");
    EXPECT_EQ(line->common.error, "x");
    EXPECT_TRUE(line->last);
  }
  // Presence and duplicate checks reach into the flattened part, and the messages name event as if
  // Line had declared it.
  EXPECT_EQ(json::read<Line>(R"({"first":2,"last":true})").error().message,
            "missing field `event`");
  EXPECT_EQ(json::read<Line>(R"({"first":2,"event":"e","event":"f","last":true})").error().message,
            "duplicate field `event`");
}

TEST(Record, QueryRecords) {
  // %2B7 decodes to +7, and a number may start with a plus. In name the bare plus becomes a space,
  // %21 an exclamation mark, and %zz stays as it is because zz is not hex. The unknown x and the
  // empty pair between the two ampersands are ignored.
  json::Parsed<EventsQuery> q =
      json::read_query<EventsQuery>("tail=%2B7&name=a+b%21%zz&x=1&&all=true");
  ASSERT_TRUE(q.has_value()) << q.error().display();
  EXPECT_EQ(q->tail, 7u);
  EXPECT_EQ(q->name, "a b!%zz");
  EXPECT_EQ(q->all, true);
  q = json::read_query<EventsQuery>("");
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->tail.has_value());
  // A tail without an equals sign behaves like one with an empty value. A number one above the
  // largest u64 gets its own message, apart from text with a wrong character.
  const std::pair<std::string, std::string> failures[] = {
      {"tail=1&tail=2", "duplicate field `tail`"},
      {"tail=-1", "invalid digit found in string"},
      {"tail=1.5", "invalid digit found in string"},
      {"tail=", "cannot parse integer from empty string"},
      {"tail", "cannot parse integer from empty string"},
      {"tail=18446744073709551616", "number too large to fit in target type"},
      {"all=yes", "provided string was not `true` or `false`"},
  };
  for (const auto& [query, message] : failures) {
    q = json::read_query<EventsQuery>(query);
    ASSERT_FALSE(q.has_value()) << query;
    EXPECT_EQ(q.error().display(), message) << query;
  }
}

TEST(Record, ReadsFromBytes) {
  const std::vector<std::uint8_t> body = {'{', '"', 't', 'o', 'k',  'e',  'n', '"', ':', '"',
                                          't', '"', ',', '"', 'a',  'u',  't', 'h', 'U', 'r',
                                          'l', '"', ':', '"', 0xC3, 0xA9, '"', '}'};
  EXPECT_EQ(*json::read<SignIn>(body), (SignIn{"t", "\xC3\xA9"}));
  std::vector<std::uint8_t> bad = body;
  // Index 24 is the first byte of the two-byte character, and 0xFF never occurs in UTF-8. The
  // error is placed at the string's closing quote, index 26 and so column 27, not at the bad byte.
  bad[24] = 0xFF;
  EXPECT_EQ(json::read<SignIn>(bad).error().display(),
            "invalid unicode code point at line 1 column 27");
  EXPECT_TRUE(json::parse(body).has_value());
}

TEST(Record, ListsFailAsAWhole) {
  // The first element is a complete KeyWrite in array form, while the second, in object form,
  // lacks "at". No partial list comes back, and the position is the second element's closing
  // brace.
  auto list = json::read<std::vector<KeyWrite>>(R"([["a","b"],{"hostname":"c"}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().display(), "missing field `at` at line 1 column 27");
  EXPECT_EQ(json::read<std::vector<std::string>>("{}").error().message,
            "invalid type: map, expected a sequence");
  EXPECT_EQ(json::read<std::vector<std::string>>("[]")->size(), 0u);
  EXPECT_EQ(json::write(std::vector<KeyWrite>{}), "[]");
}

}  // namespace
}  // namespace vexmora::test::record_types
