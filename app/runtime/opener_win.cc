#include <windows.h>

#include <shellapi.h>

#include "app/runtime/opener.h"
#include "base/com_win.h"
#include "base/os_error.h"
#include "base/wide_text.h"

namespace tw::runtime {

// The shell's "open" verb with the address as the file: no command line is built from it. The
// shell has its answer when the call returns, so there is nothing to wait for afterwards.
Status open_with_default_handler(const std::string& url) {
  const std::wstring target = to_wide(url);
  initialize_com_for_shell();
  SHELLEXECUTEINFOW execution{};
  execution.cbSize = sizeof(execution);
  // The failure is reported to the caller, never in a dialog of the shell's.
  execution.fMask = SEE_MASK_FLAG_NO_UI;
  execution.lpVerb = L"open";
  execution.lpFile = target.c_str();
  execution.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&execution)) {
    return last_os_error().with_context("Windows could not open " + url);
  }
  return {};
}

Status open_and_confirm(const std::string& url, std::chrono::milliseconds) {
  return open_with_default_handler(url);
}

}  // namespace tw::runtime
