#include "tests/support/x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// Test processes claim a display number among themselves before they start a server on it, and
// hold the claim until the display object goes, stopped server or not: an abstract socket's name
// is taken by one socket at a time and freed when its process dies.
int claim_display(int n) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = "tesselwick-test-display-" + std::to_string(n);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  // Display numbers from the process id keep parallel test processes apart; the claim makes
  // sure, and the server's own word that it listens on the number tells it is ours and not
  // one that another program started there.
  for (int n = 200 + getpid() % 500, tries = 0;; ++n) {
    if (++tries > 100) throw std::runtime_error("no display number for Xvfb");
    struct stat st {};
    const std::string number = std::to_string(n);
    if (stat(("/tmp/.X" + number + "-lock").c_str(), &st) == 0) continue;
    const int claim = claim_display(n);
    if (claim < 0) continue;
    if (server_confirms(n)) {
      claim_ = claim;
      name_ = ":" + number;
      break;
    }
    server_.stop();
    close(claim);
  }
  setenv("DISPLAY", name_.c_str(), 1);
  if (window_manager) {
    wm_ = ChildProcess({"openbox", "--sm-disable"});
    if (!wait_until([&] { return window_manager_runs(name_); }, 10)) {
      throw std::runtime_error("openbox did not manage " + name_);
    }
  }
}

// Starts Xvfb on display `n`; true once it says that it listens there (-displayfd).
bool XDisplay::server_confirms(int n) {
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) return false;
  fcntl(told[1], F_SETFD, 0);  // the server's end is inherited
  try {
    server_ = ChildProcess({"Xvfb", ":" + std::to_string(n), "-displayfd", std::to_string(told[1]),
                            "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
  } catch (...) {
    close(told[0]);
    close(told[1]);
    throw;
  }
  close(told[1]);
  // The number comes as a line once the server listens; end of file when it failed.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (char c = 0;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{told[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) != 1 ||
        read(told[0], &c, 1) != 1 || c == '\n') {
      break;
    }
    line += c;
  }
  close(told[0]);
  return line == std::to_string(n) && display_answers(":" + line);
}

pid_t XDisplay::spawn(const std::vector<std::string>& argv) {
  clients_.emplace_back(argv);
  return clients_.back().pid();
}

void XDisplay::stop() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) it->stop();
  wm_.stop();
  server_.stop();
}

XDisplay::~XDisplay() {
  stop();
  close(claim_);
}

}  // namespace tw::testing
