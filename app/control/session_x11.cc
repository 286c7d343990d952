// Linux stand-in for the Windows session checks: the X display of DISPLAY opens and answers.
#include <X11/Xlib.h>
#include <unistd.h>

#include "app/control/session_api.h"

namespace tw::control {

namespace {

// Xlib's default ends the process when a connection breaks; a probe must survive a server that
// dies mid-check, so the broken display is only noted.
void note_broken_display(Display*, void* broken) {
  *static_cast<bool*>(broken) = true;
}

class X11Session final : public SessionApi {
 public:
  bool is_interactive_desktop() override {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool broken = false;
    XSetIOErrorExitHandler(display, note_broken_display, &broken);
    XNoOp(display);
    XSync(display, False);
    XCloseDisplay(display);
    return !broken;
  }

  TokenElevation token_elevation() override {
    const bool root = geteuid() == 0;
    return TokenElevation{root, root};
  }
};

}  // namespace

SessionApi& platform_session() {
  static X11Session session;
  return session;
}

}  // namespace tw::control
