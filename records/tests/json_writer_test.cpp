/*
 * Pins the exact text a JSON writer produces by comparing the text() of a fresh Writer with a
 * literal. Calls push numbers, strings, keys and brackets in output order, and text() is read once
 * the value is finished. Finite floats are also parsed back, which ties the writer to the reader.
 * A change in spacing, escaping, key order or number layout shows up here.
 */
#include "vexmora/records/json_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_records.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::json {
namespace {

// Plain decimals run from 1e-5 to just below 1e16 and exponents take over outside: 0.00001 stays
// plain while 0.000001 becomes 1e-6, and 1e15 keeps its digits while 1e16 does not. A whole number
// in plain form gains ".0", so 50 still reads as a floating point.
TEST(JsonWriter, FloatLayout) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {50.0, "50.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.234e33, "1.234e33"},
      {123456.789, "123456.789"},
      {2.5e-5, "0.000025"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    Writer w;
    w.f64(value);
    EXPECT_EQ(w.text(), text) << value;
    // The shortest form reads back to the same double.
    EXPECT_EQ(parse(w.text())->get<double>(), value) << text;
  }
  // JSON has no spelling for these three, so they become null and stay out of the table above,
  // whose entries must read back as doubles.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.f64(v);
    EXPECT_EQ(w.text(), "null");
  }
}

TEST(JsonWriter, EscapeTable) {
  for (int c = 0; c < 0x20; ++c) {
    std::string expected;
    switch (c) {
      case '\b':
        expected = "\\b";
        break;
      case '\t':
        expected = "\\t";
        break;
      case '\n':
        expected = "\\n";
        break;
      case '\f':
        expected = "\\f";
        break;
      case '\r':
        expected = "\\r";
        break;
      default:
        expected = fmt::format("\\u00{:02x}", c);
    }
    Writer w;
    w.string(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(w.text(), "\"" + expected + "\"") << c;
  }
  Writer w;
  // The quote, the backslash and the final 0x1B change. The slash, 0x7F and the UTF-8 sequences of
  // two, three and four bytes pass through as they are.
  w.string("q\"b\\s/d\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x1B");
  EXPECT_EQ(w.text(), "\"q\\\"b\\\\s/d\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u001b\"");
}

TEST(JsonWriter, CompactAndIndentedForms) {
  // One call sequence feeds both styles, so commas, line breaks and indentation come from the
  // Writer alone.
  auto build = [](Writer& w) {
    w.begin_object();
    w.key("ssid");
    w.null();
    w.key("tangUrls");
    w.begin_array();
    w.end_array();
    w.key("flashedHostnames");
    w.begin_array();
    w.string("a");
    w.string("b");
    w.end_array();
    w.key("authKeyWrittenTo");
    w.begin_object();
    w.key("hostname");
    w.string("h");
    w.key("at");
    w.u64(std::numeric_limits<std::uint64_t>::max());
    w.end_object();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("n");
    w.i64(-5);
    w.end_object();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.text(),
            R"({"ssid":null,"tangUrls":[],"flashedHostnames":["a","b"],)"
            R"("authKeyWrittenTo":{"hostname":"h","at":18446744073709551615},"empty":{},"n":-5})");
  Writer indented(Writer::Style::indented);
  build(indented);
  EXPECT_EQ(indented.text(),
            "{\n"
            "  \"ssid\": null,\n"
            "  \"tangUrls\": [],\n"
            "  \"flashedHostnames\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"authKeyWrittenTo\": {\n"
            "    \"hostname\": \"h\",\n"
            "    \"at\": 18446744073709551615\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"n\": -5\n"
            "}");
  Writer top(Writer::Style::indented);
  top.begin_array();
  top.end_array();
  EXPECT_EQ(top.text(), "[]");
}

// Keys compare as unsigned bytes: B is 0x42, a is 0x61, b is 0x62, and the accented key starts
// with 0xC3.
TEST(JsonWriter, GenericValuesInKeyByteOrderWhateverTheInsertionOrder) {
  Value a = Value::object();
  a["b"] = 1;
  a["a"] = Value::array({2.5, -3, "x"});
  a["\xC3\xA9"] = true;  // bytes above ASCII sort last
  a["B"] = nullptr;
  Value b = Value::object();
  b["\xC3\xA9"] = true;
  b["B"] = nullptr;
  b["a"] = Value::array({2.5, -3, "x"});
  b["b"] = 1;
  Writer wa, wb;
  wa.value(a);
  wb.value(b);
  EXPECT_EQ(wa.text(), "{\"B\":null,\"a\":[2.5,-3,\"x\"],\"b\":1,\"\xC3\xA9\":true}");
  EXPECT_EQ(wa.text(), wb.text());
}

}  // namespace
}  // namespace vexmora::json
