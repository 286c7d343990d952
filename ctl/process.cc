#include "ctl/process.h"

#include "base/environment.h"

namespace tw::ctl {

std::optional<std::string> environment_variable(std::string_view name) {
  return base::environment_variable(name);
}

}  // namespace tw::ctl
