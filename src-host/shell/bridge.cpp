// The command bridge: a script message handler with reply named "bridge",
// fed by one user script that the shell injects into its own page only.
// Every call carries the per-process key baked into that script; calls
// without it, with a wrong one, or from a page that is not the program's
// own origin are refused.
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "shell/internal.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace shell {

namespace {

constexpr const char* REFUSED = "bridge call refused";

std::string dump(const ordered_json& v) {
  // Paths may hold bytes that are not UTF-8; never let that throw here.
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// The call's arguments as JSON; anything that is not a plain object counts
// as no arguments (so required keys are reported missing).
json arguments_of(JSCValue* message) {
  JSCValue* v = jsc_value_object_get_property(message, "args");
  json args = json::object();
  if (v && jsc_value_is_object(v) && !jsc_value_is_function(v)) {
    char* text = jsc_value_to_json(v, 0);
    if (text) {
      json parsed = json::parse(text, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) args = std::move(parsed);
      g_free(text);
    }
  }
  if (v) g_object_unref(v);
  return args;
}

// The call's one answer, given on the main loop whatever thread answers.
// The reply and its script context are held until then and let go there
// (neither may be touched off the main thread).
struct HeldReply {
  ShellApp* app;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  CommandResult result;
};

void give_answer(HeldReply& held) {
  try {
    if (held.result)
      reply_json(held.reply, held.js, *held.result);
    else
      reply_error(held.reply, held.result.error());
  } catch (const std::exception& e) {
    reply_error(held.reply, fmt::format("命令执行失败：{}", e.what()));
  }
}

void let_go(HeldReply* held) {
  webkit_script_message_reply_unref(held->reply);
  g_object_unref(held->js);
  delete held;
}

Responder responder_for(ShellApp& app, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto* held = new HeldReply{&app, webkit_script_message_reply_ref(reply),
                             JSC_CONTEXT(g_object_ref(js)), {}};
  return Responder([held](CommandResult result) {
    held->result = std::move(result);
    if (held->app->on_main_thread()) {
      give_answer(*held);
      let_go(held);
      return;
    }
    // Queued to the default context (never run on this thread); the
    // destroy callback lets go of the reply even if the loop has ended.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer d) -> gboolean {
          give_answer(*static_cast<HeldReply*>(d));
          return G_SOURCE_REMOVE;
        },
        held, +[](gpointer d) { let_go(static_cast<HeldReply*>(d)); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  });
}

bool from_own_page(ShellApp& app) {
  const char* uri = webkit_web_view_get_uri(app.view());
  if (!uri) return false;
  std::string prefix = app.origin() + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void shell_command(ShellApp& app, const std::string& cmd, const json& args,
                   WebKitScriptMessageReply* reply, JSCContext* js) {
  const bool known = cmd == "shell:dialog_open" || cmd == "shell:dialog_save" ||
                     cmd == "shell:reveal" || cmd == "shell:window_focused";
  const bool offered = cmd == "shell:window_focused" ||
                       (app.builder().dialogs && cmd.rfind("shell:dialog_", 0) == 0) ||
                       (app.builder().opener && cmd == "shell:reveal");
  if (!known || !offered) {
    reply_error(reply, unknown_command_message(cmd));
    return;
  }
  if (!app.context().allows(cmd, "main")) {
    reply_error(reply, fmt::format("{} not allowed on window main", cmd));
    return;
  }
  if (cmd == "shell:window_focused") {
    Window* w = app.window("main");
    reply_json(reply, js, w && w->is_focused());
  } else if (cmd == "shell:dialog_open") {
    dialog_open(app, args, reply, js);
  } else if (cmd == "shell:dialog_save") {
    dialog_save(app, args, reply, js);
  } else {
    reveal(app, args, reply, js);
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  if (!from_own_page(app) || !jsc_value_is_object(message)) {
    reply_error(reply, REFUSED);
    return TRUE;
  }
  auto key = string_property(message, "key");
  if (!key || !same_key(*key, app.key())) {
    reply_error(reply, REFUSED);
    return TRUE;
  }
  auto cmd = string_property(message, "cmd");
  if (!cmd) {
    reply_error(reply, unknown_command_message(""));
    return TRUE;
  }
  json args = arguments_of(message);
  JSCContext* js = jsc_value_get_context(message);

  if (cmd->rfind("shell:", 0) == 0) {
    shell_command(app, *cmd, args, reply, js);
    return TRUE;
  }
  Responder respond = responder_for(app, reply, js);
  if (!app.builder().commands || !app.builder().commands(*cmd, std::move(args), app.managed(), respond))
    respond(std::unexpected(unknown_command_message(*cmd)));
  return TRUE;
}

}  // namespace

void reply_json(WebKitScriptMessageReply* reply, JSCContext* js, const ordered_json& v) {
  std::string text = dump(v);
  JSCValue* value = jsc_value_new_from_json(js, text.c_str());
  if (!value) {
    webkit_script_message_reply_return_error_message(reply, "answer could not be passed to the page");
    return;
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

std::expected<std::string, std::string> make_bridge_key() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("无法生成桥接密钥：{}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string bridge_script(const std::string& key, const std::string& origin) {
  // Minimal on purpose: the page's own shell modules wrap this object. The
  // key lives only in this closure; the handler and JSON.parse are taken
  // before any page script runs.
  static constexpr const char* BODY = R"JS((function (key, origin) {
  'use strict';
  if (window.top !== window || location.origin !== origin) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
  if (!h) return;
  var post = h.postMessage.bind(h);
  var parse = JSON.parse;
  var listeners = new Map();
  function text(e) { return e && typeof e.message === 'string' ? e.message : String(e); }
  function invoke(cmd, args) {
    var message = { key: key, cmd: String(cmd), args: args && typeof args === 'object' ? args : {} };
    try {
      return post(message).then(undefined, function (e) { throw text(e); });
    } catch (e) {
      return Promise.reject(text(e));
    }
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    return function () { set.delete(entry); };
  }
  function emit(k, name, payloadJson) {
    if (k !== key) return;
    var set = listeners.get(name);
    if (!set) return;
    var payload = parse(payloadJson);
    Array.from(set).forEach(function (entry) {
      try { entry(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, '__KESTRELANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, _emit: emit }),
    enumerable: false, configurable: false, writable: false
  });
}))JS";
  return fmt::format("{}({}, {});", BODY, json(key).dump(), json(origin).dump());
}

std::string event_script(const std::string& key, std::string_view event, const ordered_json& payload) {
  return fmt::format("window.__KESTRELANE__&&window.__KESTRELANE__._emit({},{},{});",
                     json(key).dump(), json(std::string(event)).dump(), json(dump(payload)).dump());
}

void install_bridge(ShellApp& app, WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(on_message),
                   &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge",
                                                                         nullptr);
  std::string script = bridge_script(app.key(), app.origin());
  std::string allow = app.origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
}

}  // namespace shell
