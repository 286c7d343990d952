// Linux stand-in for the window primitives: the window manager's client list and EWMH hints.
// X has no per-thread input state, so a window's "thread" is its client's process id and
// attaching input is a no-op; activation goes through the window manager.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/control/window_list_api.h"
#include "app/control/x11_connection.h"
#include "base/utf16.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace tw::control {

namespace {

using x11::atom;
using x11::control_display;
using x11::read_longs;
using x11::read_property;

// The last error reported when a window query fails on the server, for example because the window
// is gone.
constexpr unsigned long kNoWindowError = ENOENT;
constexpr long kIconicState = 3;

Window xid(WindowHandle handle) {
  return static_cast<Window>(handle);
}

// Returns UTF-8. It uses _NET_WM_NAME when that holds 8-bit UTF8_STRING data, and otherwise
// converts WM_NAME with Xutf8TextPropertyToTextList; a non-negative result is accepted, so a
// conversion that left some characters unconverted still yields a title. The trap throws away
// whatever was read if any request failed, for instance when the window vanished during the read.
std::string window_title(Display* display, Window window) {
  if (const auto name = read_property(display, window, atom(display, "_NET_WM_NAME"),
                                      atom(display, "UTF8_STRING"))) {
    if (name->format == 8 && !name->data.empty()) {
      return std::string(name->data.begin(), name->data.end());
    }
  }
  std::string title;
  XTextProperty property{};
  x11::ErrorTrap trap(display);
  if (XGetWMName(display, window, &property) != 0 && property.value != nullptr) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list) {
      if (count > 0 && list[0] != nullptr) title = list[0];
      XFreeStringList(list);
    }
    XFree(property.value);
  }
  return trap.failed() ? std::string() : title;
}

// Takes the first _NET_WM_PID value. Otherwise it asks the X-Resource extension for the client's
// pid and keeps the last positive one reported. Returns 0 when neither source answers or when a
// request failed.
std::uint32_t window_pid(Display* display, Window window) {
  const auto pids = read_longs(display, window, "_NET_WM_PID");
  if (!pids.empty()) return static_cast<std::uint32_t>(pids[0]);
  // Clients that set no _NET_WM_PID: ask the server which process owns the window.
  int event_base = 0;
  int error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return 0;
  XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::uint32_t pid = 0;
  x11::ErrorTrap trap(display);
  if (XResQueryClientIds(display, 1, &query, &count, &ids) == Success) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) {
        const pid_t found = XResGetClientPid(&ids[i]);
        if (found > 0) pid = static_cast<std::uint32_t>(found);
      }
    }
    XResClientIdsDestroy(count, ids);
  }
  return trap.failed() ? 0 : pid;
}

// Minimized when EWMH marks the window hidden, or when the first value of its ICCCM WM_STATE is
// IconicState.
bool iconic(Display* display, Window window) {
  const Atom hidden = atom(display, "_NET_WM_STATE_HIDDEN");
  for (const unsigned long state : read_longs(display, window, "_NET_WM_STATE")) {
    if (state == hidden) return true;
  }
  const auto wm_state = read_longs(display, window, "WM_STATE");
  return !wm_state.empty() && static_cast<long>(wm_state[0]) == kIconicState;
}

// A _NET_ACTIVE_WINDOW property on the root, whatever its value, is read as a window manager that
// manages focus.
bool has_window_manager_focus(Display* display) {
  return read_property(display, DefaultRootWindow(display), atom(display, "_NET_ACTIVE_WINDOW"))
      .has_value();
}

