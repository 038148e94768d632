#pragma once

#include <optional>
#include <string>

#include "vexmora/flasher-core/provision.hpp"
#include "vexmora/flasher-ops/jobs/flash_job.hpp"

namespace vexmora {

// The card's settings of a request: every card setting copied, restore the text of the backup
// the request names (read by the caller), no daemon package yet.
ProvisionConfig provision_config_of(const FlashJobRequest& request,
                                    std::optional<std::string> restore);

}  // namespace vexmora
