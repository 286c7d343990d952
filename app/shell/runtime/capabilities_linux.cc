/*
 * Supplies the fixed custom-scheme origin that the shell's pages use.
 */
#include "app/shell/runtime/capabilities.h"

namespace tw::shell {

std::string_view shell_origin() { return "vorra://vorra.localhost"; }

}  // namespace tw::shell
