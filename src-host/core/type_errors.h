#pragma once
// One wording for a value of the wrong kind, wherever JSON is read: the
// bridge's arguments, the settings file, the shell's own commands.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The JSON reader's words for a value of the wrong kind or out of range,
// e.g. "invalid type: string \"5\", expected u32" and
// "invalid value: integer `-1`, expected u32".
std::string describe_unexpected(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
