// Input synthesis shared by every platform: chunked keyboard input with its checks, pointer
// actions and the input handlers.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/control/clipboard_api.h"
#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "app/control/input_api.h"
#include "base/utf16.h"

namespace tw::control {

void InputApi::sleep_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// One wheel event carries any delta that fits.
std::int64_t InputApi::max_wheel_ticks() {
  return std::numeric_limits<std::int32_t>::max() / kWheelDelta;
}

namespace {

// After a failure nothing that was pressed may stay held on the user's desktop (a modifier of a
// chord, a half-typed character): release it, without the foreground check, best effort.
void release_held_keys(InputApi& api, std::span<const KeyboardInput> sent) {
  std::vector<KeyboardInput> held;
  for (const KeyboardInput& record : sent) {
    KeyboardInput key = record;
    key.flags &= ~kKeyEventKeyUp;
    const auto it = std::find(held.begin(), held.end(), key);
    if ((record.flags & kKeyEventKeyUp) != 0) {
      if (it != held.end()) held.erase(it);
    } else if (it == held.end()) {
      held.push_back(key);
    }
  }
  if (held.empty()) return;
  std::vector<KeyboardInput> releases;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    releases.push_back({it->vk, it->scan, it->flags | kKeyEventKeyUp});
  }
  (void)api.send_input(releases);
}

std::string lost_foreground(std::size_t inserted, std::size_t total) {
  return "The target window lost foreground focus after " + std::to_string(inserted) + " of " +
         std::to_string(total) + " input events; no further input was sent";
}

std::string refused(std::size_t inserted, std::size_t total, unsigned long last_error) {
  return "Windows inserted " + std::to_string(inserted) + " of " + std::to_string(total) +
         " input events after " + std::to_string(kInputAttempts) + " attempts (Win32 error " +
         std::to_string(last_error) +
         "). SendInput may be blocked by another input thread or UIPI; Windows does not reliably "
         "report which condition caused the refusal";
}

Status send_chunks(InputApi& api, std::span<const KeyboardInput> records, bool check_foreground,
                   WindowHandle target, std::size_t& position) {
  const std::size_t total = records.size();
  while (position < total) {
    const std::size_t chunk_end = std::min(total, position + kInputChunkSize);
    int zeros = 0;
    while (position < chunk_end) {
      if (check_foreground && api.foreground_window() != target) {
        return control_error(lost_foreground(position, total));
      }
      const SendInputResult result =
          api.send_input(records.subspan(position, chunk_end - position));
      if (result.inserted > 0) {
        position += std::min<std::size_t>(result.inserted, chunk_end - position);
        zeros = 0;
        continue;
      }
      if (++zeros == kInputAttempts) {
        return control_error(refused(position, total, result.last_error));
      }
      api.sleep_ms(kInputRetryDelayMs);
    }
  }
  return {};
}

Json point_object(ScreenPoint point) {
  return Json{{"x", point.x}, {"y", point.y}};
}

Result<ScreenPoint> read_point(InputApi& api, const Options& options,
                               std::initializer_list<std::string_view> x_names,
                               std::initializer_list<std::string_view> y_names) {
  TW_ASSIGN_OR_RETURN(const auto x, integer_option(options, x_names));
  TW_ASSIGN_OR_RETURN(const auto y, integer_option(options, y_names));
  return check_screen_coordinates(api, x, y);
}

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool fits_32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

const std::string* text_value(const Options& options, const char* key) {
  const auto it = options.find(key);
  return it != options.end() && it->second.is_string() ? it->second.get_ptr<const std::string*>()
                                                       : nullptr;
}

std::vector<std::string> split_keys(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    names.push_back(text.substr(start, plus - start));
    if (plus == std::string::npos) return names;
    start = plus + 1;
  }
}

}  // namespace

Status send_input_events(InputApi& api, std::span<const KeyboardInput> records,
                         bool check_foreground, WindowHandle target) {
  std::size_t position = 0;
  auto sent = send_chunks(api, records, check_foreground, target, position);
  if (!sent) release_held_keys(api, records.first(position));
  return sent;
}

