#pragma once
// Top-level windows: the Win32-shaped primitives of the desktop layer, and the listing, lookup
// and activation that every platform shares on top of them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/control/command_arguments.h"
#include "app/control/desktop.h"

namespace tw::control {

// An HWND as its 64-bit value (an X window id on Linux); 0 is no window.
using WindowHandle = std::uint64_t;

// A handle as replies carry it under `windowId`: its 64 bits as a signed integer, so every
// reply writes one window as the same number.
inline std::int64_t window_id(WindowHandle handle) {
  return static_cast<std::int64_t>(handle);
}

using Options = std::map<std::string, Json>;

// A call that reports success and, on failure, the thread's last error (0 when none was set).
struct OsCall {
  bool ok = true;
  unsigned long last_error = 0;
};

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct WindowRecord {
  std::string title;
  WindowHandle handle = 0;
  WindowRect rect;
  std::uint32_t pid = 0;
  bool minimized = false;
};

using WindowList = std::vector<WindowRecord>;

struct WindowEnumeration {
  std::vector<WindowHandle> windows;  // z-order, topmost first
  OsCall call;
};

struct RectQuery {
  WindowRect rect;
  OsCall call;
};

// GetWindowThreadProcessId: zeros when the window is gone.
struct WindowOwner {
  std::uint32_t thread_id = 0;
  std::uint32_t pid = 0;
};

class WindowApi {
 public:
  virtual ~WindowApi() = default;
  virtual WindowEnumeration enum_windows() = 0;
  virtual bool is_window_visible(WindowHandle window) = 0;
  virtual int window_text_length(WindowHandle window) = 0;
  // GetWindowTextW into a zero-filled buffer of `capacity` units: the units it copied.
  virtual std::u16string window_text(WindowHandle window, int capacity) = 0;
  virtual RectQuery window_rect(WindowHandle window) = 0;
  virtual WindowOwner window_owner(WindowHandle window) = 0;
  virtual bool is_iconic(WindowHandle window) = 0;
  virtual void restore_window(WindowHandle window) = 0;  // ShowWindow(SW_RESTORE)
  virtual std::uint32_t current_thread_id() = 0;
  virtual bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) = 0;
  virtual bool bring_window_to_top(WindowHandle window) = 0;
  virtual bool set_foreground_window(WindowHandle window) = 0;
  // OpenProcess + QueryFullProcessImageNameW: the image's full path; nothing when the process
  // cannot be opened or queried.
  virtual std::optional<std::u16string> process_image_path(std::uint32_t pid) = 0;
};

inline constexpr std::string_view kWindowUnavailableMessage =
    "The requested window is unavailable or no longer belongs to that process";
inline constexpr std::string_view kActivationRefusedMessage =
    "Windows refused to activate the exact target window";
inline constexpr std::string_view kPidRangeMessage = "Process ID is outside the supported range";

// Visible, titled windows with a non-empty rectangle, in z-order; rebuilt on every call.
Result<WindowList> enumerate_windows(WindowApi& api);

// `index` only in the objects of a window list.
Json window_object(const WindowRecord& record, std::optional<std::size_t> index = std::nullopt);

// The live window named by `window_id`/`window`, checked against `pid` when that is given.
Result<WindowRecord> resolve_target_window(WindowApi& api, const Options& options);

// Restores a minimized window, then brings exactly that window to the foreground.
Status activate_exact_window(Desktop& desktop, WindowHandle window, bool minimized);

// The last component of the process's image path; nothing when it cannot be read.
std::optional<std::string> process_image_name(WindowApi& api, std::uint32_t pid);
WindowList windows_of_process(const WindowList& windows, std::uint32_t pid);
// The process's windows, and other windows that are not in `snapshot` (all, when it is empty).
WindowList filter_new_windows(const WindowList& windows, std::uint32_t pid,
                              const std::set<WindowHandle>& snapshot);
// The first window whose process image name equals `name` under ASCII case folding.
std::optional<WindowRecord> find_window_by_image_name(WindowApi& api, const WindowList& windows,
                                                      std::string_view name);
Json launch_result(std::uint32_t pid, bool launched, const WindowList& windows);

}  // namespace tw::control
