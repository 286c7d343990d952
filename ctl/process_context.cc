#include "ctl/process_context.h"

#include "base/environment.h"
#include "base/standard_streams.h"

namespace tw::ctl {

std::optional<std::string> environment_variable(std::string_view name) {
  return tw::environment_variable(name);
}

void prepare_standard_streams() {
  use_binary_standard_streams();
}

}  // namespace tw::ctl
