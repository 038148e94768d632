#pragma once

// What only usage_events.cpp and its tests use.

#include <string>

#include "vexmora/flasher-ops/diagnostics/usage_events.hpp"

namespace vexmora {

std::string write_download_event(const records::DownloadUsageEvent& event);

}  // namespace vexmora
