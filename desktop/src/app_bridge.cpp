// The script-message bridge: the page's calls, the framework's own commands, and events sent to
// the page.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app_core.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::desktop::detail {

namespace {

// The script that settles one call of the page with its encoded answer; a call id the page does
// not know (one from before a reload) settles nothing.
std::string answer_script(std::string_view call, std::string_view encoded) {
  return fmt::format("window.__VEXMORA_IPC__&&window.__VEXMORA_IPC__.settle({},{});",
                     json_quote(call), json_quote(encoded));
}

}  // namespace

// Answers go back as a script, the way events do, not as the message's reply: WebKit reads a
// reply's value in the JavaScript context it holds at that moment and lets that context go after
// a second idle, so a value made for an answer that comes later (a download, minutes) belongs to
// another context, and its allocator panicked at a free. The reply itself is left to WebKit,
// which settles it with its own undefined value.
void AppCore::on_message(const std::shared_ptr<WindowCore>& window, JSCValue* value,
                         WebKitScriptMessageReply* reply) {
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);

  auto message = decode_bridge_message(text);
  if (!message) {
    // No call id to answer by: the page's message itself fails.
    webkit_script_message_reply_return_error_message(reply, "invalid bridge message");
    return;
  }
  if (message->kind == BridgeMessage::Kind::Ready) {
    for (auto& script : window->events.mark_ready())
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    return;
  }
  Responder responder([app = weak_from_this(), target = std::weak_ptr<WindowCore>(window),
                       call = message->call](std::string encoded) {
    auto deliver = [target, script = answer_script(call, encoded)] {
      auto w = target.lock();
      if (w && w->view)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    };
    if (auto core = app.lock()) core->post(std::move(deliver));
  });

  const char* uri = webkit_web_view_get_uri(window->view);
  std::string page = uri ? uri : "";
  CallOrigin origin{.window_label = window->label,
                    .webview_label = window->label,
                    .local_page = is_local_uri(page),
                    .page_url = page};
  Request request{.command = std::move(message->command),
                  .payload = std::move(message->payload),
                  .window_label = window->label,
                  .webview_label = window->label,
                  .responder = std::move(responder)};
  if (auto allowed = decide_call(context.permissions, request.command, origin); !allowed) {
    request.responder.reject(allowed.error());
    return;
  }
  // Which events the page listens for, so that others can tell whether it can be reached.
  std::optional<std::string> listened;
  if (request.command == "plugin:event|listen" || request.command == "plugin:event|unlisten") {
    auto args = json::parse(request.payload.is_bytes ? std::string_view() : request.payload.data);
    if (args && args->is_object()) {
      auto event = args->find("event");
      if (event != args->end() && event->is_string()) listened = event->get<std::string>();
    }
  }
  bool listen = request.command == "plugin:event|listen";
  if (listened && !listen) {
    std::lock_guard lock(window->listeners_mu);
    int& count = window->listeners[*listened];
    count = std::max(0, count - 1);
  }
  if (is_framework_command(request.command)) {
    framework_command(request);
    if (listened && listen) {
      // Counted only after the answer has been handed to the page: an event sent from here on
      // reaches it after its listener is in place.
      post([self = weak_from_this(), label = window->label, event = *listened] {
        auto core = self.lock();
        if (!core) return;
        std::lock_guard windows_lock(core->windows_mu);
        auto found = core->windows.find(label);
        if (found == core->windows.end()) return;
        std::lock_guard lock(found->second->listeners_mu);
        ++found->second->listeners[event];
      });
    }
    return;
  }
  bool known = invoke && invoke(handle(), request);
  if (!known && !request.responder.answered())
    request.responder.reject(fmt::format("Command {} not found", request.command));
}

void AppCore::framework_command(Request& request) {
  std::string_view name = request.command;
  name.remove_prefix(std::string_view("plugin:").size());
  auto bar = name.find('|');
  std::string_view part = name.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? "" : name.substr(bar + 1);
  json::Value args;
  if (!request.payload.is_bytes) {
    if (auto parsed = json::parse(request.payload.data)) args = std::move(*parsed);
  }
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };

  if (part == "app") {
    std::optional<std::string> answer;
    if (command == "version") answer = context.package.version.to_string();
    if (command == "name") answer = context.package.name;
    if (command == "identifier") answer = context.config.identifier;
    if (command == "framework_version") answer = "1.0.0";
    if (answer) return request.responder.resolve(json_quote(*answer));
  } else if (part == "event") {
    if (command == "listen" || command == "unlisten") return request.responder.resolve("null");
    if (command == "emit" || command == "emit_to") {
      auto event = text_arg("event");
      if (!event) return request.responder.reject("missing event name");
      std::string payload = text_arg("payload").value_or("null");
      if (auto check = json::parse(payload); !check)
        return request.responder.reject("event payload is not JSON: " + check.error().display());
      emit_now(*event, payload);
      return request.responder.resolve("null");
    }
  } else {
    for (auto& plugin : plugins) {
      if (plugin.name == part && plugin.command && plugin.command(handle(), command, request))
        return;
    }
  }
  if (!request.responder.answered())
    request.responder.reject(fmt::format("Command {} not found", request.command));
}

void AppCore::emit_now(const std::string& event, const std::string& payload) {
  std::vector<std::shared_ptr<WindowCore>> targets;
  {
    std::lock_guard lock(windows_mu);
    for (auto& [label, w] : windows)
      if (w->bridge && w->view) targets.push_back(w);
  }
  std::string script = event_dispatch_script(event, payload);
  for (auto& w : targets) {
    if (auto now = w->events.push(script))
      webkit_web_view_evaluate_javascript(w->view, now->c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }
}

}  // namespace vexmora::desktop::detail
