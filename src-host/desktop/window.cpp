#include "desktop/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/app_handle.h"
#include "desktop/clipboard.h"
#include "core/file_queue.h"
#include "desktop/input_source.h"
#include "desktop/lock.h"
#include "settings/data_folder.h"
#include "desktop/startup.h"

namespace window {

Rect logical(const PhysicalMonitor& m) {
  return {m.x / m.scale, m.y / m.scale, m.width / m.scale, m.height / m.scale};
}

bool usable(const std::optional<config::Geometry>& g) {
  return g && std::isfinite(g->x) && std::isfinite(g->y) && std::isfinite(g->width) &&
         std::isfinite(g->height) && g->width > 0 && g->height > 0;
}

namespace {

bool shows_on(const config::Geometry& g, const Rect& m) {
  // The saved, unclamped width decides how much of the window shows.
  const double overlap =
      std::max(0.0, std::min(g.x + g.width, m.x + m.width) - std::max(g.x, m.x));
  return overlap >= LEAST_VISIBLE_WIDTH && g.y >= m.y && g.y + GRAB_STRIP <= m.y + m.height;
}

Restore size_only(double w, double h) {
  return {Restore::Kind::SizeOnly, {0, 0, w, h},
          fmt::format("上次的位置已不可用，只恢复尺寸 {:.0f}×{:.0f}", w, h)};
}

}  // namespace

Restore decide_restore(const std::optional<config::Geometry>& saved,
                       const std::vector<Rect>& monitors) {
  if (!usable(saved)) return {Restore::Kind::Nothing, {}, "没有可用的保存值"};
  const config::Geometry& g = *saved;
  if (monitors.empty()) return size_only(std::max(g.width, MIN_WIDTH), std::max(g.height, MIN_HEIGHT));

  double max_w = MIN_WIDTH, max_h = MIN_HEIGHT;
  for (const Rect& m : monitors) {
    max_w = std::max(max_w, m.width);
    max_h = std::max(max_h, m.height);
  }
  const double w = std::clamp(g.width, MIN_WIDTH, max_w);
  const double h = std::clamp(g.height, MIN_HEIGHT, max_h);
  const bool visible = std::any_of(monitors.begin(), monitors.end(),
                                   [&](const Rect& m) { return shows_on(g, m); });
  if (!visible) return size_only(w, h);
  return {Restore::Kind::SizeAndPosition, {g.x, g.y, w, h},
          fmt::format("恢复上次的位置 {:.0f},{:.0f} 与尺寸 {:.0f}×{:.0f}", g.x, g.y, w, h)};
}

void restore_window(WindowPort& w, SettingsPort& settings, std::ostream& out, std::ostream& err) {
  if (w.exists()) {
    const std::optional<config::Geometry> saved = settings.load().window;
    std::vector<Rect> monitors;
    if (auto listed = w.monitors())
      for (const PhysicalMonitor& m : *listed) monitors.push_back(logical(m));
    const Restore r = decide_restore(saved, monitors);
    // A window system that refuses the size or the place changes nothing
    // worth telling: the line says what was decided.
    if (r.kind != Restore::Kind::Nothing) (void)w.set_inner_size(r.geometry.width, r.geometry.height);
    if (r.kind == Restore::Kind::SizeAndPosition) (void)w.set_outer_position(r.geometry.x, r.geometry.y);
    // Each line goes out in one piece: other threads print too.
    out << fmt::format("[boot] 窗口几何：{}\n", r.message);

    if (auto dark = w.set_dark_theme())
      out << "[boot] 窗口外观：已钉成深色\n";
    else
      err << fmt::format("[boot] 钉窗口外观失败：{}\n", dark.error()) << std::flush;
  }
  out << std::flush;
}

void handle_exit(Clipboard* clipboard, WindowPort& w, SettingsPort& settings, std::ostream& out,
                 std::ostream& err) {
  // A copied secret leaves with the program, window or not.
  if (clipboard) clipboard::flush(*clipboard);

  if (!w.exists()) return;
  if (auto minimized = w.minimized(); minimized && *minimized) return;
  auto scale = w.scale_factor();
  if (!scale) return;
  auto pos = w.outer_position();
  if (!pos) return;
  auto size = w.inner_size();
  if (!size) return;

  const config::Geometry now{pos->first / *scale, pos->second / *scale, size->first / *scale,
                             size->second / *scale};
  if (!std::isfinite(now.x) || !std::isfinite(now.y) || !std::isfinite(now.width) ||
      !std::isfinite(now.height))
    return;

  const auto saved = settings.remember_window(now);
  if (!saved) {
    err << fmt::format("[boot] 保存窗口几何失败：{}\n", saved.error()) << std::flush;
    return;
  }
  if (!*saved) return;
  out << fmt::format("[boot] 窗口几何已记下 {:.0f},{:.0f} {:.0f}×{:.0f}\n", now.x, now.y, now.width,
                     now.height)
      << std::flush;
}

namespace {

// The watchers run for the life of the process and are never joined. A
// process without them would neither lock nor clear: stop instead.
template <class F>
void start_thread(const char* what, F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[boot] 无法启动%s线程：%s\n", what, e.what());
    std::abort();
  }
}

}  // namespace

