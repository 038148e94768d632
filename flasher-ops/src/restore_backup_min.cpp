/*
 * Fetches a saved backup by its id and returns its JSON text with the caller's sameDrone choice
 * added. The change is made to the parsed copy in memory; the file itself is only read.
 */
#include "vexmora/flasher-ops/restore_backup_min.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "vexmora/platform/folders.hpp"
#include "vexmora/records/json_reader.hpp"
#include "vexmora/records/json_writer.hpp"

namespace vexmora {

void RestoreChoice::describe(json::Fields<RestoreChoice>& f) {
  f.name("RestoreChoice");
  f("backup", &RestoreChoice::backup);
  f("sameDrone", &RestoreChoice::same_drone);
}

Result<RestoreChoice> read_restore_choice_value(const json::Value& value) {
  auto read = json::from_value<RestoreChoice>(value);
  if (!read) return fail(read.error().display());
  return *read;
}

Result<std::string> load_restore_backup(const RestoreChoice& choice,
                                        const std::optional<std::filesystem::path>& dir) {
  std::filesystem::path folder;
  if (dir) {
    folder = *dir;
  } else {
    // The default folder is looked up only when the caller gives none, and its error is passed on
    // unchanged.
    auto found = backups_dir();
    if (!found) return fail(found.error());
    folder = *found;
  }
  // Shared by an empty id, a forbidden character such as the "." in "../x", and a file that does
  // not open, so callers cannot tell these apart.
  const std::string missing = fmt::format("No backup named {} on this computer", choice.backup);
  // The id becomes a file name: only letters, digits and "-" can never leave the folder.
  if (choice.backup.empty()) return fail(missing);
  for (char c : choice.backup) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail(missing);
  }
  std::ifstream in(folder / (choice.backup + ".json"), std::ios::binary);
  if (!in) return fail(missing);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(missing);
  auto parsed = json::parse(bytes.str());
  if (!parsed || !parsed->is_object()) return fail("This isn't an Vexmora backup");
  json::Value doc = std::move(*parsed);
  // Needs the object check above, and replaces any sameDrone already stored in the file.
  doc["sameDrone"] = choice.same_drone;
  json::Writer w;
  w.value(doc);
  return w.take();
}

}  // namespace vexmora
