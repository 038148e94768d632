#include "commands/table.hpp"

#include "vexmora/app/command_table.hpp"
#include "vexmora/app/startup.hpp"

namespace vexmora::app {

namespace {

using desktop::AppHandle;

// The application's rows: the handler gets the handle with its arguments, and its result is
// written as the page's answer.
struct AppBind {
  using Row = Command<AppHandle>;

  template <json::Described Args, typename R>
  Row row(std::string_view name, Runs runs, R (*handler)(AppHandle, Args)) const {
    return {name, runs, [name, handler](const AppHandle& app, const desktop::Payload& payload) {
              auto args = read_args<Args>(name, payload);
              if (!args) return Reply(fail(args.error()));
              return reply_of([&] { return handler(app, std::move(*args)); });
            }};
  }
  template <typename R>
  Row row(std::string_view name, Runs runs, R (*handler)(AppHandle)) const {
    return {name, runs, [handler](const AppHandle& app, const desktop::Payload&) {
              return reply_of([&] { return handler(app); });
            }};
  }
  Row answer(std::string_view name, Runs runs, Reply (*answer)()) const {
    return answered_row<AppHandle>(name, runs, answer);
  }
};

const std::vector<Command<AppHandle>>& app_table() {
  static const auto table = commands::make_table(AppBind{});
  return table;
}

}  // namespace

std::vector<CommandInfo> command_table() {
  std::vector<CommandInfo> out;
  for (const auto& c : app_table()) out.push_back({c.name, c.runs});
  return out;
}

bool dispatch_command(AppHandle app, desktop::Request& request) {
  return dispatch(app_table(), app, request, [&app](std::string name, std::function<void()> fn) {
    auto unobserved = app.spawn(std::move(fn), {.name = std::move(name)});
  });
}

}  // namespace vexmora::app
