/*
 * Holds the scripts that give a page its side of the bridge. The core script posts each call as
 * kind, id, command and body separated by newlines, and keeps the promise in a map until settle is
 * run with that id; dispatch hands events to the listeners registered under their name. The core
 * ends by posting "r", once both globals are in place, so the backend can take that message as a
 * sign that dispatch exists. The other scripts add thin wrappers to the global API, each naming a
 * "plugin:" command and passing its arguments to invoke.
 */
#include "vexmora/desktop/plugins.hpp"

namespace vexmora::desktop::plugins {

namespace {

// The bridge: window.__VEXMORA_IPC__ carries calls and events for any copy of the page API;
// window.__VEXMORA__ is the global page API. Arguments and answers cross as JSON text.
constexpr const char* kCore = R"JS((function () {
  "use strict";
  if (window.__VEXMORA_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.vexmora;
  if (!port) return;
  var listeners = new Map();
  var nextId = 1;
  // Calls wait here for their answer, which the backend sends as a script naming the call. The
  // ids carry a mark of this page's own: an answer meant for the page before a reload finds no
  // call here.
  var calls = new Map();
  var nextCall = 1;
  var mark = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(8)), function (b) {
    return (b + 256).toString(16).slice(1);
  }).join("");

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  }

  function invoke(cmd, args) {
    var kind, body;
    if (args instanceof ArrayBuffer) {
      kind = "b";
      body = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      kind = "b";
      body = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      var text = args === undefined ? "{}" : JSON.stringify(args);
      kind = "j";
      body = text === undefined ? "null" : text;
    }
    var id = mark + "." + nextCall++;
    return new Promise(function (resolve, reject) {
      calls.set(id, { resolve: resolve, reject: reject });
      // The message's own reply only tells of a message the backend could not read.
      port.postMessage(kind + "\n" + id + "\n" + cmd + "\n" + body).catch(function (error) {
        if (calls.delete(id)) reject(error && error.message ? error.message : String(error));
      });
    });
  }

  function settle(id, reply) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    var value = JSON.parse(reply.slice(1));
    if (reply.charAt(0) === "1") call.resolve(value);
    else call.reject(value);
  }

  function dispatch(event, payloadText) {
    var set = listeners.get(event);
    if (!set) return;
    var payload = JSON.parse(payloadText);
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  function unlisten(event, id) {
    var set = listeners.get(event);
    if (set) set.delete(id);
  }

  // The handler is in place before the backend hears of it: the backend sends the event as
  // soon as it counts the listener, and that may be handled before the answer's callbacks run.
  function listen(event, handler) {
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke("plugin:event|listen", { event: event }).then(
      function () {
        return function () {
          unlisten(event, id);
          invoke("plugin:event|unlisten", { event: event, id: id }).catch(function () {});
        };
      },
      function (error) {
        unlisten(event, id);
        throw error;
      }
    );
  }

  function once(event, handler) {
    var fired = false;
    var stop = null;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(e);
    }).then(function (u) {
      stop = u;
      if (fired) u();
      return u;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", {
      event: event,
      payload: JSON.stringify(payload === undefined ? null : payload),
    });
  }

  Object.defineProperty(window, "__VEXMORA_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch, settle: settle }),
    writable: false,
    configurable: false,
  });
  window.__VEXMORA__ = {
    core: { invoke: invoke },
    event: { listen: listen, once: once, emit: emit },
    app: {
      getVersion: function () { return invoke("plugin:app|version"); },
      getName: function () { return invoke("plugin:app|name"); },
      getIdentifier: function () { return invoke("plugin:app|identifier"); },
    },
  };
  port.postMessage("r");
})();
)JS";

// Like the other add-on scripts, this one looks up the global API and returns quietly when the
// core did not set it up, as on a page without the native message handler. The calls pass no
// arguments, which invoke sends as "{}". The promise of isEnabled gives a boolean, the other two
// give null.
constexpr const char* kAutostart = R"JS((function () {
  var api = window.__VEXMORA__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.autostart = {
    enable: function () { return invoke("plugin:autostart|enable"); },
    disable: function () { return invoke("plugin:autostart|disable"); },
    isEnabled: function () { return invoke("plugin:autostart|is_enabled"); },
  };
})();
)JS";

// Three functions share the one "message" command, and "kind" tells the backend which buttons to
// show. Without a kind the promise gives null; with "ask" or "confirm" it gives true or false. The
// message goes through String() because the backend takes only a JSON string as text: the number 5
// arrives as "5". For open and save the answer is the chosen path, or null when the user cancels.
constexpr const char* kDialog = R"JS((function () {
  var api = window.__VEXMORA__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.dialog = {
    open: function (options) { return invoke("plugin:dialog|open", { options: options || {} }); },
    save: function (options) { return invoke("plugin:dialog|save", { options: options || {} }); },
    message: function (message, options) {
      return invoke("plugin:dialog|message", { message: String(message), options: options || {} });
    },
    ask: function (message, options) {
      return invoke("plugin:dialog|message", { message: String(message), options: options || {}, kind: "ask" });
    },
    confirm: function (message, options) {
      return invoke("plugin:dialog|message", { message: String(message), options: options || {}, kind: "confirm" });
    },
  };
})();
)JS";

// When openWith is left out, JSON.stringify drops the undefined "with" member, so the backend sees
// no program at all. Both promises give null on success and are rejected with the backend's error
// text.
constexpr const char* kOpener = R"JS((function () {
  var api = window.__VEXMORA__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.opener = {
    openUrl: function (url, openWith) { return invoke("plugin:opener|open_url", { url: url, with: openWith }); },
    revealItemInDir: function (path) { return invoke("plugin:opener|reveal_item_in_dir", { path: path }); },
  };
})();
)JS";

// A missing or null code becomes 0. The page's name relaunch stands for the backend command
// "restart", so the two must be changed together. The backend resolves either call before it
// begins to leave.
constexpr const char* kProcess = R"JS((function () {
  var api = window.__VEXMORA__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.process = {
    exit: function (code) { return invoke("plugin:process|exit", { code: code || 0 }); },
    relaunch: function () { return invoke("plugin:process|restart"); },
  };
})();
)JS";

constexpr const char* kUpdater = R"JS((function () {
  var api = window.__VEXMORA__;
  if (!api) return;
  var invoke = api.core.invoke;
  api.updater = {
    check: function (options) { return invoke("plugin:updater|check", options || {}); },
    download: function (rid, onEvent) {
      return invoke("plugin:updater|download", { rid: rid, onEvent: onEvent ? "progress" : null });
    },
    install: function (rid) { return invoke("plugin:updater|install", { rid: rid }); },
    downloadAndInstall: function (rid, onEvent) {
      var listening = onEvent
        ? api.event.listen("updater://download/" + rid, function (e) { onEvent(e.payload); })
        : Promise.resolve(null);
      return listening.then(function (unlisten) {
        return invoke("plugin:updater|download_and_install", { rid: rid }).finally(function () {
          if (unlisten) unlisten();
        });
      });
    },
  };
})();
)JS";

}  // namespace

std::vector<std::string> global_page_scripts() {
  // The core must come first: the other scripts read the global API as they run and do nothing if
  // it is not there yet. Their order among themselves does not matter, since each adds a member of
  // its own.
  return {kCore, kAutostart, kDialog, kOpener, kProcess, kUpdater};
}

}  // namespace vexmora::desktop::plugins
