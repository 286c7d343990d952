#pragma once

#include <string>
#include <system_error>

#include "base/error.h"

namespace tw {

// "<system message> (os error N)" for an errno value (POSIX) or a GetLastError value (Windows).
std::string os_error_text(int code);

// The same for the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();

// The kind a caller may branch on for a system code: missing, already there, or other.
ErrorKind os_error_kind(int code);

// The code as an error: os_error_text, its kind, and the code itself.
Error os_error(int code);
Error last_os_error();

// A C library errno value with the library's text: the same as os_error on POSIX; on Windows,
// where os_error takes GetLastError codes, "<text> (errno N)".
Error errno_error(int code);

// A std::error_code by its category: the system's codes through os_error, the C library's
// through errno_error.
Error error_code_error(const std::error_code& code);

// Windows only: a failed HRESULT, "<system message> (0x8007000E)".
Error hresult_error(long result);

}  // namespace tw
