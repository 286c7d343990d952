#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The variable's value as UTF-8 (read as UTF-16 on Windows, where the narrow call would give
// the ANSI code page); nothing when it is unset or not valid Unicode. Set but empty is "".
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace tw
