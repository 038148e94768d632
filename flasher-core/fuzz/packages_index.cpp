#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexmora/flasher-core/vexmorad.hpp"

// The Packages index and the image name come from outside: neither may crash the reader, and a
// chosen entry always has the shape the download relies on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entry = vexmora::find_vexmorad_package(text)) {
    if (entry->sha256.size() != 64 || entry->filename.starts_with('/')) __builtin_trap();
    (void)vexmora::vexmorad_version_label(entry->version_text);
  }
  (void)vexmora::vexmorad_suite_for_image(text);
  return 0;
}
