// Window listing, lookup and activation, shared by every platform.
#include <algorithm>
#include <vector>

#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "app/control/input_api.h"
#include "app/control/window_list_api.h"
#include "base/utf16.h"

namespace tw::control {

Result<WindowList> enumerate_windows(WindowApi& api) {
  WindowEnumeration listing = api.enum_windows();
  if (!listing.call.ok && listing.call.last_error != 0) {
    return windows_control_error(listing.call.last_error);
  }
  WindowList windows;
  for (const WindowHandle handle : listing.windows) {
    if (!api.is_window_visible(handle)) continue;
    const int length = api.window_text_length(handle);
    if (length <= 0) continue;
    const std::u16string title = api.window_text(handle, length + 1);
    if (title.empty()) continue;
    const RectQuery rect = api.window_rect(handle);
    if (!rect.call.ok && rect.call.last_error != 0) continue;
    const WindowRect r = rect.call.ok ? rect.rect : WindowRect{};
    if (!(r.left < r.right && r.top < r.bottom)) continue;
    WindowRecord record;
    record.title = utf16_to_utf8_lossy(title);
    record.handle = handle;
    record.rect = r;
    record.pid = api.window_owner(handle).pid;
    record.minimized = api.is_iconic(handle);
    windows.push_back(std::move(record));
  }
  return windows;
}

Json window_object(const WindowRecord& record, std::optional<std::size_t> index) {
  const auto width = static_cast<std::int64_t>(record.rect.right) - record.rect.left;
  const auto height = static_cast<std::int64_t>(record.rect.bottom) - record.rect.top;
  Json object = Json::object();
  object["bounds"] =
      Json{{"x", record.rect.left}, {"y", record.rect.top}, {"width", width}, {"height", height}};
  if (index) object["index"] = *index;
  object["minimized"] = record.minimized;
  object["pid"] = record.pid;
  object["title"] = record.title;
  object["windowId"] = window_id(record.handle);
  return object;
}

Result<WindowRecord> resolve_target_window(WindowApi& api, const Options& options) {
  auto id = integer_option(options, {"window_id", "window"});
  if (!id) return std::move(id).error();
  std::optional<std::uint32_t> pid_filter;
  if (const auto it = options.find("pid"); it != options.end() && it->second.is_number_integer()) {
    const auto pid = it->second.get<std::int64_t>();
    if (pid < 0 || pid > 0xFFFFFFFFLL) return invalid_argument(std::string(kPidRangeMessage));
    pid_filter = static_cast<std::uint32_t>(pid);
  }
  auto windows = enumerate_windows(api);
  if (!windows) return std::move(windows).error();
  for (const WindowRecord& record : *windows) {
    if (record.handle != static_cast<WindowHandle>(*id)) continue;
    if (pid_filter && record.pid != *pid_filter) continue;
    return record;
  }
  return control_error(std::string(kWindowUnavailableMessage));
}

Status activate_exact_window(Desktop& desktop, WindowHandle window, bool minimized) {
  if (desktop.windows == nullptr || desktop.input == nullptr) return area_unavailable("window");
  WindowApi& api = *desktop.windows;
  InputApi& input = *desktop.input;
  if (minimized) api.restore_window(window);

  const WindowHandle foreground = input.foreground_window();
  const std::uint32_t self = api.current_thread_id();
  const std::uint32_t foreground_thread =
      foreground == 0 ? 0 : api.window_owner(foreground).thread_id;
  const std::uint32_t target_thread = api.window_owner(window).thread_id;
  std::vector<std::uint32_t> attached;
  for (const std::uint32_t thread : {foreground_thread, target_thread}) {
    if (thread == 0 || thread == self) continue;
    if (std::find(attached.begin(), attached.end(), thread) != attached.end()) continue;
    api.attach_thread_input(self, thread, true);
    attached.push_back(thread);
  }
  api.bring_window_to_top(window);
  api.set_foreground_window(window);
  for (const std::uint32_t thread : attached) api.attach_thread_input(self, thread, false);

  if (input.foreground_window() != window) {
    // A synthesised key makes this thread the last input source, which the foreground lock
    // honours.
    const KeyboardInput nudge[] = {{kVkNoName, 0, 0}, {kVkNoName, 0, kKeyEventKeyUp}};
    TW_TRY(send_input_events(input, nudge, false, window));
    api.set_foreground_window(window);
  }
  if (input.foreground_window() == window) return {};
  return control_error(std::string(kActivationRefusedMessage));
}

HandlerResult list_windows(Desktop& desktop) {
  if (desktop.windows == nullptr) return area_unavailable("window");
  auto windows = enumerate_windows(*desktop.windows);
  if (!windows) return std::move(windows).error();
  Json list = Json::array();
  for (std::size_t i = 0; i < windows->size(); ++i) list.push_back(window_object((*windows)[i], i));
  return Json{{"windows", std::move(list)}};
}

HandlerResult activate_window(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  if (desktop.windows == nullptr) return area_unavailable("window");
  auto target = resolve_target_window(*desktop.windows, args.options);
  if (!target) return std::move(target).error();
  TW_TRY(activate_exact_window(desktop, target->handle, target->minimized));
  return Json{{"outcome", "confirmed"}, {"windowId", window_id(target->handle)}};
}

std::optional<std::string> process_image_name(WindowApi& api, std::uint32_t pid) {
  const auto path = api.process_image_path(pid);
  if (!path) return std::nullopt;
  const std::string text = utf16_to_utf8_lossy(*path);
  const auto slash = text.find_last_of("\\/");
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

WindowList windows_of_process(const WindowList& windows, std::uint32_t pid) {
  WindowList kept;
  for (const auto& record : windows) {
    if (record.pid == pid) kept.push_back(record);
  }
  return kept;
}

WindowList filter_new_windows(const WindowList& windows, std::uint32_t pid,
                              const std::set<WindowHandle>& snapshot) {
  WindowList kept;
  for (const auto& record : windows) {
    if (record.pid == pid || !snapshot.contains(record.handle)) kept.push_back(record);
  }
  return kept;
}

namespace {
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}
}  // namespace

std::optional<WindowRecord> find_window_by_image_name(WindowApi& api, const WindowList& windows,
                                                      std::string_view name) {
  for (const auto& record : windows) {
    const auto image = process_image_name(api, record.pid);
    if (image && ascii_equal_ignoring_case(*image, name)) return record;
  }
  return std::nullopt;
}

Json launch_result(std::uint32_t pid, bool launched, const WindowList& windows) {
  Json list = Json::array();
  for (const auto& record : windows) list.push_back(window_object(record));
  return Json{{"launched", launched}, {"pid", pid}, {"windows", std::move(list)}};
}

}  // namespace tw::control
