#pragma once
// Pointer and keyboard primitives of the desktop layer, shaped like SendInput, SetCursorPos,
// mouse_event and GetSystemMetrics, and the shared pieces the input handlers are built from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/control/window_list_api.h"

namespace tw::control {

// One INPUT_KEYBOARD record; time and extra information are always 0.
struct KeyboardInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyboardInput&) const = default;
};

inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;    // KEYEVENTF_KEYUP
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;  // KEYEVENTF_UNICODE

inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkV = 0x56;
inline constexpr std::uint16_t kVkNoName = 0xFC;

inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseWheel = 0x0800;

inline constexpr std::size_t kInputChunkSize = 32;
inline constexpr int kInputAttempts = 3;
inline constexpr int kInputRetryDelayMs = 10;
inline constexpr int kPasteSettleDelayMs = 50;
inline constexpr std::int64_t kDefaultScrollTicks = -3;
inline constexpr std::int32_t kWheelDelta = 120;

// SetLastError(0) + SendInput, then GetLastError.
struct SendInputResult {
  std::uint32_t inserted = 0;
  unsigned long last_error = 0;
};

// SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class InputApi {
 public:
  virtual ~InputApi() = default;
  virtual WindowHandle foreground_window() = 0;
  virtual SendInputResult send_input(std::span<const KeyboardInput> records) = 0;
  virtual VirtualScreen virtual_screen() = 0;
  virtual OsCall set_cursor_pos(std::int32_t x, std::int32_t y) = 0;
  virtual void mouse_event(std::uint32_t flags, std::int32_t data) = 0;
  virtual void sleep_ms(int milliseconds);
  // The most wheel notches one request turns; a larger scroll stops there and says so.
  virtual std::int64_t max_wheel_ticks();
};

inline constexpr std::string_view kNoForegroundMessage =
    "Windows has no foreground window for keyboard input";

// Sends in chunks of 32 with the foreground check before every call and three attempts 10 ms
// apart. After a failure, keys that were pressed and not released are released (best effort).
Status send_input_events(InputApi& api, std::span<const KeyboardInput> records,
                         bool check_foreground, WindowHandle target);

Result<ScreenPoint> check_screen_coordinates(InputApi& api, std::int64_t x, std::int64_t y);

// The window named by the options, activated; else the foreground window.
Result<WindowHandle> keyboard_target_window(Desktop& desktop, const Options& options);

// The virtual-key code of a key name (case-insensitive), or "Unsupported key name".
Result<std::uint16_t> parse_key_name(std::string_view name);

}  // namespace tw::control
