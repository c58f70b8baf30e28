// Bridge calls that carry a vault's bytes, or ask for them back. WebKit
// carries a script message's values slowly (14 MiB of base64 took a
// quarter to a whole second) and cannot carry binary data at all, so the
// bridge script sends such a call as a POST to the program's own scheme:
// the key and the call (JSON, URI-encoded) in headers, the bytes as the
// body; the answer is the response: 200 with JSON text or the bytes (an
// object answer with bytes in a member: the bytes, the member's name in
// X-Kestrelane-Field and the rest of the object as URI-encoded JSON in
// X-Kestrelane-Answer), or 400 with the rejection text. The same key check, page check, command
// table and call order as the script messages apply.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "core/wipe.h"
#include "core/files.h"
#include "shell/internal.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace shell {

namespace {

void finish_error(WebKitURISchemeRequest* request, const ShellApp& app, const std::string& message) {
  finish_request(request, app, 400, "text/plain; charset=utf-8", g_bytes_new(message.data(), message.size()));
}

void finish_result(WebKitURISchemeRequest* request, const ShellApp& app, CommandResult result) {
  if (!result) {
    finish_error(request, app, failure_text(result.error()));
    return;
  }
  if (result->is_binary()) {
    std::vector<std::uint8_t> bytes = std::move(result->get_binary());
    finish_request(request, app, 200, "application/octet-stream", bytes_taking(std::move(bytes)));
    return;
  }
  if (const auto field = bytes_member(*result)) {
    std::vector<std::uint8_t> bytes = std::move((*result)[*field].get_binary());
    result->erase(*field);
    char* rest = g_uri_escape_string(answer_text(*result).c_str(), nullptr, FALSE);
    const ExtraHeader extra[] = {{"X-Kestrelane-Field", *field}, {"X-Kestrelane-Answer", rest}};
    g_free(rest);
    finish_request(request, app, 200, "application/octet-stream", bytes_taking(std::move(bytes)), extra);
    return;
  }
  finish_request(request, app, 200, "application/json; charset=utf-8", bytes_taking(answer_text(*result)));
  wipe::json(*result);
}

// The request is held until the answer and let go on the main loop with it.
Responder responder_for(ShellApp& app, WebKitURISchemeRequest* request) {
  std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_object_unref);
  return main_loop_responder(app, [&app, held](CommandResult result) {
    finish_result(held.get(), app, std::move(result));
  });
}

// The request's body, whole; no more than the largest file the host reads.
std::expected<std::vector<std::uint8_t>, std::string> body_of(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return std::vector<std::uint8_t>{};
  // The length the bridge script tells (WebKit passes no Content-Length on).
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* told = headers ? soup_message_headers_get_one(headers, "X-Kestrelane-Length") : nullptr;
  std::optional<std::uint64_t> length;
  if (told && *told && std::strspn(told, "0123456789") == std::strlen(told) && std::strlen(told) <= 19)
    length = g_ascii_strtoull(told, nullptr, 10);
  auto body = read_body(in, files::READ_LIMIT, length);
  g_object_unref(in);
  return body;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_body(GInputStream* in, std::uint64_t limit,
                                                               std::optional<std::uint64_t> length, std::size_t chunk) {
  std::vector<std::uint8_t> out;
  const auto too_large = [&] {
    wipe::buffer(out);
    return std::unexpected(fmt::format("数据超过 {} MiB 的上限", limit >> 20));
  };
  // The length, told or known by a stream that can seek: a body over the
  // limit is refused unread, and one within it read into a buffer of its
  // own size. The bytes themselves still decide: a body longer than told
  // grows its buffer, and never past the limit.
  if (!length && G_IS_SEEKABLE(in) && g_seekable_can_seek(G_SEEKABLE(in))) {
    const goffset start = g_seekable_tell(G_SEEKABLE(in));
    if (g_seekable_seek(G_SEEKABLE(in), 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(G_SEEKABLE(in));
      (void)g_seekable_seek(G_SEEKABLE(in), start, G_SEEK_SET, nullptr, nullptr);
      if (end >= start) length = static_cast<std::uint64_t>(end - start);
    }
  }
  if (length && *length > limit) return too_large();
  if (length) out.reserve(static_cast<std::size_t>(*length));
  GError* err = nullptr;
  for (;;) {
    const std::size_t have = out.size();
    if (have >= out.capacity()) {
      // The buffer is full (the length told, the limit, or nothing yet):
      // one byte tells whether more comes, read into a byte of its own.
      std::uint8_t probe = 0;
      gsize got = 0;
      if (!g_input_stream_read_all(in, &probe, 1, &got, nullptr, &err) || got == 0) break;
      if (have >= limit) return too_large();
      // A vault's bytes: no copy left behind as it grows, and never a
      // buffer beyond the limit.
      std::vector<std::uint8_t> grown;
      grown.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(have + chunk, 2 * have), limit)));
      grown.assign(out.begin(), out.end());
      wipe::buffer(out);
      out.swap(grown);
      out.push_back(probe);
      continue;
    }
    const std::size_t step = std::min(chunk, out.capacity() - have);
    out.resize(have + step);
    gsize got = 0;
    if (!g_input_stream_read_all(in, out.data() + have, step, &got, nullptr, &err)) {
      out.resize(have);
      break;
    }
    out.resize(have + got);
    if (got < step) break;
  }
  if (err) {
    wipe::buffer(out);
    std::string why = fmt::format("读取请求内容失败（{}）", err->message);
    g_error_free(err);
    return std::unexpected(why);
  }
  return out;
}

