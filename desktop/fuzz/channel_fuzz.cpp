/*
 * Feeds one input to the message decoder, the asset functions, JSON quoting and the pattern
 * matcher and drops every result, so only a crash, hang or sanitizer report fails.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vexmora/desktop/assets.hpp"
#include "vexmora/desktop/channel.hpp"
#include "vexmora/desktop/permissions.hpp"

// Page messages, request paths and patterns all come from the page.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vexmora::desktop::decode_bridge_message(text);
  (void)vexmora::desktop::asset_key_for_path(text);
  (void)vexmora::desktop::asset_content_type(text, text);
  (void)vexmora::desktop::json_quote(text);
  // "a*\nab" becomes pattern "a*" and text "ab"; without a newline the matcher is not run.
  auto split = text.find('\n');
  if (split != std::string_view::npos)
    (void)vexmora::desktop::glob_match(text.substr(0, split), text.substr(split + 1));
  return 0;
}
