// ShellExecuteExW "open", as the launch and browser commands hand files and addresses over.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "app/control/launch_api.h"
#include "base/com_win.h"
#include "base/utf16.h"

namespace tw::control {

namespace {

// Converts UTF-8 to UTF-16 for the wide Windows calls, copying each 16-bit unit into a wchar_t,
// which is 16 bits on Windows.
std::wstring wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

class ShellLaunch final : public LaunchApi {
 public:
  // SEE_MASK_NOCLOSEPROCESS returns the process handle, which the caller owns and closes with
  // close_handle; absent parameters become a null lpParameters rather than an empty string. A
  // failed call returns GetLastError with a zero handle.
  ShellExecution shell_execute(const std::string& file,
                               const std::optional<std::string>& parameters) override {
    const std::wstring wide_file = wide(file);
    const std::wstring wide_parameters = parameters ? wide(*parameters) : std::wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.hwnd = nullptr;
    info.lpVerb = L"open";
    info.lpFile = wide_file.c_str();
    info.lpParameters = parameters ? wide_parameters.c_str() : nullptr;
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNOACTIVATE;
    // COM is set up on the calling thread right before the shell call; the Windows test checks it
    // is left as an apartment thread.
    initialize_com_for_shell();
    if (!ShellExecuteExW(&info)) return {{false, GetLastError()}, 0};
    return {{}, reinterpret_cast<ProcessHandle>(info.hProcess)};
  }

  std::uint32_t process_id(ProcessHandle process) override {
    return GetProcessId(reinterpret_cast<HANDLE>(process));
  }

  OsCall close_handle(ProcessHandle process) override {
    if (CloseHandle(reinterpret_cast<HANDLE>(process))) return {};
    return {false, GetLastError()};
  }

  void sleep_ms(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }
};

}  // namespace

// Reads the variable through the wide CRT call so non-ASCII values survive; an unset variable
// gives nullopt.
std::optional<std::filesystem::path> environment_path(const char* name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

// One ShellLaunch serves the whole process, built on first use; callers get a pointer they do not
// own.
LaunchApi* platform_launch() {
  static ShellLaunch launch;
  return &launch;
}

}  // namespace tw::control
