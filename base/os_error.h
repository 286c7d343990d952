#pragma once

#include <string>

namespace tw::base {

// "<system message> (os error N)" for an errno value (POSIX) or a GetLastError value (Windows).
std::string os_error_text(int code);

// The same for the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();

}  // namespace tw::base
