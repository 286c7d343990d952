// SendInput, SetCursorPos, mouse_event and the virtual-desktop metrics, passed straight through.
#include <vector>

#include "app/control/input_api.h"

#include <windows.h>

namespace tw::control {

namespace {

class WindowsInput final : public InputApi {
 public:
  WindowHandle foreground_window() override {
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
  }

  SendInputResult send_input(std::span<const KeyboardInput> records) override {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = records[i].vk;
      inputs[i].ki.wScan = records[i].scan;
      inputs[i].ki.dwFlags = records[i].flags;
      inputs[i].ki.time = 0;
      inputs[i].ki.dwExtraInfo = 0;
    }
    SetLastError(0);
    const UINT inserted =
        SendInput(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(sizeof(INPUT)));
    return {inserted, inserted == 0 ? GetLastError() : 0};
  }

  VirtualScreen virtual_screen() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  OsCall set_cursor_pos(std::int32_t x, std::int32_t y) override {
    if (SetCursorPos(x, y)) return {};
    return {false, GetLastError()};
  }

  void mouse_event(std::uint32_t flags, std::int32_t data) override {
    ::mouse_event(flags, 0, 0, static_cast<DWORD>(data), 0);
  }
};

}  // namespace

InputApi* platform_input() {
  static WindowsInput input;
  return &input;
}

}  // namespace tw::control
