#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace tw {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

ErrorKind os_error_kind(int code) {
  if (code == ENOENT) return ErrorKind::kNotFound;
  if (code == EEXIST) return ErrorKind::kAlreadyExists;
  return ErrorKind::kOther;
}

Error last_os_error() {
  return os_error(errno);
}

Error errno_error(int code) {
  return os_error(code);
}

}  // namespace tw
