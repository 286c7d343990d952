#include "base/os_error.h"

namespace tw::base {

Error os_error(int code) {
  return Error{os_error_text(code), os_error_kind(code), code};
}

}  // namespace tw::base
