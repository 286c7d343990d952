/*
 * POSIX values: a colon-separated unquoted PATH, pwsh, and /bin/sh.
 */
#include "app/host/powershell.h"

namespace tw::host {

SearchPathSyntax platform_search_path_syntax() {
  return {':', false};
}
std::string_view powershell_file_name() {
  return "pwsh";
}
std::string_view fallback_shell() {
  return "/bin/sh";
}

}  // namespace tw::host
