// The application: GTK start, the window "main" with its webview, the menu
// bar, run events, run-on-main, events to the page and the URL opener.
#include <fmt/format.h>

#include <arpa/inet.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cmath>
#include <vector>
#include <cstdlib>
#include <cstring>

#include "desktop/lock.h"
#include "shell/internal.h"
#include "site.h"

using nlohmann::ordered_json;

namespace shell {

// ---- the window "main" ------------------------------------------------------

class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(std::string label, GtkWindow* w, GtkWidget* view, Size initial, Size minimum)
      : label_(std::move(label)), window_(w), view_(view), initial_(initial), minimum_(minimum) {}

  std::string label() const override { return label_; }

  Point outer_position() const override {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {static_cast<double>(x), static_cast<double>(y)};
  }

  Size inner_size() const override {
    if (!gtk_widget_get_realized(view_)) return requested_.width > 0 ? requested_ : initial_;
    return {static_cast<double>(gtk_widget_get_allocated_width(view_)),
            static_cast<double>(gtk_widget_get_allocated_height(view_))};
  }

  double scale_factor() const override { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

  bool is_minimized() const override {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  }

  bool is_focused() const override { return gtk_window_is_active(window_); }

  void set_position(Point p) override {
    gtk_window_move(window_, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  }

  void set_size(Size s) override {
    s.width = std::max(s.width, minimum_.width);
    s.height = std::max(s.height, minimum_.height);
    requested_ = s;
    Size chrome = chrome_size();
    gtk_window_resize(window_, static_cast<int>(std::lround(s.width + chrome.width)),
                      static_cast<int>(std::lround(s.height + chrome.height)));
  }

  void present() override {
    gtk_window_deiconify(window_);
    // With the X server's time, not "now": a window manager that prevents
    // focus stealing lets a request with a real time through.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    if (g && GDK_IS_X11_WINDOW(g)) time = gdk_x11_get_server_time(g);
    gtk_window_present_with_time(window_, time);
  }

  std::vector<Monitor> monitors() const override {
    std::vector<Monitor> out;
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);  // already in logical points
      out.push_back({{double(r.x), double(r.y)},
                     {double(r.width), double(r.height)},
                     double(gdk_monitor_get_scale_factor(m))});
    }
    return out;
  }

  // What the window adds around the page: header bar, menu bar. Measured
  // once the window has a size, estimated from natural sizes before.
  Size chrome_size() const {
    if (gtk_widget_get_realized(view_)) {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      int vw = gtk_widget_get_allocated_width(view_);
      int vh = gtk_widget_get_allocated_height(view_);
      if (vw > 1 && vh > 1) return {double(std::max(0, w - vw)), double(std::max(0, h - vh))};
    }
    return estimated_chrome_;
  }
  void set_estimated_chrome(Size s) { estimated_chrome_ = s; }

  // Unmapped and flushed to the X server now, not when the process ends: a
  // thread stuck in a mount that stopped answering keeps the connection
  // open past the exit. The web process goes too, and the page's memory
  // with it, whatever the page still held.
  void withdraw() override {
    if (withdrawn_) return;
    withdrawn_ = true;
    GtkWidget* w = GTK_WIDGET(window_);
    gtk_widget_hide(w);
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view_));
    gdk_display_flush(gtk_widget_get_display(w));
  }

 private:
  bool withdrawn_ = false;
  std::string label_;
  GtkWindow* window_;
  GtkWidget* view_;
  Size initial_;
  Size minimum_;
  Size requested_;
  Size estimated_chrome_;
};

// ---- ShellApp -------------------------------------------------------------

namespace {

// A loopback port that is bound and never listened on, for the life of the
// process: a connection to it is refused at once, and nobody else can open
// a server there.
std::optional<std::uint16_t> dead_port() {
  static const std::optional<std::uint16_t> port = []() -> std::optional<std::uint16_t> {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return ntohs(a.sin_port);  // the socket stays open on purpose
  }();
  return port;
}

}  // namespace

// The page may reach only the maker's site (the update check). The content
// security policy covers fetches, but WebKit also opens connections on its
// own: a <link rel=preconnect>, and a speculative connection to a clicked
// link's host while the navigation policy is still being asked (which then
// refuses it). So every host but the maker's goes through a "proxy" that
// refuses every connection: no name is looked up, no byte leaves, whatever
// the page inserts. Link prefetching by name is off in the view's settings.
void close_the_network(WebKitWebContext* context) {
  const auto port = dead_port();
  if (!port) {
    std::fputs("[boot] 无法预留拒绝连接的本地端口，网页的预连接未被拦住\n", stderr);
    return;
  }
  std::string site_host;
  if (GUri* uri = g_uri_parse(site::siteOrigin, G_URI_FLAGS_NONE, nullptr)) {
    if (const char* h = g_uri_get_host(uri)) site_host = h;
    g_uri_unref(uri);
  }
  const std::string proxy = fmt::format("http://127.0.0.1:{}", *port);
  const char* ignore[] = {site_host.empty() ? nullptr : site_host.c_str(), nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), ignore);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

