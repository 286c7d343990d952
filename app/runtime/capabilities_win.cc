/*
 * Returns the fixed origin that the shell's page is served from.
 */
#include "app/runtime/capabilities.h"

namespace tw::runtime {

std::string_view shell_origin() {
  return "http://vorra.localhost";
}

}  // namespace tw::runtime
