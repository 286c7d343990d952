#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "app/control/access.h"
#include "app/platform/process.h"
#include "base/com_win.h"
#include "base/utf16.h"

namespace tw::control {

namespace {

class WindowsElevationLauncher final : public ElevationLauncher {
 public:
  // GetModuleFileNameW of the process.
  Result<std::string> executable_path() override { return current_executable_path(); }

  // No arguments: the elevated copy starts like a user's launch, never "--open-at-login".
  bool launch_elevated(const std::string& executable) override {
    const std::u16string file = utf8_to_utf16(executable);
    initialize_com_for_shell();
    HINSTANCE result = ShellExecuteW(nullptr, L"runas", reinterpret_cast<LPCWSTR>(file.c_str()),
                                     nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }
};

}  // namespace

ElevationLauncher& platform_elevation_launcher() {
  static WindowsElevationLauncher launcher;
  return launcher;
}

}  // namespace tw::control
