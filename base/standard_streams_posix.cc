#include "base/standard_streams.h"

namespace tw {

void use_binary_standard_streams() {}

}  // namespace tw
