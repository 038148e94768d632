/*
 * Routes a named command from the page to its handler and turns the outcome into a resolve or a
 * reject. A constant table pairs a name with the place it runs and a small function that reads the
 * arguments through ArgReader, then calls a CommandHandlers method. dispatch looks the name up and
 * either runs that function at once or moves the request into a spawned task. The functions chain
 * their reads with ||, so the first bad argument ends the reading and its text becomes the reply.
 * A command that reads no arguments runs whatever the payload holds.
 */
#include "vexmora/app/command_table.hpp"

#include <fmt/format.h>

#include <array>

#include "vexmora/app/startup.hpp"
#include "vexmora/records/board.hpp"
#include "vexmora/records/json_reader.hpp"

namespace vexmora::app {

namespace {

// Reads a request's arguments by key, each with the reader of its kind. The first failure is
// kept as the request's error text; readers after it are not meant to run.
class ArgReader {
 public:
  // The command view is kept, not copied, so the text behind it must outlive the reader; dispatch
  // passes the name from the static table for this reason.
  ArgReader(std::string_view command, const desktop::Payload& payload)
      : command_(command), bytes_(payload.is_bytes) {
    // A bytes payload is left unparsed and is reported by the first key that is read, so a command
    // without arguments still runs.
    if (bytes_) return;
    // The bridge sends JSON text; anything unreadable counts as no object.
    if (auto parsed = json::parse(payload.data); parsed) value_ = std::move(*parsed);
  }

  // Fills out from the member named key, or records why it could not and returns false. After
  // false the content of out is not to be relied on; callers return error() without using it.
  template <typename T>
  bool required(std::string_view key, T& out) {
    // The bytes check has to come first: value_ is unset in that case, and find would make it look
    // like a missing key.
    if (bytes_) return bytes_failure(key);
    // A member that is present with the value null counts as found, so it goes to the codec of T
    // and not to the missing key error.
    const json::Value* member = find(key);
    if (!member)
      return failure(key, fmt::format("command {} missing required key {}", command_, key));
    json::ReadError err;
    if (!json::Codec<T>::read(*member, out, err)) return failure(key, err.display());
    return true;
  }

  // Absent when missing or null, and when the payload is not an object.
  template <typename T>
  bool optional(std::string_view key, std::optional<T>& out) {
    // Unlike unreadable JSON, a bytes payload fails even an optional key. For list_releases the
    // text [] leaves channel and board absent and the handler runs, while a bytes payload is
    // rejected at channel.
    if (bytes_) return bytes_failure(key);
    // Clears a value left from before, since the path for a missing key returns true without
    // writing to out.
    out.reset();
    const json::Value* member = find(key);
    if (!member) return true;
    json::ReadError err;
    // A present value that the codec cannot read is a failure, not an absence.
    if (!json::Codec<std::optional<T>>::read(*member, out, err)) return failure(key, err.display());
    return true;
  }

  // Takes the raw JSON value first and then insists on an object, so an array or a string under
  // the key is refused before a handler sees it. On that refusal out already holds the wrong
  // value.
  bool object(std::string_view key, json::Value& out) {
    if (!required(key, out)) return false;
    if (!out.is_object())
      return failure(key, json::msg::invalid_type(json::describe_found(out), "a map"));
    return true;
  }

  // For use after a reader has returned false; until then error_ is empty and the reply would be a
  // failure without a reason.
  Reply error() const { return fail(error_); }

 private:
  // Null when the payload is not an object, so unreadable text, an array and an absent key look
  // the same to the readers. Otherwise the pointer aims into value_ and lasts no longer than the
  // reader.
  const json::Value* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }
  bool bytes_failure(std::string_view key) {
    return failure(key, fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    command_, key));
  }
  // Returns false so that a reader can record and leave in one statement. For probe_device without
  // a url the text becomes: invalid args `url` for command `probe_device`: command probe_device
  // missing required key url. A second failure would overwrite the first, which is why reading
  // must stop at once.
  bool failure(std::string_view key, std::string inner) {
    error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, inner);
    return false;
  }

  std::string_view command_;
  bool bytes_;
  json::Value value_;
  std::string error_;
};

