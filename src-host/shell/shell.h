#pragma once
// The program's own thin shell over GTK 3 and WebKitGTK 4.1: one window
// with the embedded page, the custom scheme serving the asset table, the
// keyed command bridge, events to the page, file dialogs, reveal, the menu
// bar and the run events.
//
// This header includes no GTK. The window, menu and application types the
// business modules use are core/shell_api.h's; only main.cpp builds and
// runs the shell.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/shell_api.h"
#include "desktop/diagnostics.h"
#include "bridge/dispatch.h"

namespace shell {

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
