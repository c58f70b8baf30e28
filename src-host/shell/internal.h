#pragma once
// Shared inside the shell only: the concrete application object and the
// pieces each shell file contributes. Includes GTK and WebKit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "bridge/call_order.h"
#include "bridge/responder.h"
#include "core/wipe.h"
#include "shell/shell.h"

namespace shell {

// The host part of the page's address: pages live at kestrelane://app/…
inline constexpr const char* SCHEME_HOST = "app";

class GtkMainWindow;

// The reason a launch of the desktop's default program failed. A desktop
// without a program for that kind of file or address (a bare X session, no
// browser) answers only a toolkit sentence; the user is told that in words.
std::string launch_error(const GError* err);
// A failed hand-over of an address to the browser, as one sentence (the
// toolkit's own text, if any, in brackets after it).
std::string open_url_error(const GError* err);

// Runs the page's calls in the order the page made them (see
// call_order.h); a gap left open is given up on a timer. The bridge's
// (bridge.cpp); the app holds one for its page.
class PageCalls {
 public:
  void ordered(const std::string& page, std::uint64_t seq, CallOrder::Task task);
  void skip(const std::string& page, std::uint64_t seq);

 private:
  void watch_gap();
  CallOrder order_;
  guint timer_ = 0;
};

class ShellApp final : public App {
 public:
  ShellApp(Builder builder, AppContext context, std::string key);

