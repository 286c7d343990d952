// The window primitives, passed straight through to user32 and kernel32.
#include <vector>

#include "app/control/window_list_win.h"

namespace tw::control {

namespace {

HWND hwnd(WindowHandle handle) {
  // Goes through uintptr_t so that the 64-bit handle becomes the pointer-sized HWND it came from.
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
}

// Callback for EnumWindows: the LPARAM is the address of the result vector, and returning TRUE
// keeps the walk going to the last window.
BOOL CALLBACK collect(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<WindowHandle>*>(list)->push_back(
      static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)));
  return TRUE;
}

class WindowsWindows final : public WindowApi {
 public:
  WindowEnumeration enum_windows() override { return enum_top_level_windows(); }

  bool is_window_visible(WindowHandle window) override {
    return IsWindowVisible(hwnd(window)) != 0;
  }

  int window_text_length(WindowHandle window) override {
    return GetWindowTextLengthW(hwnd(window));
  }

  std::u16string window_text(WindowHandle window, int capacity) override {
    // A non-positive capacity would mean an empty buffer, so the function returns before making
    // the call.
    if (capacity <= 0) return {};
    std::vector<wchar_t> buffer(static_cast<std::size_t>(capacity), L'\0');
    const int copied = GetWindowTextW(hwnd(window), buffer.data(), capacity);
    // GetWindowTextW returns the number of characters copied without the terminator; 0 covers both
    // an empty title and a failure, and either one gives an empty string.
    if (copied <= 0) return {};
    return std::u16string(buffer.begin(), buffer.begin() + copied);
  }

  RectQuery window_rect(WindowHandle window) override {
    RectQuery result;
    RECT rect{};
    // Cleared first so that a failure reports the error GetWindowRect set, not one left behind by
    // an earlier call.
    SetLastError(0);
    if (!GetWindowRect(hwnd(window), &rect)) {
      result.call = {false, GetLastError()};
      return result;
    }
    result.rect = {rect.left, rect.top, rect.right, rect.bottom};
    return result;
  }

  WindowOwner window_owner(WindowHandle window) override {
    DWORD pid = 0;
    const DWORD thread = GetWindowThreadProcessId(hwnd(window), &pid);
    return {thread, pid};
  }

  bool is_iconic(WindowHandle window) override { return IsIconic(hwnd(window)) != 0; }

  void restore_window(WindowHandle window) override { ShowWindow(hwnd(window), SW_RESTORE); }

  std::uint32_t current_thread_id() override { return GetCurrentThreadId(); }

  bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) override {
    return AttachThreadInput(from, to, attach ? TRUE : FALSE) != 0;
  }

  bool bring_window_to_top(WindowHandle window) override {
    return BringWindowToTop(hwnd(window)) != 0;
  }

  bool set_foreground_window(WindowHandle window) override {
    return SetForegroundWindow(hwnd(window)) != 0;
  }

  std::optional<std::u16string> process_image_path(std::uint32_t pid) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    // 32768 wide characters hold the longest extended-length path plus its terminator.
    std::vector<wchar_t> buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    // size goes in as the buffer length and comes back as the number of characters written without
    // the terminator, which bounds the returned string.
    const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
    // Closed before the result is checked, so the handle is released on both paths.
    CloseHandle(process);
    if (!ok) return std::nullopt;
    return std::u16string(buffer.begin(), buffer.begin() + size);
  }
};

}  // namespace

WindowEnumeration enum_top_level_windows(EnumWindowsCall call) {
  WindowEnumeration result;
  SetLastError(0);
  // Windows collected before a false return stay in result.windows.
  if (!call(collect, reinterpret_cast<LPARAM>(&result.windows))) {
    result.call = {false, GetLastError()};
  }
  return result;
}

WindowApi* platform_windows() {
  // A single instance, built on the first call and shared by every caller.
  static WindowsWindows windows;
  return &windows;
}

}  // namespace tw::control
