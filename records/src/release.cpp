/*
 * Reads a releases response from bytes or text and writes it, or a prepared image, as JSON,
 * leaving the work to the shared json::read and json::write.
 */
#include "vexmora/records/release.hpp"

namespace vexmora::records {

json::Parsed<ReleasesResponse> parse_releases_response(std::span<const std::uint8_t> body) {
  return json::read<ReleasesResponse>(body);
}

json::Parsed<ReleasesResponse> parse_releases_response(std::string_view body) {
  return json::read<ReleasesResponse>(body);
}

std::string write_releases_response(const ReleasesResponse& response) {
  return json::write(response);
}

std::string write_prepared_image(const PreparedImage& image) {
  return json::write(image);
}

}  // namespace vexmora::records
