/*
 * Keeps one Xlib connection to the display named by DISPLAY, opened on first use and reopened when
 * DISPLAY changes or the server connection broke. Process-wide handlers, installed once, turn
 * request errors into a thread-local flag instead of ending the process. ErrorTrap scopes that
 * flag with a round trip on each side. read_property and read_longs copy whole window properties
 * out of Xlib's buffers, and active_window builds on them with a fallback to the input focus.
 */
#include "app/control/x11_connection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "base/owned_thread.h"

namespace tw::control::x11 {

namespace {

// Set only by record_error and read and cleared through ErrorTrap; thread_local, so traps on
// different threads keep their errors apart.
thread_local bool g_request_failed = false;

int record_error(Display*, XErrorEvent*) {
  g_request_failed = true;
  return 0;
}

// Returning lets Xlib call the connection's own exit handler, which notes the break.
int survive_io_error(Display*) {
  return 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(survive_io_error);
  });
}

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

Connection::~Connection() {
  release();
}

// Xlib hangs when a connection whose server went away is closed, so a broken one is only
// given up: its socket is closed and the rest left behind.
void Connection::release() {
  if (display_ == nullptr) return;
  // A healthy connection is synced first, so queued requests reach the server before it closes.
  if (!broken_) XSync(display_, False);
  if (broken_) {
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  display_ = nullptr;
}

void Connection::note_broken(Display*, void* self) {
  static_cast<Connection*>(self)->broken_ = true;
}

Display* Connection::get() {
  install_handlers();
  const std::string name = display_name();
  // The open connection is reused only while it is unbroken and DISPLAY still names the same
  // display.
  if (display_ != nullptr && !broken_ && name == name_) return display_;
  release();
  broken_ = false;
  name_ = name;
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  // Registers this object as the handler's context, so the Connection must outlive the display.
  if (display_ != nullptr) XSetIOErrorExitHandler(display_, note_broken, this);
  return display_;
}

Display* control_display() {
  // Never destroyed, for the same reason as a broken connection is only given up.
  Connection& connection = leak_forever<Connection>();
  Display* display = connection.get();
  if (display == nullptr) return nullptr;
  // A dead server is only noticed by a round trip.
  XSync(display, False);
  // If the round trip found the server gone, get() reopens; that may return nullptr.
  return connection.broken() ? connection.get() : display;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  // Syncing first keeps errors from earlier requests out of this trap.
  XSync(display_, False);
  g_request_failed = false;
}

bool ErrorTrap::failed() {
  // The round trip makes errors from requests sent since construction arrive and set the flag
  // before it is read.
  XSync(display_, False);
  const bool failed = g_request_failed;
  g_request_failed = false;
  return failed;
}

Atom atom(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

std::optional<Property> read_property(Display* display, Window window, Atom property, Atom type,
                                      bool remove) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  const int status =
      XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, remove ? True : False, type,
                         &actual, &format, &items, &after, &data);
  const bool failed = trap.failed();
  if (status != Success || failed || actual == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property result;
  result.type = actual;
  result.format = format;
  result.items = items;
  // Xlib hands format-32 items back as longs, so 3 items take 3 * sizeof(long) bytes; format 16
  // takes 2 bytes per item.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  if (data != nullptr) {
    result.data.assign(data, data + items * unit);
    XFree(data);
  }
  return result;
}

std::vector<unsigned long> read_longs(Display* display, Window window, const char* name) {
  std::vector<unsigned long> values;
  const auto property = read_property(display, window, atom(display, name));
  if (!property || property->format != 32 || property->items == 0) return values;
  values.resize(property->items);
  std::memcpy(values.data(), property->data.data(), property->items * sizeof(long));
  return values;
}

}  // namespace tw::control::x11

namespace tw::control::x11 {

Window active_window(Display* display) {
  const Window root = DefaultRootWindow(display);
  if (const auto active = read_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"))) {
    // A present but empty or malformed property gives None without falling back to the focus.
    if (active->format != 32 || active->items == 0) return None;
    unsigned long value = 0;
    std::memcpy(&value, active->data.data(), sizeof value);
    return static_cast<Window>(value);
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // PointerRoot or the root itself means no particular window has the focus.
  if (focus == None || focus == PointerRoot || focus == root) return None;
  ErrorTrap trap(display);
  // Climbs until the parent is root: focus on W, whose parent P is a child of root, returns P.
  for (;;) {
    Window parent = None;
    Window root_return = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, focus, &root_return, &parent, &children, &count) == 0) return None;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) break;
    focus = parent;
  }
  // A window destroyed during the climb raises an error that the trap reports, giving None.
  return trap.failed() ? None : focus;
}

}  // namespace tw::control::x11
