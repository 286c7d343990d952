/*
 * launch_message writes the arguments and working directory as one JSON line ending in a newline.
 * parse_launch_message accepts only an object with an array of strings under "arguments" and a
 * string "cwd", and returns nothing for anything else.
 */
#include "app/runtime/single_instance.h"

#include <nlohmann/json.hpp>

namespace tw::runtime {

std::string launch_message(const SecondLaunch& launch) {
  const nlohmann::json message = {{"arguments", launch.arguments}, {"cwd", launch.cwd}};
  return message.dump() + "\n";
}

std::optional<SecondLaunch> parse_launch_message(const std::string& line) {
  // With exceptions off, input that is not JSON parses to a discarded value, which fails
  // is_object().
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains("arguments") || !json["arguments"].is_array() ||
      !json.contains("cwd") || !json["cwd"].is_string()) {
    return std::nullopt;
  }
  SecondLaunch launch;
  for (const auto& a : json["arguments"]) {
    // One element that is not a string rejects the whole message; keys other than "arguments" and
    // "cwd" are ignored.
    if (!a.is_string()) return std::nullopt;
    launch.arguments.push_back(a.get<std::string>());
  }
  launch.cwd = json["cwd"].get<std::string>();
  return launch;
}

std::string single_instance_name(const std::string& identifier) {
  return "tesselwick-" + identifier;
}

}  // namespace tw::runtime
