/*
 * Reads the variable with getenv and returns it only when its bytes are valid UTF-8; an unset
 * variable gives nothing.
 */
#include <cstdlib>

#include "base/environment.h"
#include "base/utf8.h"

namespace tw {

std::optional<std::string> environment_variable(std::string_view name) {
  // The temporary string supplies the terminator that a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tw
