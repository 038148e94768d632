#pragma once

// What only usage_upload.cpp and its tests use.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/flasher-ops/diagnostics/usage_upload.hpp"
#include "vexmora/records/value.hpp"

namespace vexmora {

// The batch endpoint: the address in kTelemetryHostEnv, else the build's, without trailing "/",
// followed by "/batch/".
std::string telemetry_batch_url();

// The analytics project key of the build settings.
std::string_view telemetry_api_key();

// The upload cursor stored beside the log: a decimal number with an optional "+", white space
// around it allowed; none for anything else, a missing or empty file included (then nothing is
// sent until consent is given again and writes a new cursor).
std::optional<std::uint64_t> read_sent_offset(const std::filesystem::path& log);

// One batch item: {"distinct_id", "event" (the record's text "event", else "event"),
// "properties" (the record)}.
json::Value usage_event_from_record(const json::Value& record, std::string_view install_id);

}  // namespace vexmora
