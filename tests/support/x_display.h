#pragma once
// A private X server (Xvfb) with a window manager for one test process, so suites that move
// the pointer, grab the clipboard or stack windows never disturb each other.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace tw::testing {

class XDisplay {
 public:
  // Starts Xvfb on a free display (1920x1080x24) and openbox on it, and sets DISPLAY. Its
  // programs die with the thread that started them, so make it on one that outlives it.
  explicit XDisplay(bool window_manager = true);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Starts a client program on this display; the display stops it at the end.
  pid_t spawn(const std::vector<std::string>& argv);
  // Stops its programs and the server, as if the server went away; no other test's server
  // takes the name until this object goes.
  void stop();

 private:
  bool server_confirms(int n);

  std::string name_;
  ChildProcess server_;
  ChildProcess wm_;
  std::vector<ChildProcess> clients_;
  int claim_ = -1;
};

// True once a window other than the root has the keyboard focus on display `name`.
bool client_window_focused(const std::string& name);

}  // namespace tw::testing
