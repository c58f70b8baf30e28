#pragma once
// What command bodies may ask of the running application, without seeing
// GTK: the shell implements it (shell/app.cpp); tests use a fake.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Runs `task` on the main thread: at once when called there, else posted
  // to the event loop. Safe from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Sends a named event to the page. Safe from any thread (delivered on the
  // main thread, in order).
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Hands `url` to the default browser. The caller has already decided that
  // the address may be opened. A failure is a sentence of its own, in words
  // (the page puts what the user tried before it).
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  virtual const PackageInfo& package() const = 0;

  // The page's answer to a quit the user asked for (the menu event "quit"):
  // `now` ends the program through the normal exit; otherwise the page asks
  // the user first, and the host stops waiting for an answer.
  virtual void answer_quit(bool now) = 0;
};
