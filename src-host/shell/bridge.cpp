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

#include "core/wipe.h"
#include "shell/internal.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace shell {

bool same_key(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool from_own_page(ShellApp& app) {
  const char* uri = webkit_web_view_get_uri(app.view());
  if (!uri) return false;
  std::string prefix = app.origin() + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

namespace {

std::string dump(const ordered_json& v) {
  // Paths may hold bytes that are not UTF-8; never let that throw here.
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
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

// A whole non-negative number property (the call's place in the page's
// order), if there is one.
std::optional<std::uint64_t> count_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::uint64_t> out;
  if (v && jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    if (d >= 0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      out = static_cast<std::uint64_t>(d);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

// Asked of the engine itself: for the usual 8-bit strings (base64, ASCII
// paths) that is a flag test, not a scan. The checking function is made in
// the context the messages come in now and kept here, not in the context's
// own data: there it would hold the context, the context it, and neither
// would ever go. When the messages come in another context (WebKit makes a
// new one after a quiet spell), the function is made anew and the old
// context, whose engine WebKit has let go, goes with it.
bool well_formed_text(JSCValue* string) {
  static JSCValue* check = nullptr;
  JSCContext* js = jsc_value_get_context(string);
  if (check && jsc_value_get_context(check) != js) {
    g_object_unref(check);
    check = nullptr;
  }
  if (!check) {
    check = jsc_context_evaluate(
        js,
        "(function (s) { return typeof s.isWellFormed === 'function' ? s.isWellFormed() : "
        "!/[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?:^|[^\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]/.test(s); })",
        -1);
    if (!check) return true;
  }
  JSCValue* ok = jsc_value_function_call(check, JSC_TYPE_VALUE, string, G_TYPE_NONE);
  const bool good = !ok || jsc_value_to_boolean(ok);
  if (ok) g_object_unref(ok);
  return good;
}

namespace {

// One argument value as JSON. Strings, the big ones above all (10 MiB of
// vault as base64), are taken as they are: no JSON text is made of them and
// parsed again. Other values go through JSON (small: numbers, booleans,
// the settings patch). nullopt: the value is left out, as JSON.stringify
// leaves out undefined.
std::optional<json> argument_value(JSCValue* v) {
  if (jsc_value_is_undefined(v) || jsc_value_is_function(v)) return std::nullopt;
  if (jsc_value_is_string(v)) {
    if (!well_formed_text(v)) return invalid_text_marker();
    // As bytes with their length: a NUL inside must reach the checks, not
    // cut the text short.
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    if (!bytes) return invalid_text_marker();
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Made in place (no temporary a move would leave behind), and the
    // engine's copy, ours alone, wiped: the text may be a secret.
    json out(json::value_t::string);
    out.get_ref<std::string&>().assign(data ? data : "", size);
    wipe::bytes(const_cast<char*>(data), size);
    g_bytes_unref(bytes);
    return out;
  }
  char* text = jsc_value_to_json(v, 0);
  if (!text) return std::nullopt;
  json parsed = json::parse(text, nullptr, false);
  g_free(text);
  // JSON.stringify writes a lone surrogate as an escape that no JSON
  // reader may accept: the value is not valid text.
  if (parsed.is_discarded()) return invalid_text_marker();
  return parsed;
}

// The call's arguments as JSON, key by key; anything that is not a plain
// object counts as no arguments (so required keys are reported missing).
json arguments_of(JSCValue* message) {
  JSCValue* v = jsc_value_object_get_property(message, "args");
  json args = json::object();
  if (v && jsc_value_is_object(v) && !jsc_value_is_function(v) && !jsc_value_is_array(v)) {
    gchar** names = jsc_value_object_enumerate_properties(v);
    for (gchar** n = names; n && *n; ++n) {
      JSCValue* item = jsc_value_object_get_property(v, *n);
      if (!item) continue;
      if (auto value = argument_value(item)) args[std::string(*n)] = std::move(*value);
      g_object_unref(item);
    }
    g_strfreev(names);
  }
  if (v) g_object_unref(v);
  return args;
}

void give_answer(WebKitScriptMessageReply* reply, const CommandResult& result) {
  try {
    if (result)
      reply_json(reply, *result);
    else
      reply_error(reply, failure_text(result.error()));
  } catch (const std::exception& e) {
    reply_error(reply, fmt::format("命令执行失败（{}）", e.what()));
  }
}

// The reply is held until the answer and let go on the main loop with it.
// The call's script context is not: the answer crosses as text (reply_json).
Responder responder_for(ShellApp& app, WebKitScriptMessageReply* reply) {
  std::shared_ptr<WebKitScriptMessageReply> held_reply(webkit_script_message_reply_ref(reply),
                                                       webkit_script_message_reply_unref);
  return main_loop_responder(app, [held_reply](CommandResult result) {
    give_answer(held_reply.get(), result);
    if (result) wipe::json(*result);  // a derived key, say
  });
}

void shell_command(ShellApp& app, const std::string& cmd, const json& args,
                   WebKitScriptMessageReply* reply) {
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
    reply_json(reply, w && w->is_focused());
  } else if (cmd == "shell:dialog_open") {
    dialog_open(app, args, reply);
  } else if (cmd == "shell:dialog_save") {
    dialog_save(app, args, reply);
  } else {
    reveal(app, args, reply);
  }
}

void run_message(ShellApp& app, const std::optional<std::string>& cmd, json args,
                 WebKitScriptMessageReply* reply) {
  if (!cmd) {
    reply_error(reply, unknown_command_message(""));
    return;
  }
  if (cmd->rfind("shell:", 0) == 0) {
    shell_command(app, *cmd, args, reply);
    return;
  }
  Responder respond = responder_for(app, reply);
  if (!app.builder().commands || !app.builder().commands(*cmd, std::move(args), app.managed(), respond))
    respond(std::unexpected(unknown_command_message(*cmd)));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  if (!from_own_page(app) || !jsc_value_is_object(message)) {
    reply_error(reply, BRIDGE_REFUSED);
    return TRUE;
  }
  auto key = string_property(message, "key");
  if (!key || !same_key(*key, app.key())) {
    reply_error(reply, BRIDGE_REFUSED);
    return TRUE;
  }
  const std::string page = string_property(message, "page").value_or("");
  if (auto skipped = count_property(message, "skip")) {
    app.calls().skip(page, *skipped);
    reply_json(reply, nullptr);
    return TRUE;
  }
  const std::uint64_t seq = count_property(message, "seq").value_or(0);
  auto cmd = string_property(message, "cmd");
  // Read out of the message now, while its script context is WebKit's:
  // nothing of the message is touched after this handler.
  json args = cmd ? arguments_of(message) : json::object();
  // Held until its turn.
  auto* held_reply = webkit_script_message_reply_ref(reply);
  app.calls().ordered(page, seq, [&app, cmd = std::move(cmd), args = std::move(args), held_reply]() mutable {
    run_message(app, cmd, std::move(args), held_reply);
    webkit_script_message_reply_unref(held_reply);
  });
  return TRUE;
}

}  // namespace

namespace {

// Printable ASCII without the two characters JSON escapes.
bool plain_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

Responder main_loop_responder(ShellApp& app, std::function<void(CommandResult)> give) {
  struct Held {
    std::function<void(CommandResult)> give;
    CommandResult result;
  };
  auto* held = new Held{std::move(give), {}};
  return Responder([&app, held](CommandResult result) {
    held->result = std::move(result);
    auto answer = +[](gpointer d) -> gboolean {
      auto* h = static_cast<Held*>(d);
      h->give(std::move(h->result));
      return G_SOURCE_REMOVE;
    };
    auto let_go = +[](gpointer d) { delete static_cast<Held*>(d); };
    if (app.on_main_thread()) {
      answer(held);
      let_go(held);
      return;
    }
    // Queued to the default context (never run on this thread); the
    // destroy callback lets go of what `give` holds even if the loop has
    // ended.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, answer, held, let_go);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  });
}

std::string answer_text(const ordered_json& v) {
  // The answer crosses as JSON text and the page's bridge script parses
  // it: WebKit would carry an object's keys in an order of its own, and
  // the text keeps them as the host wrote them. A plain string (a whole
  // vault as base64) needs no escaping and is quoted as it is.
  if (!v.is_string() || !plain_ascii(v.get_ref<const std::string&>())) return dump(v);
  const std::string& s = v.get_ref<const std::string&>();
  std::string text;
  text.reserve(s.size() + 2);
  text += '"';
  text += s;
  text += '"';
  return text;
}

std::optional<std::string> bytes_member(const ordered_json& v) {
  if (!v.is_object()) return std::nullopt;
  for (const auto& [name, member] : v.items())
    if (member.is_binary()) return name;
  return std::nullopt;
}

namespace {

// Valid UTF-8 whatever the text holds (WebKit drops a text that is not,
// and the page would get no answer at all).
void send_text(WebKitScriptMessageReply* reply, const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  webkit_script_message_reply_return_error_message(reply, valid);
  wipe::bytes(valid, std::strlen(valid));
  g_free(valid);
}

}  // namespace

void reply_json(WebKitScriptMessageReply* reply, const ordered_json& v) {
  // WebKit hands a script message's answer to the page as plain values
  // only (an ArrayBuffer arrives as an empty object): bytes go back on
  // the bulk channel alone.
  if (v.is_binary() || bytes_member(v)) {
    reply_error(reply, "字节数据只能经批量通道传回页面");
    return;
  }
  // The answer crosses as text on the reply's text channel, marked so that
  // the page's bridge script tells it from a failure, and never as a script
  // value. WebKit reads a value given to
  // webkit_script_message_reply_return_value through the script context
  // it keeps for messages at that moment, whichever context the value was
  // made in, and it lets go of that context, and makes a new one for the
  // next message, once the bridge has been quiet for about ten seconds. A
  // late answer made in its call's context was read through another
  // engine and freed with its own when the host let go of it: the window's
  // process died. A text WebKit copies, and it belongs to no context.
  std::string text = ANSWER_MARK;
  const wipe::OnExit wiped(text);
  if (v.is_string() && plain_ascii(v.get_ref<const std::string&>())) {
    // A whole vault as base64: no second copy of it.
    const std::string& s = v.get_ref<const std::string&>();
    text.reserve(text.size() + s.size() + 2);
    text += '"';
    text += s;
    text += '"';
  } else {
    std::string body = answer_text(v);
    const wipe::OnExit wiped_body(body);
    text.reserve(text.size() + body.size());
    text += body;
  }
  send_text(reply, text);
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  send_text(reply, message);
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
  // Minimal on purpose (bridge.js): the page's own shell modules wrap this
  // object. The key lives only in the script's closure.
  return fmt::format("{}({}, {});", BRIDGE_SCRIPT_BODY, json(key).dump(), json(origin).dump());
}

std::string event_script(const std::string& key, std::string_view event, const ordered_json& payload) {
  return fmt::format("window.__KESTRELANE__&&window.__KESTRELANE__._emit({},{},{});",
                     json(key).dump(), json(std::string(event)).dump(), json(dump(payload)).dump());
}

void PageCalls::ordered(const std::string& page, std::uint64_t seq, CallOrder::Task task) {
  order_.admit(page, seq, std::move(task));
  watch_gap();
}

void PageCalls::skip(const std::string& page, std::uint64_t seq) {
  order_.skip(page, seq);
  watch_gap();
}

void PageCalls::watch_gap() {
  if (!order_.holding() || timer_) return;
  timer_ = g_timeout_add(
      500,
      +[](gpointer d) -> gboolean {
        auto* calls = static_cast<PageCalls*>(d);
        for (std::uint64_t n : calls->order_.expire())
          std::fputs(fmt::format("[bridge] 页面的第 {} 个调用没有到达，后面的调用不再等它\n", n).c_str(), stdout);
        std::fflush(stdout);
        if (calls->order_.holding()) return G_SOURCE_CONTINUE;
        calls->timer_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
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