void bulk_call(ShellApp& app, WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* key = headers ? soup_message_headers_get_one(headers, "X-Kestrelane-Key") : nullptr;
  if (webkit_uri_scheme_request_get_web_view(request) != app.view() || !from_own_page(app) || !method ||
      std::string_view(method) != "POST" || !key || !same_key(key, app.key())) {
    finish_error(request, app, BRIDGE_REFUSED);
    return;
  }
  // The call's place in the page's order travels apart from the call, so
  // that even a call the host cannot read keeps its turn.
  const char* page_header = soup_message_headers_get_one(headers, "X-Kestrelane-Page");
  const char* seq_header = soup_message_headers_get_one(headers, "X-Kestrelane-Seq");
  const std::string page = page_header ? page_header : "";
  const std::uint64_t seq = seq_header ? g_ascii_strtoull(seq_header, nullptr, 10) : 0;

  const char* header = soup_message_headers_get_one(headers, "X-Kestrelane-Call");
  char* decoded = header ? g_uri_unescape_string(header, nullptr) : nullptr;
  json call = decoded ? json::parse(decoded, nullptr, false) : json();
  g_free(decoded);
  // JSON.stringify writes a lone surrogate nested inside an argument as an
  // escape that no JSON reader accepts.
  std::string refusal = call.is_object() ? "" : NOT_TEXT;
  const std::string cmd = call.is_object() ? call.value("cmd", std::string()) : "";
  json args = call.is_object() && call.contains("args") && call["args"].is_object() ? std::move(call["args"]) : json::object();
  if (call.is_object() && call.contains("notText") && call["notText"].is_array())
    for (const json& k : call["notText"])
      if (k.is_string()) args[k.get<std::string>()] = invalid_text_marker();
  auto body = body_of(request);
  if (!body && refusal.empty()) refusal = body.error();
  if (body && call.is_object() && call.contains("field") && call["field"].is_string())
    args[call["field"].get<std::string>()] = json::binary(std::move(*body));

  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  app.calls().ordered(page, seq, [&app, held, cmd, args = std::move(args), refusal]() mutable {
    Responder respond = responder_for(app, held);
    g_object_unref(held);
    if (!refusal.empty()) {
      respond(std::unexpected(refusal));
    } else if (cmd.rfind("shell:", 0) == 0 || !app.builder().commands ||
               !app.builder().commands(cmd, std::move(args), app.managed(), respond)) {
      respond(std::unexpected(unknown_command_message(cmd)));
    }
    wipe::json(args);  // what no command took
  });
}

}  // namespace shell
