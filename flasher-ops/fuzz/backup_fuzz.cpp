/*
 * Feeds arbitrary bytes through the header check, the entry summary, its JSON writer and the
 * restore builder, and aborts when a result breaks a rule, so that the fuzzer reports it. A
 * rejected header ends the run early, because the summary is built from it.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/backup_internal.hpp"
#include "vexmora/flasher-ops/fleet/backup.hpp"
#include "vexmora/records/json_reader.hpp"

// Backup documents as a device could send them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto header = vexmora::check_backup_header(text);
  if (!header) {
    // A rejection must carry a message.
    if (header.error().empty()) std::abort();
    return 0;
  }
  vexmora::BackupEntry entry = vexmora::summarize_backup("fuzz-1", *header);
  if (entry.card && entry.card->encryption) {
    const auto& enc = *entry.card->encryption;
    // Two tang_urls plus cloud allow a threshold of at most 3, so 4 aborts.
    if (enc.threshold > enc.tang_urls.size() + (enc.cloud ? 1 : 0)) std::abort();
  }
  if (!vexmora::json::parse(vexmora::write_backup_entry(entry))) std::abort();
  (void)vexmora::backup_slug(header->hostname);
  // A restore text is always an object that reads back and names sameDrone.
  if (auto restore = vexmora::build_restore_file(text, true)) {
    auto back = vexmora::json::parse(*restore);
    if (!back || !back->is_object() || !back->contains("sameDrone")) std::abort();
  }
  return 0;
}
