// The real shell with the real page: calls through the keyed bridge, with
// the file commands answered later from the file worker. A file-system seam
// that hangs on chosen paths stands for a network mount that stopped
// answering: the window's loop and the other commands must keep going.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include "bridge/dispatch.h"
#include "desktop/lock.h"
#include "core/files.h"
#include "shell/internal.h"

namespace {

namespace fs = std::filesystem;

// Real system calls, except that opening a path with "hang" in it waits
// until the test lets it go.
struct HangingFs final : files::FileSystem {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::once_flag once;
  void let_go() { std::call_once(once, [this] { release.set_value(); }); }
  int open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).find("hang") != std::string_view::npos) gate.wait();
    return files::FileSystem::open(path, flags, mode);
  }
};

struct NoSession final : autolock::SessionProbe {
  autolock::SessionFlags read() override { return {}; }
};

// Runs `body` as an async function in the page and waits (spinning the
// loop) for its value, as text.
std::string page_eval(WebKitWebView* view, const std::string& body) {
  struct Wait {
    bool done = false;
    std::string text;
  } wait;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* o, GAsyncResult* r, gpointer d) {
        auto* w = static_cast<Wait*>(d);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &err);
        if (v) {
          char* s = jsc_value_to_string(v);
          w->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        } else {
          w->text = std::string("<script error: ") + (err ? err->message : "?") + ">";
          if (err) g_error_free(err);
        }
        w->done = true;
      },
      &wait);
  while (!wait.done) g_main_context_iteration(nullptr, TRUE);
  return wait.text;
}

// Spins the loop for `ms` milliseconds.
void spin(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool fired = false;
  g_timeout_add(ms, +[](gpointer d) -> gboolean { *static_cast<bool*>(d) = true; return G_SOURCE_REMOVE; }, &fired);
  while (!fired || std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
}

struct Findings {
  std::string first;        // what the page saw while the read hung
  int ticks_while_hung = 0; // main-loop timer rounds during 400 ms of hang
  std::string still;        // the hung calls' state after those 400 ms
  std::string after;        // their answers once the file system came back
};

TEST(BridgeDisplay, AHungFileSystemStallsOnlyTheFileWorker) {
  const fs::path home = fs::temp_directory_path() / ("bridge-display-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("VAULT_HOME", home.c_str(), 1);
  const std::string hung = (home / "hang" / "vault.kdbx").string();

  HangingFs hanging;
  files::ScopedFileSystem seam(hanging);
  static desktop::SteadyClock clock;
  static NoSession session;
  static AutoLock lock(IdleLimit{}, clock, session);

  static shell::ShellApp* app = nullptr;
  static Findings found;
  static int ticks = 0;
  static std::string hung_path;
  static HangingFs* gate = &hanging;
  hung_path = hung;

  shell::Builder builder;
  builder.command_handler([](std::string_view name, nlohmann::json args, const Managed& m, Responder r) {
    return dispatch_command(name, std::move(args), m, std::move(r));
  });
  builder.manage(&lock);
  builder.setup_hook([](shell::App& a) { app = static_cast<shell::ShellApp*>(&a); });
  builder.on_page_load([](diagnostics::PageLoad kind, const std::string&) {
    if (kind != diagnostics::PageLoad::Finished) return;
    g_idle_add(+[](gpointer) -> gboolean {
      WebKitWebView* view = app->view();
      const std::string path = nlohmann::json(hung_path).dump();
      found.first = page_eval(view, R"JS(
        const inv = window.__KESTRELANE__.invoke;
        window.__hung = 'pending';
        window.__behind = 'pending';
        inv('vault_read', { path: )JS" + path + R"JS( }).then(
          (v) => { window.__hung = 'ok'; }, (e) => { window.__hung = 'error: ' + e; });
        inv('vault_info', {}).then(
          (v) => { window.__behind = 'ok ' + (window.__hung !== 'pending'); },
          (e) => { window.__behind = 'error: ' + e; });
        const t0 = performance.now();
        const status = await inv('lock_arm', { minutes: 5, lockOnSleep: true });
        const label = await inv('lock_label', { reason: 'idle' });
        return JSON.stringify({ armed: status.armed, label, quick: performance.now() - t0 < 2000,
                                hung: window.__hung, behind: window.__behind });
      )JS");
      guint timer = g_timeout_add(20, +[](gpointer) -> gboolean { ++ticks; return G_SOURCE_CONTINUE; }, nullptr);
      spin(400);
      g_source_remove(timer);
      found.ticks_while_hung = ticks;
      found.still = page_eval(view, "return window.__hung + ' / ' + window.__behind;");
      gate->let_go();
      found.after = page_eval(view, R"JS(
        for (let i = 0; i < 500 && (window.__hung === 'pending' || window.__behind === 'pending'); i++)
          await new Promise((r) => setTimeout(r, 10));
        return window.__hung + ' / ' + window.__behind;
      )JS");
      app->quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
  // Should the hang reach the main thread, the loop's own timers stop: a
  // watchdog thread lets the file system go so the test ends and fails.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    gate->let_go();
  }).detach();
  g_timeout_add_seconds(60, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);

  auto context = build_context();
  ASSERT_TRUE(context.has_value());
  auto application = shell::build(std::move(builder), std::move(*context));
  ASSERT_TRUE(application.has_value()) << application.error();
  (*application)->run([](shell::App&, shell::RunEvent) {});

  EXPECT_EQ(found.first.rfind(R"({"armed":true,"label":"长时间未操作，已锁定","quick":true,"hung":"pending",)", 0), 0u)
      << found.first;
  EXPECT_GE(found.ticks_while_hung, 8);
  // The read of a file in another folder than the vault's waits on its
  // folder's own lane: the vault's look sent after it answers meanwhile.
  EXPECT_EQ(found.still, "pending / ok false");
  // The read fails on its own (no such folder) once its disk answers.
  EXPECT_EQ(found.after.rfind("error: 库文件不存在：" + hung, 0), 0u) << found.after;
  EXPECT_NE(found.after.find(" / ok false"), std::string::npos) << found.after;
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
