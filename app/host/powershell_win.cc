/*
 * Windows values: a semicolon-separated quoted PATH, pwsh.exe, and powershell.exe.
 */
#include "app/host/powershell.h"

namespace tw::host {

SearchPathSyntax platform_search_path_syntax() {
  return {';', true};
}
std::string_view powershell_file_name() {
  return "pwsh.exe";
}
std::string_view fallback_shell() {
  return "powershell.exe";
}

}  // namespace tw::host
