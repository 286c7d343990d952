/*
 * Reads the variable in two GetEnvironmentVariableW calls: the first asks for the size including
 * the terminator, the second fills a buffer of that size, and the text is then converted to UTF-8.
 */
#include <windows.h>

#include "base/environment.h"
#include "base/wide_text.h"

namespace tw {

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = to_wide(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  SetLastError(ERROR_SUCCESS);
  // If the value grew since the first call, this answers the larger size, which is at least
  // `needed`, and the read is given up.
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  // A set but empty variable answers 0 too, without an error.
  if ((length == 0 && GetLastError() != ERROR_SUCCESS) || length >= needed) return std::nullopt;
  return to_utf8(std::wstring_view(value.data(), length));
}

}  // namespace tw
