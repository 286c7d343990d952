#pragma once
// A program a test starts and owns: it leads a process group of its own, the kernel kills it
// when the test process dies first (a crash, an abort, a time-out), and it is stopped and
// waited for when the object goes, so no test leaves a process behind.

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tw::testing {

class ChildProcess {
 public:
  struct Options {
    bool quiet = true;           // standard output and error to the null device
    bool null_stdin = false;     // otherwise inherited
    int death_signal = SIGKILL;  // what it gets when the test process dies
    // Exactly these variables ("NAME=value") when set; otherwise the test's own.
    std::optional<std::vector<std::string>> environment;
    std::string working_directory;  // the test's own when empty
    // Files (made or emptied, mode 0600) that take standard output and error instead.
    std::string stdout_file;
    std::string stderr_file;
  };

  ChildProcess() = default;
  // Starts argv[0], searched on PATH. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ChildProcess(const std::vector<std::string>& argv, Options options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // Started and not ended yet.
  bool running();
  // Sent to the program itself, not to its group.
  void signal(int signal_number);
  // The exit code, or 128 + the signal that ended it; nothing while it runs after `seconds`.
  std::optional<int> wait_exit(double seconds);
  // SIGTERM to the whole group, SIGKILL when it has not ended within 2 s; waits for it. What
  // the program started and left in its group is killed too.
  void stop();

 private:
  bool reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace tw::testing