// The window manager acts asynchronously; these calls are synchronous on Windows.
template <class Done>
bool wait_for(Done done) {
  // Up to 50 checks 10 ms apart plus one last check, so a wait gives up after about half a second.
  for (int i = 0; i < 50; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class X11Windows final : public WindowApi {
 public:
  WindowEnumeration enum_windows() override {
    WindowEnumeration result;
    Display* display = control_display();
    if (display == nullptr) {
      result.call = {false, x11::kNoDisplayError};
      return result;
    }
    const Window root = DefaultRootWindow(display);
    // Presence is tested separately, so a window manager that publishes an empty stacking list
    // yields no windows rather than the raw tree.
    if (read_property(display, root, atom(display, "_NET_CLIENT_LIST_STACKING"))) {
      for (const unsigned long window : read_longs(display, root, "_NET_CLIENT_LIST_STACKING")) {
        result.windows.push_back(window);
      }
    } else {
      Window root_return = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      // Without that list the root's children are used, including windows that are not mapped.
      if (XQueryTree(display, root, &root_return, &parent, &children, &count) != 0 && children) {
        result.windows.assign(children, children + count);
        XFree(children);
      }
    }
    // Both lists run bottom to top; Windows reports topmost first.
    std::reverse(result.windows.begin(), result.windows.end());
    return result;
  }

  bool is_window_visible(WindowHandle window) override {
    Display* display = control_display();
    if (display == nullptr) return false;
    XWindowAttributes attributes{};
    x11::ErrorTrap trap(display);
    const bool known = XGetWindowAttributes(display, xid(window), &attributes) != 0;
    if (trap.failed() || !known) return false;
    // A minimized window stays "visible" on Windows; X unmaps it.
    return attributes.map_state == IsViewable || iconic(display, xid(window));
  }

  int window_text_length(WindowHandle window) override {
    Display* display = control_display();
    if (display == nullptr) return 0;
    // Counted in UTF-16 units, the same units window_text cuts by, so the length plus one is
    // enough capacity for the whole title.
    return static_cast<int>(utf8_to_utf16(window_title(display, xid(window))).size());
  }

  std::u16string window_text(WindowHandle window, int capacity) override {
    Display* display = control_display();
    // A capacity of 1 or less leaves no room beside the terminator slot. With capacity 6, a title
    // terminal comes back as termi.
    if (display == nullptr || capacity <= 1) return {};
    std::u16string title = utf8_to_utf16(window_title(display, xid(window)));
    if (title.size() > static_cast<std::size_t>(capacity - 1)) title.resize(capacity - 1);
    return title;
  }

  RectQuery window_rect(WindowHandle window) override {
    RectQuery result;
    Display* display = control_display();
    if (display == nullptr) {
      result.call = {false, x11::kNoDisplayError};
      return result;
    }
    XWindowAttributes attributes{};
    int x = 0;
    int y = 0;
    Window child = None;
    x11::ErrorTrap trap(display);
    const bool known = XGetWindowAttributes(display, xid(window), &attributes) != 0 &&
                       XTranslateCoordinates(display, xid(window), DefaultRootWindow(display), 0, 0,
                                             &x, &y, &child) != 0;
    if (trap.failed() || !known) {
      result.call = {false, kNoWindowError};
      return result;
    }
    // Like GetWindowRect, the rectangle includes the frame the window manager drew around it.
    auto extents = read_longs(display, xid(window), "_NET_FRAME_EXTENTS");
    // EWMH orders the extents left, right, top, bottom, and missing values are padded with 0. With
    // x 100, y 50, a 640 by 480 window and extents 2, 2, 30, 2, the rect is left 98, top 20, right
    // 742, bottom 532.
    extents.resize(4, 0);
    result.rect.left = x - static_cast<int>(extents[0]);
    result.rect.right = x + attributes.width + static_cast<int>(extents[1]);
    result.rect.top = y - static_cast<int>(extents[2]);
    result.rect.bottom = y + attributes.height + static_cast<int>(extents[3]);
    return result;
  }

  WindowOwner window_owner(WindowHandle window) override {
    Display* display = control_display();
    if (display == nullptr) return {};
    const std::uint32_t pid = window_pid(display, xid(window));
    // The pid serves as both thread and process, so the activation's thread comparisons compare
    // processes.
    return WindowOwner{pid, pid};
  }

  bool is_iconic(WindowHandle window) override {
    Display* display = control_display();
    return display != nullptr && iconic(display, xid(window));
  }

  void restore_window(WindowHandle window) override {
    Display* display = control_display();
    if (display == nullptr) return;
    // ICCCM: mapping an iconic window asks the window manager to show it again.
    XMapWindow(display, xid(window));
    XFlush(display);
    // Waits until the window no longer looks iconic; the outcome of the wait is not reported.
    wait_for([&] { return !iconic(display, xid(window)); });
  }

  // Matches window_owner's use of the pid as a thread, so a window of this process counts as
  // belonging to this thread.
  std::uint32_t current_thread_id() override { return static_cast<std::uint32_t>(getpid()); }

  // Always succeeds, so the attach and detach steps of an activation have no effect here.
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return true; }

  bool bring_window_to_top(WindowHandle window) override {
    Display* display = control_display();
    if (display == nullptr) return false;
    x11::ErrorTrap trap(display);
    XRaiseWindow(display, xid(window));
    return !trap.failed();
  }

  bool set_foreground_window(WindowHandle window) override {
    Display* display = control_display();
    if (display == nullptr) return false;
    const Window root = DefaultRootWindow(display);
    x11::ErrorTrap trap(display);
    if (has_window_manager_focus(display)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = xid(window);
      event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
      event.xclient.format = 32;
      event.xclient.data.l[0] = 2;  // from a pager: not subject to focus-stealing prevention
      event.xclient.data.l[1] = CurrentTime;
      // The requester's currently active window, which the EWMH activation message carries.
      event.xclient.data.l[2] = static_cast<long>(x11::active_window(display));
      XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
      // With no window manager handling focus, the window is raised and given the input focus
      // directly.
      XRaiseWindow(display, xid(window));
      XSetInputFocus(display, xid(window), RevertToParent, CurrentTime);
    }
    if (trap.failed()) return false;
    // Succeeds only once the active window reads back as the target within the wait; a protocol
    // error fails at once.
    return wait_for([&] { return x11::active_window(display) == xid(window); });
  }

  std::optional<std::u16string> process_image_path(std::uint32_t pid) override {
    // 0 is what window_pid reports when it found no pid, so there is nothing to look up.
    if (pid == 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    // readlink does not terminate the string, so its returned length is used. A result that fills
    // the whole buffer may have been cut short and is rejected.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return utf8_to_utf16(std::string_view(buffer, static_cast<std::size_t>(length)));
  }
};

}  // namespace

WindowApi* platform_windows() {
  // A single instance for the process, built on the first call.
  static X11Windows windows;
  return &windows;
}

}  // namespace tw::control
