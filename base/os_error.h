#pragma once

#include <string>

#include "base/error.h"

namespace tw::base {

// "<system message> (os error N)" for an errno value (POSIX) or a GetLastError value (Windows).
std::string os_error_text(int code);

// The same for the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();

// The kind a caller may branch on for a system code: missing, already there, or other.
ErrorKind os_error_kind(int code);

// The code as an error: os_error_text, its kind, and the code itself.
Error os_error(int code);
Error last_os_error();

}  // namespace tw::base
