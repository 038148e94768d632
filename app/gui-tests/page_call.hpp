#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vexmora/app/startup.hpp"
#include "vexmora/desktop/app.hpp"
#include "vexmora/desktop/assets.hpp"
#include "vexmora/desktop/channel.hpp"

// What the window tests of the application share: an application without page files, and page
// calls sent through the application's own dispatcher.
namespace vexmora::test::page {

class NoAssets final : public desktop::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
};

// Sends one page call through the dispatcher on the main thread and waits for its answer,
// wherever it comes from; "no answer" only after as long as any other event is waited for.
inline std::string call(desktop::AppHandle app, std::string command, std::string payload) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  app.run_on_main([app, answer, command, payload] {
    desktop::Request request{
        .command = command,
        .payload = {.data = payload},
        .window_label = "main",
        .webview_label = "main",
        .responder = desktop::Responder([answer](std::string reply) { answer->set_value(reply); }),
    };
    if (!app::dispatch_command(app, request) && !request.responder.answered())
      request.responder.reject("Command " + command + " not found");
  });
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return "no answer";
  return future.get();
}

}  // namespace vexmora::test::page
