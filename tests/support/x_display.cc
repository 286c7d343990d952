#include "tests/support/x_display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tw::testing {

namespace {

pid_t spawn_program(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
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
