#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vexmora/base/result.hpp"
#include "vexmora/records/record.hpp"

// The least of the device backups that a flash needs: the restore choice and its lookup. Listing,
// saving and pruning are the backup store's own.
namespace vexmora {

struct RestoreChoice {
  std::string backup;  // the stored backup's id
  bool same_drone = false;
  bool operator==(const RestoreChoice&) const = default;
  static void describe(json::Fields<RestoreChoice>& f);
};

Result<RestoreChoice> read_restore_choice_value(const json::Value& value);

// The chosen backup's JSON object with "sameDrone" set, written compact with every object's
// members in ascending byte order. Errors: the backups folder's text, "No backup named {} on
// this computer", "This isn't an Vexmora backup". dir none: the backups folder.
Result<std::string> load_restore_backup(
    const RestoreChoice& choice, const std::optional<std::filesystem::path>& dir = std::nullopt);

}  // namespace vexmora
