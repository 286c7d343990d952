#include "tests/support/x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tw::testing {

namespace {

// Each program leads a process group of its own, which the display stops as a whole, and is
// killed by the kernel when the test process dies first (a crash, an abort, a time-out).
pid_t spawn_program(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  int exec_failed[2];
  if (pipe2(exec_failed, O_CLOEXEC) != 0) throw std::runtime_error("cannot start " + argv[0]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(args[0], args.data());
    const char failed = 1;
    (void)!write(exec_failed[1], &failed, 1);
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  close(exec_failed[1]);
  if (pid < 0) {
    close(exec_failed[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Also set here, so that the group exists before anyone signals it.
  setpgid(pid, pid);
  char failed = 0;
  ssize_t n = 0;
  do {
    n = read(exec_failed[0], &failed, 1);
  } while (n < 0 && errno == EINTR);
  close(exec_failed[0]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // whatever it started
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
}

bool display_answers(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

XDisplay::XDisplay(bool window_manager) {
  // Display numbers from the process id keep parallel test processes apart.
  for (int n = 200 + getpid() % 500;; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    struct stat st {};
    if (stat(lock.c_str(), &st) == 0) continue;
    name_ = ":" + std::to_string(n);
    server_ = spawn_program(
        {"Xvfb", name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, true);
    if (wait_until([&] { return display_answers(name_); }, 10)) break;
    stop(server_);
    server_ = -1;
  }
  setenv("DISPLAY", name_.c_str(), 1);
  if (window_manager) {
    wm_ = spawn_program({"openbox", "--sm-disable"}, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

pid_t XDisplay::spawn(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_program(argv, true);
  clients_.push_back(pid);
  return pid;
}

XDisplay::~XDisplay() {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) stop(*it);
  stop(wm_);
  stop(server_);
}

}  // namespace tw::testing
