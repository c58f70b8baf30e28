#pragma once
// What the shell offers the business modules (menu, window, lock …): the
// window, a toolkit-neutral menu, the run events and the application, as
// abstract interfaces and plain types. No GTK here, so those modules build
// and are tested without linking the toolkit; the shell implements them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/context.h"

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
  // Shows the window again when minimised, raised above the others and
  // given the keyboard, as far as the window manager allows.
  virtual void present() = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  // Takes the window off the screen for good and ends its page, at once:
  // an exit does this before it waits for any file work, since a thread
  // held by a disk that stopped answering can keep the process (and with
  // it a window left mapped) alive for as long as the disk is silent.
  virtual void withdraw() {}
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

}  // namespace shell
