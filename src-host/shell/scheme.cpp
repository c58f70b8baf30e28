// The custom URI scheme: answers exactly the embedded asset table,
// decompressed, with the content security policy and the content type as
// headers on every answer (the not-found answer included), and passes the
// bridge's bulk calls on to bulk.cpp.
#include <brotli/decode.h>

#include <string>

#include "shell/assets.h"
#include "shell/internal.h"

namespace shell {

// Takes the text after the last dot only when that dot comes after the last slash. For "/a.b/c"
// the dot is at 2 and the slash at 4, so there is no extension and the answer is
// application/octet-stream. The match is case-sensitive: "x.PNG" also gets octet-stream.
std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  std::string_view ext =
      (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
          ? std::string_view{}
          : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "map" || ext == "json") return "application/json; charset=utf-8";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Scans the embedded table for an exact path match and decompresses the first hit into a buffer
// sized to its recorded served length. Finding no entry gives 404, and the caller still adds the
// policy headers.
Served serve_asset(std::string_view path) {
  for (const auto& a : assets::table()) {
    if (path != a.path) continue;
    std::string out(a.served, '\0');
    // The size is both in and out: it holds the buffer's capacity before the call and the bytes
    // written after it. A shorter result than a.served is treated as damage, the same as a decoder
    // error.
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(a.stored, a.data, &size,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != a.served)
      return {500, "text/plain; charset=utf-8", "asset damaged"};
    return {200, content_type_for(path), std::move(out)};
  }
  return {404, "text/plain; charset=utf-8", "not found"};
}

void finish_request(WebKitURISchemeRequest* request, const ShellApp& app, unsigned status,
                    const char* type, GBytes* body, std::span<const ExtraHeader> extra) {
  // The size is read before our reference to the body is dropped. The memory stream keeps its own
  // reference, so the bytes stay alive until WebKit has read them.
  const gsize size = g_bytes_get_size(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  // Any other status reads "Error"; for example, the 500 from a damaged asset.
  webkit_uri_scheme_response_set_status(response, status,
                                        status == 200   ? "OK"
                                        : status == 400 ? "Bad Request"
                                        : status == 404 ? "Not Found"
                                                        : "Error");
  webkit_uri_scheme_response_set_content_type(response, type);
  // set_content_type alone produces no header; the policy is a header too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  // Every answer carries the context's policy, including 404, 500 and bulk answers.
  soup_message_headers_append(headers, "Content-Security-Policy", app.context().csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Extras are appended after the policy headers, so an extra with an existing name adds a second
  // value rather than replacing it.
  for (const ExtraHeader& h : extra) soup_message_headers_append(headers, h.name, h.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

namespace {

// `data` is the ShellApp given at registration. A bulk call is left to bulk_call, which must
// finish the request itself. A null path is looked up as the empty string.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path) == BULK_PATH) {
    bulk_call(*app, request);
    return;
  }
  Served s = serve_asset(path ? path : "");
  finish_request(request, *app, s.status, s.contentType.c_str(), bytes_taking(std::move(s.body)));
}

}  // namespace

void register_scheme(ShellApp& app, WebKitWebContext* context) {
  const std::string& scheme = app.context().scheme;
  // No destroy function is given for &app, so WebKit never frees it; the app must outlive the web
  // context.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin: WebCrypto and friends work on the page.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace shell
