/*
 * Pins down what the JSON reader accepts, the exact messages and positions it gives, and how
 * values come back out through the Writer. Tables of small texts drive the tests for messages,
 * number kinds and skipping, while larger generated inputs check the depth limit and size. The
 * last test runs a corpus through Node and compares verdicts, with a list of texts where the two
 * are meant to differ. Most checks go through parse; skip_value is driven directly on a
 * TextReader.
 */
#include "vexmora/records/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "vexmora/records/json_writer.hpp"
#include "vexmora_test/shell.hpp"

namespace vexmora::json {
namespace {

// Lines count from 1 and columns count bytes, not characters. Column 0 means nothing on that line
// has been read yet, as for empty input or right after a newline.
struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// nested(2) gives [[]], so depth is the number of containers open at once.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, EverySyntaxMessageWithItsPosition) {
  const SyntaxCase cases[] = {
      {"[1", "EOF while parsing a list", 1, 2},
      {"[", "EOF while parsing a list", 1, 1},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"", "EOF while parsing a value", 1, 0},
      {"  \n ", "EOF while parsing a value", 2, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"nul", "EOF while parsing a value", 1, 3},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"nulx", "expected ident", 1, 4},
      {"True", "expected value", 1, 1},
      {"tru e", "expected ident", 1, 4},
      {"falsy", "expected ident", 1, 5},
      {"x", "expected value", 1, 1},
      {"\xEF\xBB\xBF"
       "1",
       "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"/* c */ 1", "expected value", 1, 1},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"1.x", "invalid number", 1, 3},
      {"-x", "invalid number", 1, 2},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1.5e308888", "number out of range", 1, 11},
      {"[" + std::string(400, '9') + "]", "number out of range", 1, 401},
      {"\"\xFF\"", "invalid unicode code point", 1, 3},
      {"\"a\xC0\xAF\"", "invalid unicode code point", 1, 5},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\":1,2}", "key must be a string", 1, 8},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[\n1,\n]", "trailing comma", 3, 1},
      {"1 2", "trailing characters", 1, 3},
      {"{} {}", "trailing characters", 1, 4},
      {"nullx", "trailing characters", 1, 5},
      {nested(128), "recursion limit exceeded", 1, 128},
  };
  for (const auto& c : cases) {
    Parsed<Value> parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
    EXPECT_EQ(parsed.error().line, c.line) << c.text;
    EXPECT_EQ(parsed.error().column, c.column) << c.text;
  }
}

TEST(JsonReader, ErrorDisplayCarriesThePosition) {
  EXPECT_EQ(parse("1 2").error().display(), "trailing characters at line 1 column 3");
  // With no line set, the display leaves the position out.
  EXPECT_EQ((ReadError{.message = "missing field `a`"}.display()), "missing field `a`");
}

// Whole numbers stay integers as long as 64 bits hold them: 18446744073709551615 is the largest
// unsigned value, and one more turns into a float. -0 is a float because an integer would lose the
// sign. Too small an exponent rounds to zero, whereas 1e400 is refused in the syntax table.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Value::value_t kind;
    std::string written;
  };
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
      {"-1", Value::value_t::number_integer, "-1"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
      {"-0", Value::value_t::number_float, "-0.0"},
      {"2.0", Value::value_t::number_float, "2.0"},
      {"1e3", Value::value_t::number_float, "1000.0"},
      {"1E-2", Value::value_t::number_float, "0.01"},
      {"1e-400", Value::value_t::number_float, "0.0"},
      {"-1e-400", Value::value_t::number_float, "-0.0"},
      {"0e999999999999", Value::value_t::number_float, "0.0"},
      {"1.7976931348623157e308", Value::value_t::number_float, "1.7976931348623157e308"},
      {"4.9e-324", Value::value_t::number_float, "5e-324"},
  };
  for (const auto& c : cases) {
    Parsed<Value> v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().display();
    EXPECT_EQ(v->type(), c.kind) << c.text;
    // A fresh Writer per case, since text gathers everything written to it.
    Writer w;
    w.value(*v);
    EXPECT_EQ(w.text(), c.written) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  Parsed<Value> v =
      parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é€😀", "\u0000"])");
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ((*v)[2], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[3], (*v)[1].get<std::string>() + (*v)[2].get<std::string>());
  // Compared as a std::string with an explicit length, because a plain literal would end at the
  // NUL byte.
  EXPECT_EQ((*v)[4].get<std::string>(), std::string(1, '\0'));
}

