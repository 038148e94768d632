#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmora/base/panic.hpp"
#include "vexmora/base/result.hpp"
#include "vexmora/desktop/app.hpp"

namespace vexmora::app {

// A command's answer: its result as JSON text, or its error text.
using Reply = Result<std::string>;

enum class Runs { main, task };

// The command table: names in the order of comparison, with where each runs.
struct CommandInfo {
  std::string_view name;
  Runs runs;
};
std::vector<CommandInfo> command_table();

// One row of the table bound to what its handlers run against (the application, or a test's
// stand-in): reads a request's arguments, runs the handler and writes its answer.
template <typename Context>
struct Command {
  std::string_view name;
  Runs runs;
  std::function<Reply(const Context& context, const desktop::Payload& payload)> run;
};

// Answers one request through `table`: main-thread commands before it returns, task commands
// from a task that `spawn(name, fn)` starts. False, with the request untouched, when the name is
// unknown.
template <typename Context, typename Spawn>
bool dispatch(const std::vector<Command<Context>>& table, const Context& context,
              desktop::Request& request, Spawn&& spawn) {
  const Command<Context>* command = nullptr;
  for (const auto& c : table)
    if (c.name.size() == request.command.size() && c.name == request.command) {
      command = &c;
      break;
    }
  if (!command) return false;
  auto answer = [](desktop::Responder& responder, const Reply& reply) {
    if (reply)
      responder.resolve(*reply);
    else
      responder.reject(reply.error());
  };
  if (command->runs == Runs::main) {
    answer(request.responder, command->run(context, request.payload));
    return true;
  }
  // The task owns the request; its arguments are read there too.
  auto owned = std::make_shared<desktop::Request>(std::move(request));
  spawn(std::string(command->name), [run = command->run, context, owned, answer] {
    try {
      answer(owned->responder, run(context, owned->payload));
    } catch (...) {
      // A panic ends the task; the page learns what ended it.
      owned->responder.reject(escaped_exception_text(std::current_exception()));
      throw;
    }
  });
  return true;
}

}  // namespace vexmora::app