ShellApp::ShellApp(Builder builder, AppContext context, std::string key)
    : builder_(std::move(builder)),
      ctx_(std::move(context)),
      key_(std::move(key)),
      main_thread_(std::this_thread::get_id()) {
  // Ephemeral: no cache or storage on disk; the program writes nothing
  // outside its data folder.
  web_context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  close_the_network(web_context_);
  register_scheme(*this, web_context_);
}

std::string ShellApp::origin() const { return ctx_.scheme + "://" + SCHEME_HOST; }

GtkWindow* ShellApp::gtk_window() const {
  return view_ ? GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_))) : nullptr;
}

namespace {

struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  static_cast<Task*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void ShellApp::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  // From other threads always queue to the default context. (Plain
  // g_main_context_invoke would run the task on the calling thread whenever
  // that thread can acquire the context, e.g. before the loop starts or
  // after it ends, and GTK must only be touched on the main thread.)
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task{std::move(task)}, drop_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void ShellApp::emit(std::string_view event, const ordered_json& payload) {
  std::string script = event_script(key_, event, payload);
  const bool locking = event == autolock::LOCK_EVENT;
  run_on_main([this, script = std::move(script), locking] {
    if (locking) lock_sent();
    if (!view_) return;
    // The script names the key: only ever hand it to the program's own page.
    const char* uri = webkit_web_view_get_uri(view_);
    std::string prefix = origin() + "/";
    if (!uri || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void ShellApp::lock_sent() {
  // The watcher sends a lock again every 5 to 6 seconds until the page has
  // closed the vault: only the first send of a run takes the dialogs away.
  // A dialog opened from the lock card meanwhile (the last write may keep
  // the vault open a while) is the card's, and stays.
  constexpr auto RESENT_WITHIN = std::chrono::seconds(7);
  const auto now = std::chrono::steady_clock::now();
  const bool resent = last_lock_sent_ && now - *last_lock_sent_ < RESENT_WITHIN;
  last_lock_sent_ = now;
  if (!resent) close_file_dialogs();
}

namespace {

constexpr const char* NO_PROGRAM = "系统里没有能打开它的程序";

bool no_program(const GError* err) {
  return err->domain == G_IO_ERROR && err->code == G_IO_ERROR_NOT_SUPPORTED;
}

}  // namespace

std::string launch_error(const GError* err) { return no_program(err) ? NO_PROGRAM : err->message; }

std::string open_url_error(const GError* err) {
  if (!err) return "没能交给默认浏览器";
  if (no_program(err)) return NO_PROGRAM;
  return fmt::format("没能交给默认浏览器（{}）", err->message);
}

std::expected<void, std::string> ShellApp::open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string message = open_url_error(err);
    if (err) g_error_free(err);
    return std::unexpected(message);
  }
  return {};
}

Window* ShellApp::window(std::string_view label) {
  if (window_ && window_->label() == label) return window_.get();
  return nullptr;
}

std::expected<void, std::string> ShellApp::set_dark_theme() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return std::unexpected(std::string("没有可用的 GTK 设置"));
  g_object_set(s, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return {};
}

void ShellApp::quit() {
  if (exiting_) return;
  exiting_ = true;
  if (quit_wait_) g_source_remove(quit_wait_);
  quit_wait_ = 0;
  if (run_handler_) run_handler_(*this, RunEvent::Exit);
  g_idle_add([](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void ShellApp::request_quit() {
  if (exiting_) return;
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  const std::string prefix = origin() + "/";
  // Without the program's own page there is nobody to ask.
  if (!builder_.menu_event || !uri || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
    quit();
    return;
  }
  builder_.menu_event(*this, QUIT_REQUEST_ID);
  // A dead or hung page never keeps the program from ending; a second
  // request while the page asks the user starts the wait again.
  if (quit_wait_) g_source_remove(quit_wait_);
  quit_wait_ = g_timeout_add(QUIT_ANSWER_MS, +[](gpointer d) -> gboolean {
    auto& app = *static_cast<ShellApp*>(d);
    app.quit_wait_ = 0;
    std::fputs("[boot] 页面没有回答退出请求，直接退出\n", stdout);
    std::fflush(stdout);
    app.quit();
    return G_SOURCE_REMOVE;
  }, this);
}

void ShellApp::answer_quit(bool now) {
  run_on_main([this, now] {
    if (quit_wait_) g_source_remove(quit_wait_);
    quit_wait_ = 0;
    if (now) quit();
  });
}

// ---- menu -----------------------------------------------------------------

void ShellApp::activate_menu_item(const MenuItem& item) {
  GtkWindow* w = gtk_window();
  const auto edit = [this](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
  switch (item.kind) {
    case MenuItem::Kind::Action:
      if (builder_.menu_event) builder_.menu_event(*this, item.id);
      break;
    case MenuItem::Kind::Quit: request_quit(); break;
    case MenuItem::Kind::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuItem::Kind::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuItem::Kind::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuItem::Kind::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuItem::Kind::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuItem::Kind::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuItem::Kind::Minimize:
      if (w) gtk_window_iconify(w);
      break;
    case MenuItem::Kind::Zoom:
      if (w) {
        if (gtk_window_is_maximized(w))
          gtk_window_unmaximize(w);
        else
          gtk_window_maximize(w);
      }
      break;
    case MenuItem::Kind::Close:
      if (w) gtk_window_close(w);
      break;
    case MenuItem::Kind::About: show_about(item); break;
    case MenuItem::Kind::Separator: break;
  }
}

void ShellApp::show_about(const MenuItem& item) {
  if (!about_)
    about_ = about_dialog(gtk_window(), ctx_.package,
                          item.comments.empty() ? ctx_.package.description : item.comments);
  gtk_window_present(GTK_WINDOW(about_));
}

GtkWidget* ShellApp::build_menu_bar(GtkAccelGroup* accel) {
  if (menu_.empty()) return nullptr;
  return menu_bar_widget(menu_, accel, [this](const MenuItem& item) { activate_menu_item(item); });
}

// ---- the webview ----------------------------------------------------------

namespace {

bool is_own(const ShellApp& app, const char* uri) {
  if (!uri) return false;
  std::string prefix = app.origin() + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // No other origin ever gets to run in this view (and so near the bridge);
  // links to the web go through the program's own commands instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own(app, uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  if (!app.builder().page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED)
    app.builder().page_load(diagnostics::PageLoad::Started, uri ? uri : "");
  else if (event == WEBKIT_LOAD_FINISHED)
    app.builder().page_load(diagnostics::PageLoad::Finished, uri ? uri : "");
}

// WebKit's web process ended under the page (a crash, its memory limit, a
// kill). No vault state lives in the host: the vault and the settings are
// on disk, only what the page had not saved yet is gone. Say so, and load
// the page again so the user is back at the unlock view instead of in
// front of a dead window. A page that keeps dying is left alone.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // Ended on purpose by an exit (withdraw): nothing to load again.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& app = *static_cast<ShellApp*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "崩溃"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "超出内存上限"
                                                                          : "被结束";
  static std::vector<std::chrono::steady_clock::time_point> recent;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(recent, [&](auto t) { return now - t > std::chrono::minutes(1); });
  recent.push_back(now);
  if (recent.size() > 5) {
    std::fputs(fmt::format("[boot] 网页进程一分钟内第 {} 次结束（{}），不再重新载入页面\n", recent.size(), why).c_str(),
               stdout);
    std::fflush(stdout);
    return;
  }
  std::fputs(fmt::format("[boot] 网页进程意外结束（{}），重新载入页面：库文件和设置都在磁盘上，"
                         "只丢了页面里还没保存的改动\n",
                         why)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  const WindowConfig* cfg = app.context().window("main");
  const std::string uri = app.origin() + "/" + (cfg ? cfg->url : std::string("index.html"));
  webkit_web_view_load_uri(view, uri.c_str());
}

}  // namespace

void ShellApp::create_main_window() {
  const WindowConfig* cfg = ctx_.window("main");
  if (!cfg) return;

  content_ = webkit_user_content_manager_new();
  install_bridge(*this, content_);

  WebKitSettings* settings = webkit_settings_new();
  // The page writes copied secrets itself (navigator.clipboard.writeText).
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Developer extras stay off: WebKit's remote inspector (used by the
  // end-to-end tests through WEBKIT_INSPECTOR_HTTP_SERVER) works without
  // them, so the product carries no switch for tests.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A still page of forms and text gains nothing from GPU compositing, and
  // where GL is emulated in software the GPU path holds tens of MiB for the
  // page's text and slows the first paint.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_settings_set_enable_dns_prefetching(settings, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  use_window_input_method(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, cfg->title.c_str());
  gtk_window_set_resizable(w, cfg->resizable);
  gtk_window_set_decorated(w, cfg->decorated);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  // The header bar shows the product name: an empty one reads as a broken
  // window here (there is no overlay title bar to hide it in).
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), cfg->title.c_str());
  gtk_window_set_titlebar(w, header);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w, accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = build_menu_bar(accel);
  g_object_unref(accel);
  if (bar) gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_set_size_request(GTK_WIDGET(view_), cfg->minWidth, cfg->minHeight);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);

  (void)set_dark_theme();

  Size initial{double(cfg->width), double(cfg->height)};
  window_ = std::make_unique<GtkMainWindow>(cfg->label, w, GTK_WIDGET(view_), initial,
                                            Size{double(cfg->minWidth), double(cfg->minHeight)});
  int bar_h = 0;
  if (bar) gtk_widget_get_preferred_height(bar, nullptr, &bar_h);
  int header_h = 0;
  gtk_widget_get_preferred_height(header, nullptr, &header_h);
  window_->set_estimated_chrome({0, double(bar_h + header_h)});
  Size chrome = window_->chrome_size();
  gtk_window_set_default_size(w, cfg->width + int(chrome.width), cfg->height + int(chrome.height));

  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<ShellApp*>(d)->request_quit();
                     return TRUE;  // the window stays until the process ends
                   }),
                   this);
  g_signal_connect(win, "notify::is-active", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                     bool focused = gtk_window_is_active(GTK_WINDOW(o));
                     static_cast<ShellApp*>(d)->emit("shell://focus", ordered_json{{"focused", focused}});
                   }),
                   this);

  std::string uri = origin() + "/" + cfg->url;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (cfg->visible) gtk_widget_show_all(win);
  if (cfg->focused) gtk_window_present(w);
}

int ShellApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  // A logout, `kill` or a closed terminal ends the program through the same
  // exit as the menu's Quit: the copied secret is cleared, the geometry
  // saved. The sources run on the main loop, so quit() runs there too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      static_cast<ShellApp*>(d)->quit();
      return G_SOURCE_CONTINUE;
    }, this);
  g_idle_add([](gpointer d) -> gboolean {
    auto& app = *static_cast<ShellApp*>(d);
    app.create_main_window();
    if (app.builder().setup) app.builder().setup(app);
    if (app.run_handler_) app.run_handler_(app, RunEvent::Ready);
    return G_SOURCE_REMOVE;
  }, this);
  gtk_main();
  return 0;
}

// ---- building -------------------------------------------------------------

namespace {

class GtkApplicationImpl final : public Application {
 public:
  explicit GtkApplicationImpl(std::unique_ptr<ShellApp> app) : app_(std::move(app)) {}
  int run(RunEventHandler h) override { return app_->run(std::move(h)); }
  App& app() override { return *app_; }

 private:
  std::unique_ptr<ShellApp> app_;
};

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> build(Builder builder, AppContext context) {
  // Set while GTK opens the display: its X windows (the client leader among
  // them) take their WM_CLASS from these, and task switchers show the
  // application's name. GDK sets its window class from the program name
  // when it starts, unless it is given one as an option.
  g_set_prgname(context.package.packageName.c_str());
  g_set_application_name(context.package.productName.c_str());
  std::string class_option = "--class=" + context.package.windowClass;
  char* args[] = {context.package.packageName.data(), class_option.data(), nullptr};
  int argc = 2;
  char** argv = args;
  if (!gtk_init_check(&argc, &argv)) return std::unexpected(std::string("无法连接图形显示"));
  use_app_icon();
  let_clicks_through_tooltips();
  // The file dialogs would otherwise record chosen files in the user's
  // recently-used list; the program writes nothing outside its data folder.
  if (GtkSettings* s = gtk_settings_get_default())
    g_object_set(s, "gtk-recent-files-enabled", FALSE, nullptr);
  auto key = make_bridge_key();
  if (!key) return std::unexpected(key.error());
  if (!context.window("main")) return std::unexpected(std::string("应用上下文里没有窗口 main"));
  auto app = std::make_unique<ShellApp>(std::move(builder), std::move(context), std::move(*key));
  if (app->builder().menu) app->set_menu(app->builder().menu(*app));
  return std::unique_ptr<Application>(std::make_unique<GtkApplicationImpl>(std::move(app)));
}

}  // namespace shell
