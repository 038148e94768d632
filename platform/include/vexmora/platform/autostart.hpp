#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vexmora/base/result.hpp"

namespace vexmora {

// Starting with the user's session through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop.
class Autostart {
 public:
  // executable empty: the running executable, looked up when the entry is written.
  Autostart(std::string app_id, std::string name, std::filesystem::path executable,
            std::vector<std::string> arguments);

  // This application (kAppIdentifier, kProductName, the running executable) with the arguments.
  static Autostart for_this_application(std::vector<std::string> arguments);

  [[nodiscard]] Result<std::filesystem::path> entry_path() const;
  // The entry's text for the executable.
  [[nodiscard]] Result<std::string> entry_text(const std::filesystem::path& executable) const;

  // Whether the entry exists.
  [[nodiscard]] Result<bool> is_enabled() const;
  // Writes the entry, replacing an older one in one rename.
  [[nodiscard]] Status enable() const;
  // Removes the entry; none is no failure.
  [[nodiscard]] Status disable() const;

 private:
  std::string app_id_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
};

// One argument of an Exec key as the Desktop Entry rules want it: quoted when it holds a
// reserved character, "%" doubled; before the escapes of the key's string value.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace vexmora
