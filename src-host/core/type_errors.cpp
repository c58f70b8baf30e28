/*
 * Builds the message for a JSON value of the wrong kind or out of range: describe_unexpected names
 * the value's kind, and its value for scalars, and the two callers below set that into their fixed
 * sentence.
 */
#include "core/type_errors.h"

#include <cstdint>

#include <fmt/format.h>

using nlohmann::json;

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: {
      std::string s = fmt::format("{}", v.get<double>());
      // fmt prints a whole double with no point, so 5.0 would read `5`; ".0" is added unless the
      // text has a point, an exponent, or the n or i of nan or inf.
      if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "bytes";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}
