/*
 * Feeds arbitrary bytes to the JSON reader and aborts when one of its promises fails. The input is
 * parsed as a generic value and also read directly as several record types; a value that parsed is
 * converted to those types too. Rejected input is fine as long as the error is well formed.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../tests/test_records.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/record.hpp"

namespace json = vexmora::json;
namespace tr = vexmora::test::record_types;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
  std::abort();
}

void check_error(const json::ReadError& e, bool from_text) {
  if (e.message.empty()) broken("failure without a message");
  if (from_text && e.line == 0) broken("text failure without a position");
  if (!from_text && e.line != 0) broken("value failure with a position");
}

template <typename T>
void records(std::string_view text, const json::Parsed<json::Value>& value) {
  json::Parsed<T> r = json::read<T>(text);
  if (!r) {
    check_error(r.error(), true);
  } else {
    // What was read is written and read back unchanged.
    json::Parsed<T> again = json::read<T>(json::write(*r));
    // Comparing the written text means T needs no equality operator.
    if (!again || json::write(*again) != json::write(*r)) broken("record round trip");
  }
  if (value) {
    json::Parsed<T> v = json::from_value<T>(*value);
    if (!v) check_error(v.error(), false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Parsed<json::Value> value = json::parse(text);
  if (!value) {
    check_error(value.error(), true);
  } else {
    std::string compact = json::write(*value);
    json::Parsed<json::Value> back = json::parse(compact);
    // Compact output has to give an equal value and then the same bytes again; for the indented
    // form an equal value is enough.
    if (!back || *back != *value || json::write(*back) != compact) broken("compact round trip");
    json::Parsed<json::Value> indented = json::parse(json::write_indented(*value));
    if (!indented || *indented != *value) broken("indented round trip");
  }
  records<tr::Probe>(text, value);
  records<tr::Status>(text, value);
  records<tr::SignIn>(text, value);
  records<tr::VexmoradOutcome>(text, value);
  records<std::vector<tr::Numbers>>(text, value);
  json::Parsed<tr::EventsQuery> query = json::read_query<tr::EventsQuery>(text);
  if (!query) check_error(query.error(), false);
  return 0;
}
