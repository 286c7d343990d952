#include "tests/support/x_display.h"

#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tw::testing {

namespace {

bool display_answers(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

// A running window manager names its check window on the root window.
bool window_manager_runs(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      count == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(d);
  return found;
}

}  // namespace

bool client_window_focused(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const bool client = focus != None && focus != PointerRoot && focus != DefaultRootWindow(d);
  XCloseDisplay(d);
  return client;
}

XDisplay::XDisplay(bool window_manager) {
  // Display numbers from the process id keep parallel test processes apart.
  for (int n = 200 + getpid() % 500;; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    struct stat st {};
    if (stat(lock.c_str(), &st) == 0) continue;
    name_ = ":" + std::to_string(n);
    server_ = ChildProcess(
        {"Xvfb", name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    if (wait_until([&] { return display_answers(name_); }, 10)) break;
    server_.stop();
  }
  setenv("DISPLAY", name_.c_str(), 1);
  if (window_manager) {
    wm_ = ChildProcess({"openbox", "--sm-disable"});
    if (!wait_until([&] { return window_manager_runs(name_); }, 10)) {
      throw std::runtime_error("openbox did not manage " + name_);
    }
  }
}

pid_t XDisplay::spawn(const std::vector<std::string>& argv) {
  clients_.emplace_back(argv);
  return clients_.back().pid();
}

XDisplay::~XDisplay() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) it->stop();
  wm_.stop();
  server_.stop();
}

}  // namespace tw::testing
