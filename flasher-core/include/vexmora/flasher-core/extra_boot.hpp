#pragma once

#include <vector>

#include "vexmora/flasher-core/device.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

// "vexmora-encrypt", "vexmora-fight-mode", "vexmora-restore.json", "vexmora-cloud-enroll.json",
// each only when its setting is complete, in that order.
std::vector<BootFile> build_extra_boot_files(const ProvisionConfig& config);

// The disk-encryption enrolment seed, or nothing when the encryption setting is incomplete.
std::vector<BootFile> build_encryption_seed_file(const ProvisionConfig& config);

}  // namespace vexmora
