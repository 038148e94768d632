/*
 * Runs the same arbitrary bytes through the answer parser and, as text, the query builder; results
 * are dropped, so only crashes count.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "networks/mdns_internal.hpp"

// Replies come from anyone on the local network.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)vexmora::devices::parse_mdns_answers(bytes, "drone-07.local");
  (void)vexmora::devices::build_mdns_query(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