  // AppHandle
  void run_on_main(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  const PackageInfo& package() const override { return ctx_.package; }
  void answer_quit(bool now) override;
  // App
  Window* window(std::string_view label) override;
  std::expected<void, std::string> set_dark_theme() override;
  void quit() override;
  const AppContext& context() const override { return ctx_; }

  // For the shell's files.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const Builder& builder() const { return builder_; }
  const std::string& key() const { return key_; }
  Managed managed() { return Managed{builder_.lock, builder_.clipboard, this}; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const;
  std::string origin() const;  // "kestrelane://app"

  PageCalls& calls() { return calls_; }

  void set_menu(Menu menu) { menu_ = std::move(menu); }
  // A quit the user asked for: the page is asked first (QUIT_REQUEST_ID).
  void request_quit();
  int run(RunEventHandler handler);

 private:
  void create_main_window();
  GtkWidget* build_menu_bar(GtkAccelGroup* accel);
  void activate_menu_item(const MenuItem& item);
  void show_about(const MenuItem& item);
  // A lock event went to the page (main thread).
  void lock_sent();

  Builder builder_;
  AppContext ctx_;
  std::string key_;
  Menu menu_;
  RunEventHandler run_handler_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkMainWindow> window_;
  GtkWidget* about_ = nullptr;
  bool exiting_ = false;
  guint quit_wait_ = 0;  // the fallback timer while the page is asked to quit
  std::optional<std::chrono::steady_clock::time_point> last_lock_sent_;
  PageCalls calls_;
};

// chrome.cpp: the menu bar's widgets (each chosen item goes to `activate`),
// the program's icon and its About box.
GtkWidget* menu_bar_widget(const Menu& menu, GtkAccelGroup* accel,
                           std::function<void(const MenuItem&)> activate);
// The page's icon asset, the program's icon.
inline constexpr const char* APP_ICON_PATH = "/app-icon.jpg";
// The icon at size × size pixels (a new reference), or null when the asset
// cannot be decoded.
GdkPixbuf* app_icon(int size);
// Every window of the program carries the icon, in the sizes task
// switchers and title bars pick from.
void use_app_icon();
// A tooltip appears below the pointer, where the hand is often heading: it
// must never take the click meant for the button under it (the toolkit's
// tooltip window takes the pointer by default).
void let_clicks_through_tooltips();
// Hidden, not destroyed, when closed: shown again on the next choice.
GtkWidget* about_dialog(GtkWindow* parent, const PackageInfo& package, const std::string& comments);

// input_method.cpp: the view's input method works on the window's own X
// window, never on the view's drawing window (see there why).
void use_window_input_method(WebKitWebView* view);

// app.cpp: every host but the maker's site refused at the network layer.
void close_the_network(WebKitWebContext* context);

// scheme.cpp: serving the embedded asset table.
struct Served {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};
Served serve_asset(std::string_view path);
std::string content_type_for(std::string_view path);
void register_scheme(ShellApp& app, WebKitWebContext* context);
// A string's or a byte vector's contents as GBytes, without a copy.
template <class Container>
GBytes* bytes_taking(Container bytes) {
  auto* owned = new Container(std::move(bytes));
  // Wiped when let go: the answer may be a vault's bytes.
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    +[](gpointer p) {
                                      auto* held = static_cast<Container*>(p);
                                      wipe::bytes(held->data(), held->size());
                                      delete held;
                                    },
                                    owned);
}
// A response header beyond the policy ones.
struct ExtraHeader {
  const char* name;
  std::string value;
};
// Answers a request of the scheme (takes the body) with the policy headers
// and the `extra` ones.
void finish_request(WebKitURISchemeRequest* request, const ShellApp& app, unsigned status,
                    const char* type, GBytes* body, std::span<const ExtraHeader> extra = {});

// bulk.cpp: bridge calls that carry a vault's bytes, or ask for them back,
// as POST requests to the program's own scheme at BULK_PATH.
inline constexpr const char* BULK_PATH = "/__bridge";
void bulk_call(ShellApp& app, WebKitURISchemeRequest* request);
// A bulk call's body, whole, from `in` (not taken): at most `limit` bytes
// are ever held; one more refuses it ("数据超过 {} MiB 的上限"), unread when
// its `length` is told or the stream can tell it. Read `chunk` bytes at a time.
std::expected<std::vector<std::uint8_t>, std::string> read_body(GInputStream* in, std::uint64_t limit,
                                                               std::optional<std::uint64_t> length = std::nullopt,
                                                               std::size_t chunk = 1 << 20);

// bridge.cpp: the keyed command bridge.
inline constexpr const char* BRIDGE_REFUSED = "bridge call refused";
bool same_key(const std::string& a, const std::string& b);
bool from_own_page(ShellApp& app);
// The JSON of an answer, never throwing on bytes that are not UTF-8.
std::string answer_text(const nlohmann::ordered_json& v);
// The name of an object answer's member that holds bytes (the first one),
// or nullopt; such an answer goes back on the bulk channel alone.
std::optional<std::string> bytes_member(const nlohmann::ordered_json& v);
// A Responder whose answer `give` hands to the page on the main loop: at
// once when the call is answered there, else queued to it. `give`, and the
// WebKit objects it holds, are let go on the main loop as well.
Responder main_loop_responder(ShellApp& app, std::function<void(CommandResult)> give);
std::expected<std::string, std::string> make_bridge_key();
// The text of bridge.js, embedded at build time (scripts/gen-bridge-script.mjs).
extern const char* const BRIDGE_SCRIPT_BODY;
std::string bridge_script(const std::string& key, const std::string& origin);
void install_bridge(ShellApp& app, WebKitUserContentManager* content);
std::string event_script(const std::string& key, std::string_view event,
                         const nlohmann::ordered_json& payload);
// Whether a string of a page's message is well-formed UTF-16 (no lone
// surrogate). Main thread only.
bool well_formed_text(JSCValue* string);

// dialogs.cpp: shell commands answered later. Each takes the pending reply
// (referenced) and answers exactly once.
void dialog_open(ShellApp& app, const nlohmann::json& args, WebKitScriptMessageReply* reply);
void dialog_save(ShellApp& app, const nlohmann::json& args, WebKitScriptMessageReply* reply);
void reveal(ShellApp& app, const nlohmann::json& args, WebKitScriptMessageReply* reply);
// Takes every file dialog off the screen (and any still looking for its
// folder), answering each as cancelled: a lock takes the vault away, and a
// dialog the vault's screens opened must not outlive them.
void close_file_dialogs();

// Answers a pending reply with a JSON value or a rejection text. Both cross
// as text, an answer behind ANSWER_MARK (bridge.js takes it for the value);
// no script value is made for the page, so the answer does not depend on
// any script context, however late it comes.
inline constexpr const char* ANSWER_MARK = "kestrelane-answer:";
void reply_json(WebKitScriptMessageReply* reply, const nlohmann::ordered_json& v);
void reply_error(WebKitScriptMessageReply* reply, const std::string& message);

}  // namespace shell
