#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/records/value.hpp"

// Uploads of the usage-event log: with the user's consent, the lines after the cursor in
// events.sent go to the analytics service as one batch, and the cursor moves once it took them.
namespace vexmora {

// Replaces the analytics service's address (scheme and host) of the build settings.
inline constexpr const char* kTelemetryHostEnv = "VEXMORA_FLASHER_TELEMETRY_HOST";

struct UsageUploadOptions {
  std::optional<std::filesystem::path> log_folder;       // none: log_dir()
  std::optional<std::filesystem::path> settings_folder;  // none: config_dir()
  std::optional<std::string> batch_url;                  // none: telemetry_batch_url()
  std::optional<std::string> api_key;                    // none: telemetry_api_key()
};

// One upload; reports nothing. Sends nothing unless the settings hold "telemetry" true and an
// install id. Uploads run one at a time; one that finds another already waiting leaves the
// lines to it.
void send_usage_batch(const UsageUploadOptions& options = {});

}  // namespace vexmora
