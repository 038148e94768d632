/*
 * Runs the same input bytes through the shared record parsers and aborts on a broken promise.
 * Records that can also be written go through passes_through, which writes, rereads and rewrites
 * them; the rest are checked for well-formed failures alone.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "vexmora/records/cloud.hpp"
#include "vexmora/records/device_answers.hpp"
#include "vexmora/records/headscale.hpp"
#include "vexmora/records/release.hpp"
#include "vexmora/records/tailscale.hpp"

namespace json = vexmora::json;
namespace rec = vexmora::records;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "shared_records_fuzz: %s\n", what);
  std::abort();
}

// A successful parse passes untouched; a failure needs both a message and a nonzero line.
template <typename T>
void failure_has_position(const json::Parsed<T>& r) {
  if (!r && (r.error().message.empty() || r.error().line == 0)) broken("failure without position");
}

// What the page is handed must read back as the same record.
template <typename T, typename Parse, typename Write>
void passes_through(const json::Parsed<T>& r, Parse parse, Write write) {
  failure_has_position(r);
  if (!r) return;
  const std::string page = write(*r);
  auto again = parse(std::string_view(page));
  // The two written texts are compared, not the text with the input, since the input may differ in
  // spacing or use an alias such as created_at.
  if (!again || write(*again) != page) broken("written form does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  passes_through(
      rec::parse_releases_response(bytes),
      [](std::string_view t) { return rec::parse_releases_response(t); },
      rec::write_releases_response);
  // The parsers are overloaded for bytes and text, so a lambda picks the text form for the second
  // reading.
  passes_through(
      rec::parse_cloud_cards(bytes), [](std::string_view t) { return rec::parse_cloud_cards(t); },
      rec::write_cloud_card_array);
  passes_through(
      rec::parse_cloud_keyset(bytes), [](std::string_view t) { return rec::parse_cloud_keyset(t); },
      rec::write_cloud_keyset);
  passes_through(
      rec::parse_sign_in(bytes), [](std::string_view t) { return rec::parse_sign_in(t); },
      rec::write_sign_in);
  // From here on a parsed record is dropped, and just the shape of a failure matters.
  failure_has_position(rec::parse_poll(bytes));
  failure_has_position(rec::parse_provisioned(bytes));
  failure_has_position(rec::parse_tailscale_status(bytes));
  failure_has_position(rec::parse_tailscale_prefs(bytes));
  failure_has_position(rec::parse_connect_response(bytes));
  failure_has_position(rec::parse_status_response(bytes));
  failure_has_position(rec::parse_headscale_users(bytes));
  failure_has_position(rec::parse_headscale_created(bytes));
  failure_has_position(rec::parse_auth_key(bytes));
  return 0;
}
