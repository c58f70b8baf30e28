#pragma once
// The two hooks around the life of the window "main": the setup step (put
// the window back where the user left it, pin the dark theme, start the
// watchers) and the exit handler (clear an armed copy, remember the
// geometry). The rules are here; the shell supplies the window.
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "settings/config.h"
#include "core/shell_api.h"

struct AutoLock;
struct Clipboard;
namespace input_source { struct Backend; }

namespace window {

inline constexpr double MIN_WIDTH = 860;
inline constexpr double MIN_HEIGHT = 560;
// A saved position is used only when this much of the saved width shows on
// one monitor and the top GRAB_STRIP points (where the title bar is) lie on it.
inline constexpr double LEAST_VISIBLE_WIDTH = 120;
inline constexpr double GRAB_STRIP = 40;

// A monitor in logical points.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A monitor as the shell reports it: physical pixels and its scale factor.
struct PhysicalMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
};

Rect logical(const PhysicalMonitor& m);

struct Restore {
  enum class Kind { Nothing, SizeOnly, SizeAndPosition };
  Kind kind = Kind::Nothing;
  config::Geometry geometry;  // what to apply (x, y only for SizeAndPosition)
  std::string message;
};

bool usable(const std::optional<config::Geometry>& saved);

// The restore decision for a saved geometry on the monitors there are now.
Restore decide_restore(const std::optional<config::Geometry>& saved,
                       const std::vector<Rect>& monitors);

// What the hooks ask of the window "main". Every query answers an error when
// the window system could not answer it.
struct WindowPort {
  virtual ~WindowPort() = default;
  virtual bool exists() = 0;
  virtual std::expected<std::vector<PhysicalMonitor>, std::string> monitors() = 0;
  virtual std::expected<void, std::string> set_inner_size(double width, double height) = 0;
  virtual std::expected<void, std::string> set_outer_position(double x, double y) = 0;
  virtual std::expected<void, std::string> set_dark_theme() = 0;
  virtual std::expected<bool, std::string> minimized() = 0;
  virtual std::expected<double, std::string> scale_factor() = 0;
  // Physical pixels.
  virtual std::expected<std::pair<std::int32_t, std::int32_t>, std::string> outer_position() = 0;
  virtual std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size() = 0;
};

// The settings file as the hooks use it.
struct SettingsPort {
  virtual ~SettingsPort() = default;
  virtual config::AppConfig load() = 0;
  // Records `window` as the saved geometry, as one change of the settings
  // as they are at that moment, so that whatever another writer put there
  // meanwhile (a mirror's record) stays and does not undo the geometry.
  // False when they held that geometry already and nothing was written.
  virtual std::expected<bool, std::string> remember_window(const config::Geometry& window) = 0;
};

// Steps of the setup step that concern the window: the geometry restore and
// its line, the dark theme and its line, then the flush of `out`.
void restore_window(WindowPort& w, SettingsPort& settings, std::ostream& out, std::ostream& err);

// The exit work: flush the clipboard first (also without a window), then save
// the geometry when it changed. Silent when it stops early.
void handle_exit(Clipboard* clipboard, WindowPort& w, SettingsPort& settings, std::ostream& out,
                 std::ostream& err);

// The window "main" of the shell.
class ShellWindow final : public WindowPort {
 public:
  explicit ShellWindow(shell::App& app) : app_(app) {}
  bool exists() override;
  std::expected<std::vector<PhysicalMonitor>, std::string> monitors() override;
  std::expected<void, std::string> set_inner_size(double width, double height) override;
  std::expected<void, std::string> set_outer_position(double x, double y) override;
  std::expected<void, std::string> set_dark_theme() override;
  std::expected<bool, std::string> minimized() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> outer_position() override;
  std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> inner_size() override;

 private:
  shell::Window* main();
  shell::App& app_;
};

// "config.json" of the data folder.
struct ConfigFile final : SettingsPort {
  config::AppConfig load() override;
  std::expected<bool, std::string> remember_window(const config::Geometry& window) override;
};

// What the setup step starts besides the window work.
struct Services {
  AutoLock* lock = nullptr;
  Clipboard* clipboard = nullptr;
  input_source::Backend* input = nullptr;
};

// The setup step, once, on the main thread, right after the window "main"
// exists: the first line, the window work, then (when VAULT_INPUT is exactly
// "switch") the input-source probe, the lock watcher and the clipboard
// watcher, each on a thread of its own for the life of the process.
void setup_app(WindowPort& w, SettingsPort& settings, AppHandle& app, const Services& services);
void setup_app(shell::App& app, const Services& services);

// The run-event handler: only the exit event does anything.
void handle_run_event(shell::App& app, shell::RunEvent event, Clipboard* clipboard);

}  // namespace window
