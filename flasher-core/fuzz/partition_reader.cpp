/*
 * Hands the raw input to three partition-table readers as block 0; no result is checked, so only a
 * fault fails the run.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "partition_internal.hpp"
#include "vexmora/flasher-core/partition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> block0(data, size);
  auto found = vexmora::find_boot_partition(block0);
  if (found) (void)found->length;
  (void)vexmora::read_mbr(block0);
  auto gpt = vexmora::read_gpt(block0);
  if (gpt) {
    for (const auto& e : gpt->entries) (void)e.type.to_string();
  }
  return 0;
}
