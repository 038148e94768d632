// Any provisioning text that reads must write back to the same record, and every record read
// must build its boot files without faults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extra_boot_internal.hpp"
#include "first_boot_internal.hpp"
#include "vexmora/flasher-core/first_boot.hpp"
#include "vexmora/flasher-core/provision.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<ProvisionConfig> config = parse_provision_config(text);
  if (!config) return 0;
  const Result<ProvisionConfig> again = parse_provision_config(write_provision_config(*config));
  if (!again || !(*again == *config)) __builtin_trap();
  // A stand-in hash keeps each run fast; the real one is tested on its own.
  build_first_boot_files(*config, [](std::string_view) { return std::string("$6$fuzz$hash"); });
  build_extra_boot_files(*config);
  return 0;
}