using Run = Reply (*)(CommandHandlers& h, ArgReader& a);

// A row keeps no state: run is a plain function pointer, so a lambda in the table must capture
// nothing and gets the handlers and the reader as parameters.
struct Command {
  std::string_view name;
  // Chooses the path in dispatch: main runs before dispatch returns, any other value goes to a
  // spawned task.
  Runs runs;
  Run run;
};

// The 44 commands, grouped by name length as they are compared.
const std::array<Command, 44> kCommands = {{
    {"track", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string event;
       json::Value props;
       // The || stops at the first read that returns false, so with both keys missing the error
       // names event. The rows below use the same pattern, which makes the order of the reads the
       // order in which problems are reported.
       if (!a.required("event", event) || !a.required("props", props)) return a.error();
       return h.track(std::move(event), std::move(props));
     }},
    {"test_wifi", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string ssid, password;
       if (!a.required("ssid", ssid) || !a.required("password", password)) return a.error();
       return h.test_wifi(std::move(ssid), std::move(password));
     }},
    {"join_wifi", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string ssid, password;
       if (!a.required("ssid", ssid) || !a.required("password", password)) return a.error();
       return h.join_wifi(std::move(ssid), std::move(password));
     }},
    // A fresh copy of the board table, answered here.
    {"list_boards", Runs::main,
     [](CommandHandlers&, ArgReader&) -> Reply { return records::write_boards(); }},
    {"flash_image", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       // Filled member by member and handed on only after the last read has succeeded; a
       // half-filled request is dropped here.
       FlashJobRequest r;
       // jobId, imagePath, targetDisk, fightMode and initFormat must be sent. The others may be
       // left out or null, but one that is present and unreadable still ends the command. With
       // targetDisk and initFormat both missing, the error names targetDisk.
       if (!a.required("jobId", r.job_id) || !a.required("imagePath", r.image_path) ||
           !a.required("targetDisk", r.target_disk) || !a.optional("wifi", r.wifi) ||
           !a.optional("hostname", r.hostname) || !a.optional("tailscale", r.tailscale) ||
           !a.optional("access", r.access) || !a.optional("encryption", r.encryption) ||
           !a.required("fightMode", r.fight_mode) || !a.optional("restore", r.restore) ||
           !a.optional("cloudEnroll", r.cloud_enroll) || !a.required("initFormat", r.init_format))
         return a.error();
       return h.flash_image(std::move(r));
     }},
    {"debug_reply", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::uint64_t id = 0;
       json::Value result;
       if (!a.required("id", id) || !a.required("result", result)) return a.error();
       return h.debug_reply(id, std::move(result));
     }},
    {"list_backups", Runs::main, [](CommandHandlers& h, ArgReader&) { return h.list_backups(); }},
    {"cancel_flash", Runs::task, [](CommandHandlers& h, ArgReader&) { return h.cancel_flash(); }},
    {"probe_device", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url;
       if (!a.required("url", url)) return a.error();
       return h.probe_device(std::move(url));
     }},
    {"list_releases", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::optional<std::string> channel, board;
       // Neither key is needed, so what can still fail is a value that cannot be read or a bytes
       // payload.
       if (!a.optional("channel", channel) || !a.optional("board", board)) return a.error();
       return h.list_releases(std::move(channel), std::move(board));
     }},
    {"prepare_image", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string path;
       if (!a.required("imagePath", path)) return a.error();
       return h.prepare_image(std::move(path));
     }},
    {"backup_device", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url;
       if (!a.required("url", url)) return a.error();
       return h.backup_device(std::move(url));
     }},
    {"delete_backup", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string id;
       if (!a.required("id", id)) return a.error();
       return h.delete_backup(std::move(id));
     }},
    {"cloud_account", Runs::main, [](CommandHandlers& h, ArgReader&) { return h.cloud_account(); }},
    {"mint_auth_key", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string server, key, user;
       if (!a.required("controlServer", server) || !a.required("apiKey", key) ||
           !a.required("user", user))
         return a.error();
       // Three strings in a row: the compiler would not notice a swap, so the order here has to
       // match the handler's parameters.
       return h.mint_auth_key(std::move(server), std::move(key), std::move(user));
     }},
    {"probe_devices", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::vector<std::string> urls;
       // The whole list is one argument; if the codec refuses it, no url is probed.
       if (!a.required("urls", urls)) return a.error();
       return h.probe_devices(std::move(urls));
     }},
    {"read_settings", Runs::main, [](CommandHandlers& h, ArgReader&) { return h.read_settings(); }},
    {"download_image", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string job, download, checksum;
       if (!a.required("jobId", job) || !a.required("downloadUrl", download) ||
           !a.required("checksumUrl", checksum))
         return a.error();
       return h.download_image(std::move(job), std::move(download), std::move(checksum));
     }},
    {"fetch_tang_adv", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url;
       if (!a.required("url", url)) return a.error();
       return h.fetch_tang_adv(std::move(url));
     }},
    {"cloud_sign_out", Runs::main,
     [](CommandHandlers& h, ArgReader&) { return h.cloud_sign_out(); }},
    {"cloud_mark_lost", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string id;
       if (!a.required("id", id)) return a.error();
       return h.cloud_mark_lost(std::move(id));
     }},
    {"detect_ssh_keys", Runs::main,
     [](CommandHandlers& h, ArgReader&) { return h.detect_ssh_keys(); }},
    {"read_public_key", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string path;
       if (!a.required("path", path)) return a.error();
       return h.read_public_key(std::move(path));
     }},
    {"headscale_users", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string server, key;
       if (!a.required("controlServer", server) || !a.required("apiKey", key)) return a.error();
       return h.headscale_users(std::move(server), std::move(key));
     }},
    {"tailscale_login", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url;
       if (!a.required("url", url)) return a.error();
       return h.tailscale_login(std::move(url));
     }},
    {"local_tailscale", Runs::task,
     [](CommandHandlers& h, ArgReader&) { return h.local_tailscale(); }},
    {"update_settings", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       json::Value patch;
       // Read with object and not required, so a patch that is an array, a string or null is
       // turned away here and update_settings is given nothing but objects.
       if (!a.object("patch", patch)) return a.error();
       return h.update_settings(std::move(patch));
     }},
    {"prepare_vexmorad", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string image;
       if (!a.required("image", image)) return a.error();
       return h.prepare_vexmorad(std::move(image));
     }},
    {"cloud_list_cards", Runs::task,
     [](CommandHandlers& h, ArgReader&) { return h.cloud_list_cards(); }},
    // Nothing to allow on this platform: the page calls it and ignores the answer.
    {"allow_wifi_names", Runs::main, [](CommandHandlers&, ArgReader&) -> Reply { return "null"; }},
    {"reveal_event_log", Runs::main,
     [](CommandHandlers& h, ArgReader&) { return h.reveal_event_log(); }},
    {"tailscale_status", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url;
       if (!a.required("url", url)) return a.error();
       return h.tailscale_status(std::move(url));
     }},
    {"list_block_devices", Runs::task,
     [](CommandHandlers& h, ArgReader&) { return h.list_block_devices(); }},
    {"save_recovery_file", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string name, contents;
       if (!a.required("defaultName", name) || !a.required("contents", contents))
         return a.error();
       return h.save_recovery_file(std::move(name), std::move(contents));
     }},
    {"cloud_sign_in_poll", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string token;
       if (!a.required("token", token)) return a.error();
       return h.cloud_sign_in_poll(std::move(token));
     }},
    {"list_wifi_networks", Runs::task,
     [](CommandHandlers& h, ArgReader&) { return h.list_wifi_networks(); }},
    {"open_device_window", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url, title;
       if (!a.required("url", url) || !a.required("title", title)) return a.error();
       return h.open_device_window(std::move(url), std::move(title));
     }},
    {"list_running_boards", Runs::task,
     [](CommandHandlers& h, ArgReader&) { return h.list_running_boards(); }},
    {"cloud_sign_in_start", Runs::task,
     [](CommandHandlers& h, ArgReader&) { return h.cloud_sign_in_start(); }},
    {"cloud_create_keyset", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string label;
       if (!a.required("label", label)) return a.error();
       return h.cloud_create_keyset(std::move(label));
     }},
    {"identify_public_key", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string key;
       if (!a.required("key", key)) return a.error();
       return h.identify_public_key(std::move(key));
     }},
    {"set_background_backups", Runs::main,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       bool on = false;
       // The false above is just a starting value: a request without the key is an error, not a
       // way to say off.
       if (!a.required("on", on)) return a.error();
       return h.set_background_backups(on);
     }},
    {"cloud_provision_device", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string name;
       // The key text is what the page has to send; renaming the local variable changes nothing
       // for it, renaming the key does.
       if (!a.required("deviceName", name)) return a.error();
       return h.cloud_provision_device(std::move(name));
     }},
    {"set_device_control_server", Runs::task,
     [](CommandHandlers& h, ArgReader& a) -> Reply {
       std::string url, server;
       if (!a.required("url", url) || !a.required("controlServer", server)) return a.error();
       // Two strings again: url goes first and controlServer second, and a swap would still
       // compile.
       return h.set_device_control_server(std::move(url), std::move(server));
     }},
}};

