#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/child_process.h"

namespace tw::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int exec_failed[2];
  if (pipe2(exec_failed, O_CLOEXEC) != 0) {
    if (null_fd >= 0) close(null_fd);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, options.death_signal);
    if (getppid() != parent) _exit(127);
    if (null_fd >= 0) {
      if (options.null_stdin) dup2(null_fd, 0);
      if (options.quiet) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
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
  pid_ = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ChildProcess::stop() {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status = 0;
  // Polled: a child that ignores the request must not hold the test up for long.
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

}  // namespace tw::testing
