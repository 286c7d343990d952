#include "base/standard_streams.h"

namespace tw::base {

void use_binary_standard_streams() {}

}  // namespace tw::base
