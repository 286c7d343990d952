#pragma once
// The named arguments of a page's call, read with the failure texts the page expects.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::runtime {

// Reading one named argument: "invalid args `<key>` for command `<name>`: <cause>". A payload
// that is a JSON binary value stands for a raw byte body.
Result<bool> bool_argument(const nlohmann::json& payload, std::string_view command,
                           std::string_view key);
Result<std::string> string_argument(const nlohmann::json& payload, std::string_view command,
                                    std::string_view key);
Result<std::uint64_t> u64_argument(const nlohmann::json& payload, std::string_view command,
                                   std::string_view key);
// Any JSON value under the key (component commands that store what they are given).
Result<nlohmann::json> value_argument(const nlohmann::json& payload, std::string_view command,
                                      std::string_view key);
// What the JSON reader says about a value of the wrong type.
std::string unexpected_value(const nlohmann::json& value);

}  // namespace tw::runtime