// The second b replaces the first, giving two members and not three, and they are written in key
// order whatever the input order was.
TEST(JsonReader, ObjectsKeepTheLaterOfARepeatedKeyInKeyOrder) {
  Parsed<Value> v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)["b"], 3u);
  Writer w;
  w.value(*v);
  EXPECT_EQ(w.text(), R"({"a":2,"b":3})");
}

TEST(JsonReader, DepthBudgetAllows127OpenContainers) {
  EXPECT_TRUE(parse(nested(127)).has_value());
  std::string objects;
  // Wraps the 1 in 127 objects, the deepest nesting allowed; the extra object in the last check
  // makes it 128.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects).has_value());
  EXPECT_EQ(parse("{\"a\":" + objects + "}").error().message, "recursion limit exceeded");
}

TEST(JsonReader, WhitespaceIsOnlyTheFourJsonCharacters) {
  EXPECT_TRUE(parse(" \t\r\n[ 1 ,\t2 ]\r\n ").has_value());
  EXPECT_EQ(parse("\f1").error().message, "expected value");
  EXPECT_EQ(parse("1\v").error().message, "trailing characters");
  // The literal is split because a hex escape takes every hex digit that follows, and the 1 would
  // otherwise become part of \xA0.
  EXPECT_EQ(parse("\xC2\xA0"
                  "1")
                .error()
                .message,
            "expected value");
}

TEST(JsonReader, HugeAndHostileInputsEndInAMessage) {
  // A 64 MiB string, a million-element array and a million open brackets.
  std::string big = "\"" + std::string(64 << 20, 'x') + "\"";
  Parsed<Value> v = parse(big);
  ASSERT_TRUE(v.has_value());
  // The size leaves out the two quotes.
  EXPECT_EQ(v->get_ref<const std::string&>().size(), std::size_t{64} << 20);

  std::string many = "[";
  // The first element goes in without a comma, so the list has no leading separator.
  for (int i = 0; i < 1'000'000; ++i) many += i ? ",1" : "1";
  many += "]";
  EXPECT_EQ(parse(many)->size(), 1'000'000u);

  // The limit must stop the reader at bracket 128; recursing through all million could exhaust the
  // stack.
  Parsed<Value> deep = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // The number is judged before the x after it is looked at, so the range message wins over
  // trailing characters.
  EXPECT_EQ(parse(std::string(1'000'000, '9') + "x").error().message, "number out of range");
  // The backslashes pair up as escapes, so the string never closes and the input just runs out.
  EXPECT_EQ(parse("\"" + std::string(1'000'000, '\\')).error().message,
            "EOF while parsing a string");
}

// Skipping does not count depth: nested(200) passes here though parse refuses it at 128. Strings
// are still checked in full, including surrogates and UTF-8.
TEST(JsonReader, SkipValueChecksSyntaxWithoutTheBudget) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {nested(200), ""},
      {R"({"a":[1,{"b":null}],"c":"\ud83d\ude00"})", ""},
      {"[1,]", "trailing comma"},
      {R"({"a":1,})", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {R"({"a" 1})", "expected `:`"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {"{1:1}", "key must be a string"},
      {"[tru]", "expected ident"},
      {"[01]", "invalid number"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"[[", "EOF while parsing a list"},
      {"[{", "EOF while parsing an object"},
      {"\"\xFF\"", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    // finish runs only after a successful skip and catches anything left behind the value, so the
    // error read below comes from the first step that failed.
    TextReader r(c.text);
    bool ok = r.skip_value() && r.finish();
    EXPECT_EQ(ok, c.message.empty()) << c.text;
    // The comparison with parse is limited to refused texts, because the deeply nested one is
    // accepted here and refused there.
    if (!ok) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
      // The full reader gives the same message for the same text.
      EXPECT_EQ(parse(c.text).error().message, c.message) << c.text;
    }
  }
}

