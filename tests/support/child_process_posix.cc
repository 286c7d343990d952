/*
 * Starts and owns a child process on Linux. The constructor opens the output files and a
 * close-on-exec pipe before forking, so a chdir or exec failure in the child becomes an exception
 * in the parent. reap is the one place that collects the exit status and caches it in exit_code_;
 * running, signal, wait_exit and stop all go through it. stop signals the whole process group,
 * whose id is the child's pid.
 */
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace tw::testing {

namespace {

// The pointers borrow from `texts`, so the strings must outlive the returned vector; the
// const_cast only matches exec's char* array type, and the list ends with the null that exec
// requires.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Opened before the fork, so that a path that cannot be written fails the test, not the child.
int output_file(const std::string& path, int null_fd) {
  // An empty path shares null_fd, which is -1 when /dev/null could not be opened.
  if (path.empty()) return null_fd;
  // O_CLOEXEC closes this descriptor at exec; the copies that dup2 puts on 1 and 2 stay open,
  // because dup2 clears that flag.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<char*> args = pointers(argv);
  std::vector<char*> env =
      options.environment ? pointers(*options.environment) : std::vector<char*>{};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int out_fd = null_fd;
  int err_fd = null_fd;
  // Descriptors equal to null_fd are skipped so that one descriptor is never closed twice.
  const auto close_files = [&] {
    if (out_fd != null_fd) close(out_fd);
    if (err_fd != null_fd) close(err_fd);
    if (null_fd >= 0) close(null_fd);
  };
  try {
    out_fd = output_file(options.stdout_file, null_fd);
    err_fd = output_file(options.stderr_file, null_fd);
  } catch (...) {
    close_files();
    throw;
  }
  // The write end closes by itself on a successful exec, so the parent reads end of file; a byte
  // on the pipe means chdir or exec failed.
  int exec_failed[2];
  if (pipe2(exec_failed, O_CLOEXEC) != 0) {
    close_files();
    throw std::runtime_error("cannot start " + argv[0]);
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The parent makes the same setpgid call, so the group exists whichever side runs first.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, options.death_signal);
    // PR_SET_PDEATHSIG only covers a parent that dies after the prctl call; if it died before, the
    // child has been re-parented and exits here.
    if (getppid() != parent) _exit(127);
    if (null_fd >= 0 && options.null_stdin) dup2(null_fd, 0);
    // With quiet off and no file given, standard output is inherited.
    if (options.quiet || !options.stdout_file.empty()) dup2(out_fd, 1);
    if (options.quiet || !options.stderr_file.empty()) dup2(err_fd, 2);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      const char failed = 1;
      (void)!write(exec_failed[1], &failed, 1);
      // _exit skips the atexit handlers and stdio buffers that the child copied from the test.
      _exit(127);
    }
    if (options.environment) {
      execvpe(args[0], args.data(), env.data());
    } else {
      execvp(args[0], args.data());
    }
    const char failed = 1;
    (void)!write(exec_failed[1], &failed, 1);
    _exit(127);
  }
  close_files();
  // The parent must drop its write end, or the read below would never see end of file.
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
    // Reaps the child that failed, so no zombie is left.
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pid_ = pid;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Whatever this object owned is stopped and reaped before it takes over the other's process.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, {});
  }
  return *this;
}

bool ChildProcess::reap(bool block) {
  // Once reaped, the cached code is returned; a second waitpid on that pid would fail or could hit
  // a reused pid.
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Under WNOHANG, 0 means the child is still running; -1 covers the other errors.
  if (r != pid_) return false;
  // For example, exit(3) gives 3, and death by SIGTERM (15) gives 143.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::running() {
  return pid_ > 0 && !reap(false);
}

void ChildProcess::signal(int signal_number) {
  // running() reaps first, so a pid that was already reaped is never signalled.
  if (running()) kill(pid_, signal_number);
}

std::optional<int> ChildProcess::wait_exit(double seconds) {
  // Polled: a child sends no notice a thread could wait on with a time limit.
  wait_until([&] { return reap(false) || pid_ <= 0; }, seconds);
  return exit_code_;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  if (!reap(false)) {
    // A negative pid addresses the process group, whose id is the child's pid.
    kill(-pid_, SIGTERM);
    // A child that ignores the request must not hold the test up for long.
    if (!wait_until([&] { return reap(false); }, 2)) {
      kill(-pid_, SIGKILL);
      reap(true);
    }
  }
  kill(-pid_, SIGKILL);  // whatever it started and left in its group
  // Later calls, including the destructor's, return at once; exit_code_ is kept.
  pid_ = -1;
}

}  // namespace tw::testing
