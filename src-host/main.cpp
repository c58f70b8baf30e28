// Process entry: records the start instant, prints the first lines, builds
// the shell with everything the program registers on it, builds the
// application context on its own thread and runs the event loop.
#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "desktop/diagnostics.h"
#include "bridge/dispatch.h"
#include "shell/shell.h"
#include "desktop/startup.h"
#include "desktop/clipboard.h"
#include "desktop/clock.h"
#include "desktop/input_source.h"
#include "desktop/lock.h"
#include "desktop/menu.h"
#include "platform/pasteboard.h"
#include "platform/session.h"
#include "platform/xkb_input.h"
#include "desktop/window.h"
#include "desktop/instance.h"
#include "core/utf8.h"
#include "settings/data_folder.h"

namespace {

constexpr std::size_t CONTEXT_STACK = 8u * 1024u * 1024u;  // 8 MiB

struct ContextJob {
  std::optional<std::expected<AppContext, std::string>> result;
};

void* build_context_thread(void* data) {
  pthread_setname_np(pthread_self(), "app-context");
  auto* job = static_cast<ContextJob*>(data);
  job->result = build_context();
  if (!*job->result) fmt::print(stderr, "应用上下文构建失败：{}\n", job->result->error());
  return nullptr;
}

// The context is one large block of straight-line initialisation: it gets
// a thread with a big stack instead of the main thread's.
std::optional<std::expected<AppContext, std::string>> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fmt::print(stderr, "无法创建构建应用上下文的线程（8 MiB 栈）：{}\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// The data folder for this process alone, or the exit status when another
// copy holds it (its window brought to the front instead).
std::expected<std::optional<instance::Hold>, int> hold_data_folder() {
  const auto dir = paths::app_data_dir();
  instance::Claim claimed = instance::claim(dir);
  if (auto* raised = std::get_if<instance::Raised>(&claimed)) {
    fmt::print("[boot] 数据文件夹 {} 已由正在运行的副本（进程 {}）使用：已把它的窗口带到前面，这次启动到此结束\n",
               utf8::path_text(dir), raised->pid);
    return std::unexpected(0);
  }
  if (auto* silent = std::get_if<instance::Unanswered>(&claimed)) {
    fmt::print(stderr, "[boot] 数据文件夹 {} 已由另一个正在运行的副本使用，但它没有回应（{}）：不再打开第二个窗口\n",
               utf8::path_text(dir), silent->why);
    return std::unexpected(1);
  }
  if (auto* open = std::get_if<instance::Unguarded>(&claimed)) {
    fmt::print(stderr, "[boot] 数据文件夹没能锁定（{}）：照常启动，但挡不住同时启动的第二个副本\n", open->why);
    return std::nullopt;
  }
  return std::optional<instance::Hold>(std::move(std::get<instance::Hold>(claimed)));
}

}  // namespace

int main() {
  record_process_start();
  std::fputs("[boot] c++ 主函数已启动\n", stdout);
  if (auto home = env_text("VAULT_HOME")) fmt::print("[boot] VAULT_HOME={}\n", *home);
  std::fflush(stdout);

  // Before anything opens a window or reads the vault.
  static auto hold = hold_data_folder();
  if (!hold) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(hold.error());
  }

  shell::Builder builder;
  builder.with_dialogs().with_opener().command_handler(
      [](std::string_view name, nlohmann::json args, const Managed& managed, Responder respond) {
        return dispatch_command(name, std::move(args), managed, std::move(respond));
      });

  const IdleLimit idle = idle_limit_from_env();
  // The managed states and their platform stand-ins live as long as the
  // process: the watcher threads are never joined.
  static desktop::SteadyClock clock;
  static platform::LogindSession session;
  static platform::GtkPasteboard pasteboard;
  static platform::XkbInputSources input_sources;
  static AutoLock lock(idle, clock, session);
  builder.manage(&lock);
  static Clipboard clipboard(clock, pasteboard);
  builder.manage(&clipboard);
  input_source::use_backend(&input_sources);

  builder.menu_builder([](shell::App& app) { return menu::build_menu(app.package()); })
      .on_menu_event([](shell::App& app, const std::string& id) { menu::handle_menu_event(app, id); });
  builder.on_page_load([](diagnostics::PageLoad kind, const std::string& url) {
    diagnostics::log_page_load(kind, url);
  });
  builder.setup_hook([](shell::App& app) {
    pasteboard.attach(app);  // GTK runs now: start counting clipboard owner changes
    window::setup_app(app, {&lock, &clipboard, &input_sources});
    // The window is up: a later start on this data folder may raise it.
    if (*hold)
      (*hold)->serve(app, [&app] {
        if (shell::Window* w = app.window("main")) w->present();
      });
  });

  auto context = build_context_on_thread();
  if (!context || !*context) {
    std::fputs("[boot] 生成的应用上下文在创建时失败\n", stderr);
    return 101;
  }

  auto application = shell::build(std::move(builder), std::move(**context));
  if (!application) {
    fmt::print(stderr, "构建应用失败：{}\n", application.error());
    return 1;
  }

  shell::RunEventHandler on_run_event = [](shell::App& app, shell::RunEvent event) {
    window::handle_run_event(app, event, &clipboard);
  };
  const int status = (*application)->run(on_run_event);
  // The exit work ran inside the loop (run event Exit). The watcher threads
  // run for the life of the process and still use the managed states, so
  // end here without destroying them under their feet. The data folder is
  // let go of (its socket removed) as the last thing.
  hold->reset();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