// Turns pairs of hex digits into bytes: "7b7d" becomes {}. An odd last digit is dropped, and stoi
// throws if a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Node's JSON.parse decides each text of the corpus; we must decide the same, except where our
// rules are stricter on purpose.
TEST(JsonReader, AcceptsAndRefusesWhatNodeDoes) {
  // Without Node there is nothing to compare against, so the test is skipped and does not fail.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
  // Each corpus line is itself a JSON string that decodes to the text under test, which lets a
  // line carry newlines and control characters. The script prints ok or err and the text in hex,
  // so the output stays at one line per case.
  const std::string corpus = std::string(VEXMORA_TEST_DATA_DIR) + "/json_corpus.txt";
  const std::string command =
      "node -e '"
      "const fs=require(\"fs\");"
      "for (const l of fs.readFileSync(process.argv[1],\"utf8\").split(\"\\n\")) {"
      "  if (!l.length || l.startsWith(\"#\")) continue;"
      "  const t=JSON.parse(l); let ok=true; try { JSON.parse(t) } catch (e) { ok=false }"
      "  console.log((ok?\"ok \":\"err \")+Buffer.from(t,\"utf8\").toString(\"hex\"));"
      "}' " +
      corpus;
  auto node = test::shell::run(command, test::shell::Stderr::to_log);
  ASSERT_EQ(node.status, 0);
  const std::string output = std::move(node.output);

  // Texts Node accepts and we refuse, with the rule that refuses them.
  const std::map<std::string, std::string> differences = {
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
      {std::string(300, '[') + std::string(300, ']'), "recursion limit exceeded"},
      {[] {
         std::string t;
         for (int i = 0; i < 128; ++i) t += "{\"a\":";
         return t + "1" + std::string(128, '}');
       }(),
       "recursion limit exceeded"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"1" + std::string(400, '0'), "number out of range"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800x\"", "unexpected end of hex escape"},
  };
  std::size_t cases = 0, accepted = 0, differing = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    // If the last line has no newline, find returns npos, substr stops at the end of the output,
    // and start is set so that the loop ends.
    std::size_t end = output.find('\n', start);
    std::string line = output.substr(start, end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const bool node_ok = line.substr(0, space) == "ok";
    const std::string text = from_hex(std::string_view(line).substr(space + 1));
    Parsed<Value> ours = parse(text);
    ++cases;
    // Adds 1 for ok and 0 for err.
    accepted += node_ok;
    auto known = differences.find(text);
    if (known != differences.end()) {
      ++differing;
      // A listed text that Node refuses as well is no difference, so such an entry fails here.
      EXPECT_TRUE(node_ok) << text;
      ASSERT_FALSE(ours.has_value()) << text;
      EXPECT_EQ(ours.error().message, known->second) << text;
    } else {
      // For any other text the two verdicts must match; the messages are not compared, as Node
      // words its own.
      EXPECT_EQ(ours.has_value(), node_ok) << text << (ours ? "" : " -> " + ours.error().display());
    }
  }
  // These floors keep an empty or shortened corpus from passing with hardly anything compared.
  EXPECT_GT(cases, 100u);
  EXPECT_GT(accepted, 30u);
  // Each listed difference has to turn up in the corpus, once: a missing or repeated text makes
  // the counts disagree.
  EXPECT_EQ(differing, differences.size());
}

}  // namespace
}  // namespace vexmora::json
