#pragma once

#include <memory>

#include "vexmora/app/state.hpp"
#include "vexmora/desktop/app.hpp"

// What start-up calls of the services that the setup hook starts.
namespace vexmora::app {

// Lets every line recorded in the event log start one upload of the usage events on a task.
void install_upload_starter(desktop::AppHandle app);
// Wraps the panic hook so that every panic is recorded in the event log first.
void install_crash_hook(desktop::AppHandle app);
// One upload of the usage events not yet sent; a task, unobserved.
void send_usage_batch(desktop::AppHandle app);
// The local debug interface, when "--debug-port" or VEXMORA_FLASHER_DEBUG_PORT gives a port.
void start_debug_api(desktop::AppHandle app);
// The daily backups loop; a task for the life of the process.
void run_background_backups(desktop::AppHandle app);
// Background mode: the tray icon and the hidden start.
void setup_background_mode(desktop::AppHandle app);
// The main window's page ended (its web process gone): a line in the event log, its running jobs
// kept for the next page, and the debug requests it held answered at once.
void handle_page_ended(desktop::AppHandle app, desktop::Window& window,
                       desktop::WindowEvent& event);
// What the window says when it gives its page up: whether a card is being written (from the
// jobs the page left), and the event log's folder behind "Show diagnostics".
desktop::PageNotice page_notice(std::shared_ptr<JobWatch> jobs);
// Close requests of the main window while background backups are on.
void handle_main_window_close(desktop::AppHandle app, desktop::Window& window,
                              desktop::WindowEvent& event);

}  // namespace vexmora::app
