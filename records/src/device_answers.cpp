/*
 * Turns the body of a connect or status answer into its record. Each overload, for bytes or text,
 * only fixes the record type and hands the body on to json::read.
 */
#include "vexmora/records/device_answers.hpp"

namespace vexmora::records {

json::Parsed<ConnectResponse> parse_connect_response(std::span<const std::uint8_t> body) {
  return json::read<ConnectResponse>(body);
}
json::Parsed<ConnectResponse> parse_connect_response(std::string_view body) {
  return json::read<ConnectResponse>(body);
}
json::Parsed<StatusResponse> parse_status_response(std::span<const std::uint8_t> body) {
  return json::read<StatusResponse>(body);
}
json::Parsed<StatusResponse> parse_status_response(std::string_view body) {
  return json::read<StatusResponse>(body);
}

}  // namespace vexmora::records
