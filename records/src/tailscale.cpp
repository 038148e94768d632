/*
 * Reads status and preferences output, as bytes or text, by naming the result type for json::read
 * and handing its Parsed result back unchanged.
 */
#include "vexmora/records/tailscale.hpp"

namespace vexmora::records {

json::Parsed<CliStatus> parse_tailscale_status(std::span<const std::uint8_t> output) {
  return json::read<CliStatus>(output);
}
json::Parsed<CliStatus> parse_tailscale_status(std::string_view output) {
  return json::read<CliStatus>(output);
}
json::Parsed<Prefs> parse_tailscale_prefs(std::span<const std::uint8_t> output) {
  return json::read<Prefs>(output);
}
json::Parsed<Prefs> parse_tailscale_prefs(std::string_view output) {
  return json::read<Prefs>(output);
}

}  // namespace vexmora::records
