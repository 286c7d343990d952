#pragma once

namespace tw {

// Standard output and error carry bytes unchanged: on Windows the C library would otherwise
// write every line feed as a carriage return and a line feed. Nothing to do elsewhere.
void use_binary_standard_streams();

}  // namespace tw
