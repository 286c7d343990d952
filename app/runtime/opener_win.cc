#include <windows.h>

#include <shellapi.h>

#include "app/runtime/opener.h"
#include "base/com_win.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

// The shell's "open" verb with the address as the file: no command line is built from it.
Status open_with_default_handler(const std::string& url) {
  const std::wstring target = to_wide(url);
  initialize_com_for_shell();
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    return last_os_error().with_context("Windows could not open " + url);
  }
  return {};
}

}  // namespace tw::runtime
