/*
 * Builds Error values from system codes, and from std::error_code values by their category.
 */
#include "base/os_error.h"

namespace tw {

Error os_error(int code) {
  return Error{os_error_text(code), os_error_kind(code), code};
}

Error error_code_error(const std::error_code& code) {
  // Any other category, such as std::generic_category, is treated as a C library errno.
  if (code.category() == std::system_category()) return os_error(code.value());
  return errno_error(code.value());
}

}  // namespace tw
