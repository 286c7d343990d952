/*
 * Writes one line to standard error, flushed at once so that none of it stays buffered.
 */
#include "base/standard_streams.h"

#include <cstdio>

namespace tw {

void write_stderr_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tw
