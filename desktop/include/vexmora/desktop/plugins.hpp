#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vexmora/desktop/app.hpp"

namespace vexmora::desktop::plugins {

// The page API scripts, in their injection order: core, start-with-computer, dialogs, URL
// opener, process, updater.
std::vector<std::string> global_page_scripts();

// URL opener: "open_url" (within the opener scope) and "reveal_item_in_dir".
Plugin opener();
// Opens an address with the system's default handler (the backend's own opens are not scoped).
[[nodiscard]] Status open_url(std::string_view url);
// Shows a file in the file manager (its folder when no file manager answers).
[[nodiscard]] Status reveal_path(const std::filesystem::path& path);

// File dialogs: "open" and "save" for the page; save_file for the backend.
Plugin dialog();
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct SaveDialog {
  std::string title{};
  std::string default_name{};
  std::vector<FileFilter> filters{};
  std::optional<std::filesystem::path> folder{};  // where it starts; none: the toolkit's choice
};
// Shows the save dialog on the main thread and waits for it; nothing when cancelled. Call it
// from a task, never from the main thread.
[[nodiscard]] Result<std::optional<std::filesystem::path>> save_file(AppHandle app,
                                                                     SaveDialog dialog);

// Process control: "exit" and "restart".
Plugin process();
// Replaces the process with a new copy of the executable and the same arguments.
[[noreturn]] void restart(AppHandle app);

// The updater's page commands: "check" answers the offered update with an id, or null;
// "download_and_install" downloads, verifies and installs it, sending the download's "Started"
// and "Progress" events as the event updater_event_name(id); restarting is the page's step.
// Its endpoint and key come from the configuration.
struct UpdaterOptions {
  std::filesystem::path executable;  // the file an update replaces; empty: the running one
};
Plugin updater(UpdaterOptions options = {});
std::string updater_event_name(std::uint64_t rid);

// Start with the computer, through an XDG autostart entry that runs this executable with args.
struct AutostartOptions {
  std::vector<std::string> args;
};
Plugin autostart(AutostartOptions options);
class AutostartManager {
 public:
  AutostartManager(std::string identifier, std::string name, std::vector<std::string> args)
      : identifier_(std::move(identifier)), name_(std::move(name)), args_(std::move(args)) {}
  [[nodiscard]] Result<bool> is_enabled() const;
  [[nodiscard]] Status enable() const;
  [[nodiscard]] Status disable() const;
  [[nodiscard]] Result<std::filesystem::path> entry_path() const;

 private:
  std::string identifier_, name_;
  std::vector<std::string> args_;
};
// The manager of the autostart plugin added to the application.
[[nodiscard]] Result<AutostartManager> autostart_manager(AppHandle app);

}  // namespace vexmora::desktop::plugins
