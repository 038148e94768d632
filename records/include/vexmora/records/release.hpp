/*
 * Models a board's release manifest and the image fetched from it as plain structs. Each struct's
 * describe() ties JSON member names to fields, so a field without an entry there takes no part in
 * the JSON. A manifest body goes through parse_releases_response into a ReleasesResponse holding
 * Releases, each with its ImageInfo; the write functions turn the records back into text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexmora/records/record.hpp"

namespace vexmora::records {

struct ImageInfo {
  std::string filename;
  std::string extension;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> uncompressed_size;  // absent or null: unknown
  std::string download_url;
  std::string checksum_url;
  bool operator==(const ImageInfo&) const = default;

  static void describe(json::Fields<ImageInfo>& f) {
    f.name("ImageInfo");
    f("filename", &ImageInfo::filename);
    f("extension", &ImageInfo::extension);
    f("size", &ImageInfo::size);
    // Needs no defaulted(), since the optional itself has room for an unknown size; readers must
    // check it before use.
    f("uncompressed_size", &ImageInfo::uncompressed_size);
    f("download_url", &ImageInfo::download_url);
    f("checksum_url", &ImageInfo::checksum_url);
  }
};

struct Release {
  std::string version;
  bool prerelease = false;
  std::string created_at;
  ImageInfo image;
  bool operator==(const Release&) const = default;

  static void describe(json::Fields<Release>& f) {
    f.name("Release");
    f("version", &Release::version);
    f("prerelease", &Release::prerelease);
    f("created_at", &Release::created_at);
    f("image", &Release::image);
  }
};

// The release manifest of one board.
struct ReleasesResponse {
  std::vector<Release> releases;
  std::uint64_t min_card_bytes = 0;
  // Compares the releases in order, so the same releases listed differently make two unequal
  // manifests.
  bool operator==(const ReleasesResponse&) const = default;

  static void describe(json::Fields<ReleasesResponse>& f) {
    f.name("ReleasesResponse");
    f("releases", &ReleasesResponse::releases);
    // A manifest may leave this out; the field then stays 0, which looks the same as a manifest
    // that says 0.
    f("min_card_bytes", &ReleasesResponse::min_card_bytes).defaulted();
  }
};

// Where a downloaded image now lies.
struct PreparedImage {
  std::string image_path;
  std::string checksum;
  bool cached = false;
  bool operator==(const PreparedImage&) const = default;

  static void describe(json::Fields<PreparedImage>& f) {
    f.name("PreparedImage");
    f("image_path", &PreparedImage::image_path);
    f("checksum", &PreparedImage::checksum);
    f("cached", &PreparedImage::cached);
  }
};

json::Parsed<ReleasesResponse> parse_releases_response(std::span<const std::uint8_t> body);
json::Parsed<ReleasesResponse> parse_releases_response(std::string_view body);

// Written anew from the records, so manifest members they do not hold never reach the page.
std::string write_releases_response(const ReleasesResponse& response);
std::string write_prepared_image(const PreparedImage& image);

}  // namespace vexmora::records
