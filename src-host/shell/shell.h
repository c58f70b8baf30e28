#pragma once
// The program's own thin shell over GTK 3 and WebKitGTK 4.1: one window
// with the embedded page, the custom scheme serving the asset table, the
// keyed command bridge, events to the page, file dialogs, reveal, the menu
// bar and the run events.
//
// This header includes no GTK: business modules (menu, window, lock …) may
// use its types and abstract interfaces from vault_core without linking
// the toolkit. Only main.cpp builds and runs the shell.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/context.h"
#include "desktop/diagnostics.h"
#include "bridge/dispatch.h"

namespace shell {

// ---- window ---------------------------------------------------------------
// All coordinates are logical points (device pixels / scale factor).
struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct Monitor {
  Point position;
  Size size;
  double scale = 1;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Top-left corner of the window's frame on the screen.
  virtual Point outer_position() const = 0;
  // The page's area (the webview), without header bar and menu bar.
  virtual Size inner_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_focused() const = 0;
  virtual void set_position(Point p) = 0;  // outer position
  virtual void set_size(Size s) = 0;       // inner size; never below the minimum
  virtual std::vector<Monitor> monitors() const = 0;
};

// ---- menu -----------------------------------------------------------------
// A toolkit-neutral menu bar; the shell builds the GTK widgets from it.
struct MenuItem {
  enum class Kind {
    Action,     // sends `id` to the menu-event hook when chosen
    Separator,
    Quit,       // asks the page, then ends the program through the normal exit (run event Exit)
    Cut, Copy, Paste, SelectAll, Undo, Redo,  // edit commands on the page
    Minimize,
    Zoom,       // maximises the window, or gives back its earlier size
    Close,      // closes the window (and so the program, as Quit does)
    About,      // the toolkit's about box with the package information
  };
  Kind kind = Kind::Action;
  std::string id;           // Action only
  std::string label;        // as shown; "_" would mark a mnemonic
  std::string accelerator;  // GTK accelerator syntax, e.g. "<Control>comma"
  std::string comments;     // About only: the about box's comment line
  // The accelerator is written beside the label but not bound: the key
  // goes to the page, which handles it the same way.
  bool shownOnly = false;
};
struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};
using Menu = std::vector<Submenu>;

// ---- application ----------------------------------------------------------
enum class RunEvent {
  Ready,  // the loop runs, the window "main" exists and setup has run
  Exit,   // the user quits; the window still exists (geometry readable)
};

// A quit the user asks for (the menu's Quit, Ctrl+Q, Close Window, the
// window's close button) reaches the menu-event hook with this id first, so
// the page can ask about unsaved work; it answers with AppHandle::answer_quit.
// A page that does not answer within QUIT_ANSWER_MS is not waited for. A
// signal (SIGTERM, SIGINT, SIGHUP) quits at once.
inline constexpr const char* QUIT_REQUEST_ID = "quit";
inline constexpr unsigned QUIT_ANSWER_MS = 3000;

class App : public AppHandle {
 public:
  // nullptr when there is no such window (or it is gone).
  virtual Window* window(std::string_view label) = 0;
  // Pins GTK's dark variant (gtk-application-prefer-dark-theme).
  virtual std::expected<void, std::string> set_dark_theme() = 0;
  // The normal exit: runs the run-event hook with Exit, then ends the loop.
  virtual void quit() = 0;
  virtual const AppContext& context() const = 0;
};

// Runs a program command and answers it through the responder, now or
// later from any thread (see responder.h); false when the name is unknown.
using CommandHandler = std::function<bool(std::string_view name, nlohmann::json args,
                                          const Managed& managed, Responder respond)>;
using MenuBuilder = std::function<Menu(App&)>;
using MenuEventHandler = std::function<void(App&, const std::string& id)>;
using PageLoadHandler = std::function<void(diagnostics::PageLoad, const std::string& url)>;
using SetupHook = std::function<void(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// Collects what start-up registers; build() makes the application.
struct Builder {
  bool dialogs = false;  // "shell:dialog_open" / "shell:dialog_save"
  bool opener = false;   // "shell:reveal" and AppHandle::open_url
  CommandHandler commands;
  AutoLock* lock = nullptr;
  Clipboard* clipboard = nullptr;
  MenuBuilder menu;
  MenuEventHandler menu_event;
  PageLoadHandler page_load;
  SetupHook setup;

  Builder& with_dialogs() { dialogs = true; return *this; }
  Builder& with_opener() { opener = true; return *this; }
  Builder& command_handler(CommandHandler h) { commands = std::move(h); return *this; }
  Builder& manage(AutoLock* l) { lock = l; return *this; }
  Builder& manage(Clipboard* c) { clipboard = c; return *this; }
  Builder& menu_builder(MenuBuilder m) { menu = std::move(m); return *this; }
  Builder& on_menu_event(MenuEventHandler h) { menu_event = std::move(h); return *this; }
  Builder& on_page_load(PageLoadHandler h) { page_load = std::move(h); return *this; }
  Builder& setup_hook(SetupHook h) { setup = std::move(h); return *this; }
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop until quit; returns the process exit status.
  virtual int run(RunEventHandler on_run_event) = 0;
  virtual App& app() = 0;
};

// Initialises GTK, runs the menu builder and prepares the web context.
std::expected<std::unique_ptr<Application>, std::string> build(Builder builder,
                                                                AppContext context);

}  // namespace shell
