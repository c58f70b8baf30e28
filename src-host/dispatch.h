#pragma once
// The single handler of the page's 33 program commands: recognises the
// name, decodes the arguments by key in table order and runs the body.
//
// A body answers a CommandResult: the success value (any JSON), or the
// Chinese message that the page receives as the rejection string.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// nullopt: the name is not one of the 33 (exact bytes); the shell then
// rejects the call with unknown_command_message(name). Otherwise the
// command's answer, argument rejections included.
std::optional<CommandResult> dispatch_command(std::string_view name,
                                              const nlohmann::json& args,
                                              const Managed& managed);

// "Command {} not found"
std::string unknown_command_message(std::string_view name);

// The answer of a routed command whose body has not landed yet.
CommandResult not_built(std::string_view name);

// The JSON reader's words for a value of the wrong kind or out of range,
// e.g. "invalid type: string \"5\", expected u32" and
// "invalid value: integer `-1`, expected u32".
std::string describe_unexpected(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

// The 33 names in table order (for tests and the shell's diagnostics).
const std::array<std::string_view, 33>& command_names();
