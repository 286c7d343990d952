#pragma once
// What a test reads back from the environment a process would be given.

#include <optional>
#include <string>

#include "app/platform/process.h"

namespace tw::testing {

// The value `options` sets for `name`, if it sets one.
inline std::optional<std::string> env_value(const ProcessOptions& options,
                                            const std::string& name) {
  for (const auto& [key, value] : options.environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace tw::testing
