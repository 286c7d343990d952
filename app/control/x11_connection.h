#pragma once
// The X connections of the Linux desktop stand-ins and the few Xlib helpers they share.

#include <X11/Xlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace tw::control::x11 {

// The "last error" an X stand-in reports when no server answers.
inline constexpr unsigned long kNoDisplayError = ENOTCONN;

// A connection that survives its server going away: Xlib's default would end the process,
// so a broken connection is only noted and protocol errors are recorded, not fatal.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opened on first use; reopened when the server went away or DISPLAY names another one.
  // Null when no server answers.
  Display* get();
  bool broken() const { return broken_; }

 private:
  static void note_broken(Display*, void* self);
  void release();
  Display* display_ = nullptr;
  std::string name_;
  bool broken_ = false;
};

// The control thread's connection, shared by its desktop areas. Control thread only.
Display* control_display();

// Protocol errors raised by requests made while a trap lives are recorded for this thread.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  // Syncs, and tells whether any request since the trap was set failed.
  bool failed();

 private:
  Display* display_;
};

Atom atom(Display* display, const char* name);

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> data;  // 32-bit items come as longs, as Xlib gives them
};

// The whole property, or nothing when it is absent or the window is gone.
std::optional<Property> read_property(Display* display, Window window, Atom property,
                                      Atom type = AnyPropertyType, bool remove = false);
// A 32-bit property (CARDINAL, WINDOW, ATOM) as values.
std::vector<unsigned long> read_longs(Display* display, Window window, const char* name);

}  // namespace tw::control::x11

namespace tw::control::x11 {

// The window manager's active window (_NET_ACTIVE_WINDOW); without one, the top-level window
// that holds the input focus. None when there is none.
Window active_window(Display* display);

}  // namespace tw::control::x11
