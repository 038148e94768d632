#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// What the save dialog answers when it ends without an answer.
inline constexpr const char* kDialogChannelClosed = "channel closed";

struct SaveFileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct SaveFileRequest {
  std::string default_name;
  std::vector<SaveFileFilter> filters;
  std::optional<std::filesystem::path> start_folder;  // none: the dialog's own choice
};
// Asks where to save: the chosen local path, none when the user cancelled, or the dialog's own
// failure text.
using SaveFileDialog =
    std::function<Result<std::optional<std::filesystem::path>>(const SaveFileRequest&)>;

// Asks for a place through the dialog (default_name suggested unchanged, one "Text" filter for
// "txt") and writes contents there. True when written, false when cancelled.
[[nodiscard]] Result<bool> save_recovery_file(const SaveFileDialog& dialog,
                                              std::string_view default_name,
                                              std::string_view contents);

// Writes contents to path, creating it or emptying and reusing it; readable by its owner only,
// as it holds a recovery key. Failure: "could not write <path>: <cause>".
[[nodiscard]] Status write_recovery_file(const std::filesystem::path& path,
                                         std::string_view contents);

}  // namespace vexmora
