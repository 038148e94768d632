/*
 * Takes the program from its arguments to a running app. run_app first looks for the flash
 * helper's switch and, if it is there, runs the helper alone; otherwise it prepares the builder,
 * makes the context on a thread with an 8 MiB stack, builds the app and enters its loop. setup_app
 * installs the event hooks before it starts the background tasks. The JobWatch made in
 * make_builder is shared by the app's state and the window's notice, so both see the same jobs.
 */
#include "vexmora/app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "vexmora/app/compiled_config.hpp"
#include "vexmora/app/services.hpp"
#include "vexmora/app/state.hpp"
#include "vexmora/base/os_error.hpp"
#include "vexmora/desktop/plugins.hpp"
#include "vexmora/flasher-ops/fleet/backup_cycle.hpp"
#include "vexmora/ui/page_assets.hpp"

namespace vexmora::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Ends the process at once with status 101, without destructors or exit handlers, so stdio is
// flushed by hand.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

struct ContextJob {
  std::shared_ptr<const desktop::AssetProvider> assets;
  std::optional<desktop::Context> context{};  // the thread's result
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  name_current_thread("gen-context");
  job->context = generate_context(std::move(job->assets));
  return nullptr;
}

}  // namespace

bool selects_flash_helper(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == "--flash-helper") return true;
  return false;
}

desktop::Context build_context_on_big_stack(std::shared_ptr<const desktop::AssetProvider> assets) {
  // The job sits in this stack frame and the thread writes into it, so the thread must be joined
  // before the frame is left.
  ContextJob job{.assets = std::move(assets)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno, so rc is what gets turned
  // into text.
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("creating the generated context failed");
  return std::move(*job.context);
}

desktop::Builder make_builder(std::vector<std::string> args) {
  desktop::Builder builder;
  // The window's notice reads the jobs a page left behind, before any window is open.
  auto jobs = std::make_shared<JobWatch>();
  builder.args(std::move(args))
      .plugin(desktop::plugins::opener())
      .plugin(desktop::plugins::dialog())
      .plugin(desktop::plugins::updater())
      .plugin(desktop::plugins::process())
      .plugin(desktop::plugins::autostart({.args = {"--background"}}))
      .manage<FlasherState>(FlasherState{.jobs = jobs})
      .manage<CloudState>()
      .manage<InFlight>()
      .manage<BackupProblems>()
      .manage<Tray>()
      .manage<Pending>()
      .setup(setup_app)
      .on_window_event(on_window_event_hook)
      .page_notice(page_notice(jobs))
      .invoke_handler(dispatch_command);
  return builder;
}

Status setup_app(desktop::AppHandle app) {
  install_upload_starter(app);
  install_crash_hook(app);
  {
    auto upload = app.spawn([app] { send_usage_batch(app); }, {.name = "telemetry"});
  }
  setup_background_mode(app);
  start_debug_api(app);
  {
    // run_background_backups loops without end, so it needs a task of its own; called directly, it
    // would keep setup from returning.
    auto loop = app.spawn([app] { run_background_backups(app); }, {.name = "backups"});
  }
  return {};
}

void on_window_event_hook(desktop::AppHandle app, desktop::Window& window,
                          desktop::WindowEvent& event) {
  // Each handler checks the event's kind, page ended or close requested, so at most one of them
  // acts on an event.
  handle_page_ended(app, window, event);
  handle_main_window_close(app, window, event);
}

void run_app(std::vector<std::string> args) {
  // The helper must not touch GTK, WebKit or D-Bus: decide before anything starts.
  if (selects_flash_helper(args)) {
    args.clear();
    // This ends the process, so nothing below runs for the helper.
    run_flash_helper();
  }
  auto builder = make_builder(std::move(args));
  static const desktop::BrotliAssetTable table(ui::page_asset_entries());
  // The table is static and was not made with new, so the deleter does nothing; the pointer only
  // lends it out.
  auto assets = std::shared_ptr<const desktop::AssetProvider>(&table, [](auto*) {});
  auto context = build_context_on_big_stack(std::move(assets));
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while running application: " + app.error());
  app->run();
}

}  // namespace vexmora::app
