#pragma once
// The single handler of the page's program commands (the table in
// dispatch.cpp): recognises the name, decodes the arguments by key in table
// order and runs the body.
//
// A body answers a CommandResult: the success value (any JSON), or the
// Chinese message that the page receives as the rejection string. The file
// commands run on the file worker (file_queue.h) and answer from there; a
// body that answers later by other means takes a Responder (responder.h).
#include <span>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/responder.h"
#include "core/type_errors.h"

struct AutoLock;   // lock.h
struct Clipboard;  // clipboard.h
class AppHandle;   // app_handle.h

// The managed states and the application handle, supplied by the shell
// (never by the page). Commands that do not use them ignore them.
struct Managed {
  AutoLock* lock = nullptr;
  Clipboard* clipboard = nullptr;
  AppHandle* app = nullptr;
};

// Runs a command and answers it through `respond`, exactly once: most
// commands before this returns, the file commands later from the file
// worker (in the order they came), deferred bodies whenever they finish.
// False when the name is not one of the commands (exact bytes); nothing is
// answered then and the shell rejects the call with
// unknown_command_message(name).
bool dispatch_command(std::string_view name, nlohmann::json args, const Managed& managed,
                      Responder respond);

// The same, waiting for the answer (tests and other callers off the main
// loop). nullopt: not a command.
std::optional<CommandResult> dispatch_command(std::string_view name,
                                              const nlohmann::json& args,
                                              const Managed& managed);

// "Command {} not found"
std::string unknown_command_message(std::string_view name);

// The answer of a routed command whose body has not landed yet.
CommandResult not_built(std::string_view name);

// The names in table order (for tests and the shell's diagnostics).
std::span<const std::string_view> command_names();

// An argument value that is not valid text: a string from the page with a
// lone UTF-16 surrogate, which no UTF-8 text can carry. The shell puts
// this marker in its place (a value JSON text cannot produce), and every
// decoding rule refuses it as NOT_TEXT under the key's own name.
nlohmann::json invalid_text_marker();
bool is_invalid_text(const nlohmann::json& value);
inline constexpr const char* NOT_TEXT = "参数不是有效的文本：含有不成对的 UTF-16 代理项";
