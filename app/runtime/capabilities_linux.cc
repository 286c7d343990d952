/*
 * Gives the shell's origin under WebKitGTK, which serves its own scheme.
 */
#include "app/runtime/capabilities.h"

namespace tw::runtime {

std::string_view shell_origin() {
  return "vorra://vorra.localhost";
}

}  // namespace tw::runtime