void setup_app(WindowPort& w, SettingsPort& settings, AppHandle& app, const Services& services) {
  std::cout << "[boot] 窗口已建立，等待页面\n";
  restore_window(w, settings, std::cout, std::cerr);
  std::cout << std::flush;

  if (auto mode = env_text("VAULT_INPUT"); mode && *mode == "switch" && services.input)
    start_thread("输入法探针", [&app, b = services.input] { input_source::input_probe_thread(app, *b); });
  if (services.lock)
    start_thread("自动锁定", [&app, l = services.lock] { autolock::lock_watcher(*l, app); });
  if (services.clipboard)
    start_thread("剪贴板", [c = services.clipboard] { clipboard::clipboard_watcher(*c); });
}

void setup_app(shell::App& app, const Services& services) {
  ShellWindow w(app);
  ConfigFile settings;
  setup_app(w, settings, app, services);
}

namespace {

// The settings file as the exit sees it: after the file commands still
// queued (a save the page asked for just before, a settings change) have
// run, so the exit neither drops them nor races their write of the file. A
// file system that hangs gets EXIT_WAIT, then the exit goes on. The window
// is gone from the screen, its page ended, before that wait begins.
constexpr std::chrono::seconds EXIT_WAIT{5};

struct AfterFileWork final : SettingsPort {
  shell::App& app;
  ConfigFile file;
  explicit AfterFileWork(shell::App& a) : app(a) {}
  void wait() {
    if (shell::Window* w = app.window("main")) w->withdraw();
    (void)file_queue::drain(EXIT_WAIT);
  }
  config::AppConfig load() override {
    wait();
    return file.load();
  }
  std::expected<bool, std::string> remember_window(const config::Geometry& window) override {
    wait();
    return file.remember_window(window);
  }
};

}  // namespace

void handle_run_event(shell::App& app, shell::RunEvent event, Clipboard* clipboard) {
  if (event != shell::RunEvent::Exit) return;
  ShellWindow w(app);
  AfterFileWork settings(app);
  handle_exit(clipboard, w, settings, std::cout, std::cerr);
  // Also when the exit had no geometry to keep (a minimised window).
  if (shell::Window* main = app.window("main")) main->withdraw();
}

// ---- the shell's window -----------------------------------------------------
// The shell answers in logical points; the rules above take physical pixels
// with a scale factor, as the window system reports them elsewhere.

shell::Window* ShellWindow::main() { return app_.window("main"); }

namespace {

// Puts `ask` to the main window; without one every question gets the same refusal.
template <class Ask>
auto ask_window(shell::Window* w, Ask&& ask)
    -> std::expected<std::invoke_result_t<Ask&, shell::Window&>, std::string> {
  if (!w) return std::unexpected(std::string("没有窗口 main"));
  if constexpr (std::is_void_v<std::invoke_result_t<Ask&, shell::Window&>>) {
    ask(*w);
    return {};
  } else {
    return ask(*w);
  }
}

}  // namespace

bool ShellWindow::exists() { return main() != nullptr; }

std::expected<std::vector<PhysicalMonitor>, std::string> ShellWindow::monitors() {
  return ask_window(main(), [](shell::Window& w) {
    std::vector<PhysicalMonitor> out;
    for (const shell::Monitor& m : w.monitors())
      out.push_back({static_cast<std::int32_t>(std::lround(m.position.x * m.scale)),
                     static_cast<std::int32_t>(std::lround(m.position.y * m.scale)),
                     static_cast<std::uint32_t>(std::lround(m.size.width * m.scale)),
                     static_cast<std::uint32_t>(std::lround(m.size.height * m.scale)), m.scale});
    return out;
  });
}

std::expected<void, std::string> ShellWindow::set_inner_size(double width, double height) {
  return ask_window(main(), [&](shell::Window& w) { w.set_size({width, height}); });
}

std::expected<void, std::string> ShellWindow::set_outer_position(double x, double y) {
  return ask_window(main(), [&](shell::Window& w) { w.set_position({x, y}); });
}

std::expected<void, std::string> ShellWindow::set_dark_theme() { return app_.set_dark_theme(); }

std::expected<bool, std::string> ShellWindow::minimized() {
  return ask_window(main(), [](shell::Window& w) { return w.is_minimized(); });
}

std::expected<double, std::string> ShellWindow::scale_factor() {
  return ask_window(main(), [](shell::Window& w) { return w.scale_factor(); });
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> ShellWindow::outer_position() {
  return ask_window(main(), [](shell::Window& w) {
    const double s = w.scale_factor();
    const shell::Point p = w.outer_position();
    return std::pair{static_cast<std::int32_t>(std::lround(p.x * s)), static_cast<std::int32_t>(std::lround(p.y * s))};
  });
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> ShellWindow::inner_size() {
  return ask_window(main(), [](shell::Window& w) {
    const double s = w.scale_factor();
    const shell::Size z = w.inner_size();
    return std::pair{static_cast<std::uint32_t>(std::lround(z.width * s)),
                     static_cast<std::uint32_t>(std::lround(z.height * s))};
  });
}

config::AppConfig ConfigFile::load() { return config::settings_of(paths::app_data_dir()).get(); }

std::expected<bool, std::string> ConfigFile::remember_window(const config::Geometry& window) {
  config::Settings& settings = config::settings_of(paths::app_data_dir());
  if (settings.get().window == window) return false;
  // Through the owner, which every writer of the file goes through.
  auto changed = settings.change([&](config::AppConfig& now) { now.window = window; });
  if (!changed) return std::unexpected(changed.error());
  return true;
}

}  // namespace window
