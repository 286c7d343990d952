// A failed call's errno, in the shape the Windows build gives: the system's message, then the
// code as an HRESULT of the Win32 facility.
#include <cstdio>
#include <cstring>

#include "app/control/command_arguments.h"

namespace tw::control {

Error windows_control_error(unsigned long last_error) {
  const auto code = static_cast<unsigned>(last_error);
  const unsigned hresult = code == 0 ? 0u : ((code & 0xFFFFu) | 0x80070000u);
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, " (0x%08X)", hresult);
  Error error = control_error(text + suffix);
  error.os_code = static_cast<int>(code);
  return error;
}

}  // namespace tw::control
