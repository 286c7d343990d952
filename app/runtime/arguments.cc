#include "app/runtime/arguments.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tw::runtime {

namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// The value under the key, or the failure of a bytes payload / a missing key.
Result<const nlohmann::json*> lookup(const nlohmann::json& payload, std::string_view command,
                                     std::string_view key) {
  if (payload.is_binary()) {
    return make_error(invalid_args(command, key,
                                   "command " + std::string(command) +
                                       " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  if (payload.is_object()) {
    if (const auto it = payload.find(key); it != payload.end()) return &*it;
  }
  return make_error(invalid_args(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key)));
}

Error type_error(std::string_view command, std::string_view key, const nlohmann::json& found,
                 std::string_view expected) {
  return make_error(
      invalid_args(command, key,
                   (found.is_number_integer() ? "invalid value: " : "invalid type: ") +
                       unexpected_value(found) + ", expected " + std::string(expected)));
}

std::string format_float(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string unexpected_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + nlohmann::json(value.get<std::string>())
                             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

Result<bool> bool_argument(const nlohmann::json& payload, std::string_view command,
                           std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  if (!(*value)->is_boolean()) return type_error(command, key, **value, "a boolean");
  return (*value)->get<bool>();
}

Result<std::string> string_argument(const nlohmann::json& payload, std::string_view command,
                                    std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  if (!(*value)->is_string()) return type_error(command, key, **value, "a string");
  return (*value)->get<std::string>();
}

Result<std::uint64_t> u64_argument(const nlohmann::json& payload, std::string_view command,
                                   std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  // A JSON reader keeps 5e3 and 5000.0 as floating point: neither is an integer here.
  if ((*value)->is_number_unsigned()) return (*value)->get<std::uint64_t>();
  if ((*value)->is_number_integer() && (*value)->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>((*value)->get<std::int64_t>());
  }
  return type_error(command, key, **value, "u64");
}

Result<nlohmann::json> value_argument(const nlohmann::json& payload, std::string_view command,
                                      std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  return **value;
}

}  // namespace tw::runtime