// Scans from the start and returns the first row with this name, or null. For join_wifi, track is
// passed over by its length of 5 and test_wifi, also 9 long, by its text. The pointer aims into
// the static table and stays valid, which lets dispatch hand it to a task.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

// Settles the request with a single call: the reply's value resolves it, its error text rejects
// it.
void answer(desktop::Responder& responder, const Reply& reply) {
  if (reply)
    responder.resolve(*reply);
  else
    responder.reject(reply.error());
}

}  // namespace

// Lists name and place for the rows in table order and leaves the functions out. The names are
// string literals, so a view of one stays valid for the whole run.
std::vector<CommandInfo> command_table() {
  std::vector<CommandInfo> out;
  for (const auto& c : kCommands) out.push_back({c.name, c.runs});
  return out;
}

// Returns false with the request untouched when the name is unknown, so the caller can still
// answer it. True means that the command was taken, not that it succeeded: a bad argument or a
// failed handler is reported through the responder, and a task may still be running.
bool dispatch(const std::shared_ptr<CommandHandlers>& handlers, desktop::Request& request) {
  const Command* command = find_command(request.command);
  if (!command) return false;
  if (command->runs == Runs::main) {
    // Reads, runs and answers on the calling thread, so the request can be used in place and a
    // slow handler holds up the caller.
    ArgReader args(command->name, request.payload);
    answer(request.responder, command->run(*handlers, args));
    return true;
  }
  // The task owns the request; its arguments are read there too.
  auto owned = std::make_shared<desktop::Request>(std::move(request));
  // The lambda can outlive this call, so it shares ownership of the handlers and the request,
  // while command can be a bare pointer because the table is static. The caller's request has been
  // moved from by now, which is why the task name comes from the table row.
  handlers->spawn(std::string(command->name), [handlers, command, owned] {
    try {
      ArgReader args(command->name, owned->payload);
      answer(owned->responder, command->run(*handlers, args));
    } catch (...) {
      // A panic ends the task; the page learns what ended it.
      owned->responder.reject(escaped_exception_text(std::current_exception()));
      // Thrown on after the reject, so whatever runs the task sees the exception too; swallowing
      // it would make the task look as if it had ended normally.
      throw;
    }
  });
  return true;
}

// Checks the name before calling app_commands, so an unknown one returns without asking for the
// handlers and leaves the request as it was. dispatch then repeats the lookup to get the row.
bool dispatch_command(desktop::AppHandle app, desktop::Request& request) {
  if (!find_command(request.command)) return false;
  return dispatch(app_commands(std::move(app)), request);
}

}  // namespace vexmora::app
