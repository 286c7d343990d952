#pragma once

#include <string>

namespace tw {

// `line` and a line feed in one write, so the lines of concurrent threads do not interleave.
void write_stderr_line(const std::string& line);

// Standard output and error carry bytes unchanged: on Windows the C library would otherwise
// write every line feed as a carriage return and a line feed. Nothing to do elsewhere.
void use_binary_standard_streams();

}  // namespace tw