Result<ScreenPoint> check_screen_coordinates(InputApi& api, std::int64_t x, std::int64_t y) {
  if (!fits_32(x)) return invalid_argument("X coordinate is outside the supported range");
  if (!fits_32(y)) return invalid_argument("Y coordinate is outside the supported range");
  const VirtualScreen screen = api.virtual_screen();
  const std::int32_t right = saturating_add(screen.left, screen.width);
  const std::int32_t bottom = saturating_add(screen.top, screen.height);
  if (x < screen.left || x >= right || y < screen.top || y >= bottom) {
    return invalid_argument("Coordinates must be inside the current virtual desktop");
  }
  return ScreenPoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Result<WindowHandle> keyboard_target_window(Desktop& desktop, const Options& options) {
  TW_TRY(session_guard(desktop));
  if (desktop.input == nullptr) return area_unavailable("press");
  if (options.contains("window_id") || options.contains("window")) {
    if (desktop.windows == nullptr) return area_unavailable("window");
    TW_ASSIGN_OR_RETURN(auto target, resolve_target_window(*desktop.windows, options));
    TW_TRY(activate_exact_window(desktop, target.handle, target.minimized));
    return target.handle;
  }
  const WindowHandle foreground = desktop.input->foreground_window();
  if (foreground == 0) return control_error(std::string(kNoForegroundMessage));
  return foreground;
}

HandlerResult move_cursor(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  if (desktop.input == nullptr) return area_unavailable("move");
  InputApi& api = *desktop.input;
  TW_ASSIGN_OR_RETURN(const auto point, read_point(api, args.options, {"x"}, {"y"}));
  if (const OsCall moved = api.set_cursor_pos(point.x, point.y); !moved.ok) {
    return windows_control_error(moved.last_error);
  }
  return Json{{"outcome", "confirmed"}, {"point", point_object(point)}};
}

HandlerResult click_mouse(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  if (desktop.input == nullptr) return area_unavailable("click");
  InputApi& api = *desktop.input;
  TW_ASSIGN_OR_RETURN(const auto point, read_point(api, args.options, {"x"}, {"y"}));
  bool right = false;
  if (const std::string* button = text_value(args.options, "button")) {
    if (*button == "right") {
      right = true;
    } else if (*button != "left") {
      return invalid_argument("Button must be left or right");
    }
  }
  if (const OsCall moved = api.set_cursor_pos(point.x, point.y); !moved.ok) {
    return windows_control_error(moved.last_error);
  }
  api.mouse_event(right ? kMouseRightDown : kMouseLeftDown, 0);
  api.mouse_event(right ? kMouseRightUp : kMouseLeftUp, 0);
  return Json{{"outcome", "unverifiable"},
              {"point", point_object(point)},
              {"button", right ? "right" : "left"}};
}

HandlerResult drag_mouse(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  if (desktop.input == nullptr) return area_unavailable("drag");
  InputApi& api = *desktop.input;
  TW_ASSIGN_OR_RETURN(const auto from, read_point(api, args.options, {"start_x", "from_x", "x"},
                                                  {"start_y", "from_y", "y"}));
  TW_ASSIGN_OR_RETURN(const auto to,
                      read_point(api, args.options, {"end_x", "to_x"}, {"end_y", "to_y"}));
  if (const OsCall moved = api.set_cursor_pos(from.x, from.y); !moved.ok) {
    return windows_control_error(moved.last_error);
  }
  api.mouse_event(kMouseLeftDown, 0);
  if (const OsCall moved = api.set_cursor_pos(to.x, to.y); !moved.ok) {
    // The button must not stay held on the user's desktop.
    api.mouse_event(kMouseLeftUp, 0);
    return windows_control_error(moved.last_error);
  }
  api.mouse_event(kMouseLeftUp, 0);
  return Json{{"outcome", "unverifiable"}, {"from", point_object(from)}, {"to", point_object(to)}};
}

HandlerResult scroll_wheel(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  if (desktop.input == nullptr) return area_unavailable("scroll");
  InputApi& api = *desktop.input;
  const auto& options = args.options;
  auto given = integer_option(options, {"ticks", "delta_y", "delta"});
  const std::int64_t ticks = given ? *given : kDefaultScrollTicks;
  const std::string out_of_range = "Scroll amount is outside the supported range";
  if (!fits_32(ticks)) return invalid_argument(out_of_range);
  const auto x = options.find("x");
  const auto y = options.find("y");
  if (x != options.end() && y != options.end() && x->second.is_number_integer() &&
      y->second.is_number_integer()) {
    TW_ASSIGN_OR_RETURN(auto point, check_screen_coordinates(api, x->second.get<std::int64_t>(),
                                                             y->second.get<std::int64_t>()));
    if (const OsCall moved = api.set_cursor_pos(point.x, point.y); !moved.ok) {
      return windows_control_error(moved.last_error);
    }
  }
  if (!fits_32(ticks * kWheelDelta)) return invalid_argument(out_of_range);
  const std::int64_t limit = api.max_wheel_ticks();
  const std::int64_t scrolled = std::clamp(ticks, -limit, limit);
  api.mouse_event(kMouseWheel, static_cast<std::int32_t>(scrolled * kWheelDelta));
  return Json{{"outcome", "unverifiable"}, {"ticks", scrolled}};
}

HandlerResult type_text(Desktop& desktop, const ParsedArguments& args) {
  TW_ASSIGN_OR_RETURN(const auto target, keyboard_target_window(desktop, args.options));
  TW_ASSIGN_OR_RETURN(const auto text,
                      required_text_option(args.options, args.positionals, "Type requires text"));
  std::vector<KeyboardInput> records;
  for (const char16_t unit : utf8_to_utf16(text)) {
    records.push_back({0, unit, kKeyEventUnicode});
    records.push_back({0, unit, kKeyEventUnicode | kKeyEventKeyUp});
  }
  TW_TRY(send_input_events(*desktop.input, records, true, target));
  return Json{{"outcome", "unverifiable"},
              {"characters", count_scalar_values(text)},
              {"windowId", window_id(target)}};
}

HandlerResult press_keys(Desktop& desktop, const ParsedArguments& args) {
  TW_ASSIGN_OR_RETURN(const auto target, keyboard_target_window(desktop, args.options));
  std::vector<std::string> names;
  if (const std::string* key = text_value(args.options, "key")) {
    names = split_keys(*key);
  } else if (const std::string* keys = text_value(args.options, "keys")) {
    names = split_keys(*keys);
  } else {
    names = args.positionals;
  }
  if (names.empty()) return invalid_argument("Press requires at least one key");
  std::vector<std::uint16_t> codes;
  for (const auto& name : names) {
    auto code = parse_key_name(name);
    if (!code) return std::move(code).error();
    codes.push_back(*code);
  }
  std::vector<KeyboardInput> records;
  for (const std::uint16_t code : codes) records.push_back({code, 0, 0});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    records.push_back({*it, 0, kKeyEventKeyUp});
  TW_TRY(send_input_events(*desktop.input, records, true, target));
  return Json{{"outcome", "unverifiable"}, {"keys", names}, {"windowId", window_id(target)}};
}

HandlerResult paste_text(Desktop& desktop, const ParsedArguments& args) {
  TW_ASSIGN_OR_RETURN(const auto target, keyboard_target_window(desktop, args.options));
  TW_ASSIGN_OR_RETURN(const auto text,
                      required_text_option(args.options, args.positionals, "Paste requires text"));
  if (desktop.clipboard == nullptr) return area_unavailable("paste");
  ClipboardApi& clipboard = *desktop.clipboard;
  TW_ASSIGN_OR_RETURN(auto previous, get_clipboard_unicode_text(clipboard, target));
  TW_TRY(set_clipboard_unicode_text(clipboard, target, text));
  const KeyboardInput chord[] = {
      {kVkControl, 0, 0}, {kVkV, 0, 0}, {kVkV, 0, kKeyEventKeyUp}, {kVkControl, 0, kKeyEventKeyUp}};
  auto sent = send_input_events(*desktop.input, chord, true, target);
  desktop.input->sleep_ms(kPasteSettleDelayMs);
  bool restored = false;
  if (previous) restored = set_clipboard_unicode_text(clipboard, target, *previous).ok();
  if (!sent) return std::move(sent).error();
  return Json{{"outcome", "unverifiable"},
              {"characters", count_scalar_values(text)},
              {"windowId", window_id(target)},
              {"clipboardRestored", restored}};
}

}  // namespace tw::control
