/*
 * Converts the cloud service's JSON to records and back. The parse functions hand the body to
 * json::read for the wanted type, in one overload for bytes and one for text, and return its
 * Parsed result unchanged, so callers deal with failure. Most writers pass a record to
 * json::write; only the sign-in poll is built by hand.
 */
#include "vexmora/records/cloud.hpp"

namespace vexmora::records {

json::Parsed<std::vector<CloudCard>> parse_cloud_cards(std::span<const std::uint8_t> body) {
  return json::read<std::vector<CloudCard>>(body);
}
json::Parsed<std::vector<CloudCard>> parse_cloud_cards(std::string_view body) {
  return json::read<std::vector<CloudCard>>(body);
}
json::Parsed<CloudKeyset> parse_cloud_keyset(std::span<const std::uint8_t> body) {
  return json::read<CloudKeyset>(body);
}
json::Parsed<CloudKeyset> parse_cloud_keyset(std::string_view body) {
  return json::read<CloudKeyset>(body);
}
json::Parsed<SignIn> parse_sign_in(std::span<const std::uint8_t> body) {
  return json::read<SignIn>(body);
}
json::Parsed<SignIn> parse_sign_in(std::string_view body) {
  return json::read<SignIn>(body);
}
json::Parsed<Poll> parse_poll(std::span<const std::uint8_t> body) {
  return json::read<Poll>(body);
}
json::Parsed<Poll> parse_poll(std::string_view body) {
  return json::read<Poll>(body);
}
json::Parsed<Provisioned> parse_provisioned(std::span<const std::uint8_t> body) {
  return json::read<Provisioned>(body);
}
json::Parsed<Provisioned> parse_provisioned(std::string_view body) {
  return json::read<Provisioned>(body);
}

std::string write_cloud_card_array(const std::vector<CloudCard>& cards) {
  return json::write(cards);
}
std::string write_cloud_card(const CloudCard& card) {
  return json::write(card);
}
std::string write_cloud_keyset(const CloudKeyset& keyset) {
  return json::write(keyset);
}
std::string write_sign_in(const SignIn& sign_in) {
  return json::write(sign_in);
}

// Internally tagged: "status" first, then the variant's own members.
std::string write_sign_in_poll(const SignInStatus& status) {
  json::Writer w;
  w.begin_object();
  w.key("status");
  // get_if gives null for any other alternative, so everything but SignedIn is written as pending.
  // A new alternative in SignInStatus would compile and be reported as pending too, unless it gets
  // its own branch.
  if (const auto* signed_in = std::get_if<SignedIn>(&status)) {
    w.string("signedIn");
    w.key("email");
    w.string(signed_in->email);
  } else {
    // Has no further members, so the whole answer is {"status":"pending"}.
    w.string("pending");
  }
  w.end_object();
  return w.take();
}

}  // namespace vexmora::records
