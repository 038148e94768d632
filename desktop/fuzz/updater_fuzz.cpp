#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vexmora/desktop/updater/minisign.hpp"
#include "vexmora/desktop/updater/updater.hpp"

namespace minisign = vexmora::minisign;
namespace updater = vexmora::updater;

// Manifests, signatures and keys as the update server could send them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = vexmora::json::read<updater::Manifest>(text)) {
    auto update = updater::offered_update(*manifest, "0.3.10", "linux-x86_64");
    if (!update && update.error().empty()) std::abort();
  }
  auto key = minisign::parse_public_key(text);
  if (!key && key.error().empty()) std::abort();
  auto sig = minisign::parse_signature(text);
  if (!sig) {
    if (sig.error().empty()) std::abort();
    return 0;
  }
  minisign::PublicKey any{.key_id = sig->key_id};
  // Random bytes are no valid signature of this message.
  if (minisign::verify(any, *sig, {data, size})) std::abort();
  return 0;
}
