#pragma once

// What only extra_boot.cpp and its tests use.

#include <vector>

#include "vexmora/flasher-core/card_device.hpp"
#include "vexmora/flasher-core/provision.hpp"

namespace vexmora {

// The disk-encryption enrolment seed, or nothing when the encryption setting is incomplete.
std::vector<BootFile> build_encryption_seed_file(const ProvisionConfig& config);

// "vexmora-encrypt", "vexmora-fight-mode", "vexmora-restore.json", "vexmora-cloud-enroll.json",
// each only when its setting is complete, in that order.
std::vector<BootFile> build_extra_boot_files(const ProvisionConfig& config);

}  // namespace vexmora
