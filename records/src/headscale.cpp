/*
 * Turns response bodies into user lists, creation results and auth keys. Each function comes in a
 * byte and a text overload, fixes the record type and returns the result of json::read as it is,
 * errors included.
 */
#include "vexmora/records/headscale.hpp"

namespace vexmora::records {

json::Parsed<Users> parse_headscale_users(std::span<const std::uint8_t> body) {
  return json::read<Users>(body);
}
json::Parsed<Users> parse_headscale_users(std::string_view body) {
  return json::read<Users>(body);
}
json::Parsed<HeadscaleCreated> parse_headscale_created(std::span<const std::uint8_t> body) {
  return json::read<HeadscaleCreated>(body);
}
json::Parsed<HeadscaleCreated> parse_headscale_created(std::string_view body) {
  return json::read<HeadscaleCreated>(body);
}
json::Parsed<AuthKey> parse_auth_key(std::span<const std::uint8_t> body) {
  return json::read<AuthKey>(body);
}
json::Parsed<AuthKey> parse_auth_key(std::string_view body) {
  return json::read<AuthKey>(body);
}

}  // namespace vexmora::records
