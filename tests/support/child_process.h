#pragma once
// A program a test starts and owns: it leads a process group of its own, the kernel kills it
// when the test process dies first (a crash, an abort, a time-out), and it is stopped and
// waited for when the object goes, so no test leaves a process behind.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::testing {

class ChildProcess {
 public:
  struct Options {
    bool quiet = true;           // standard output and error to the null device
    bool null_stdin = false;     // otherwise inherited
    int death_signal = SIGKILL;  // what it gets when the test process dies
  };

  ChildProcess() = default;
  // Starts argv[0], searched on PATH. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}
  ChildProcess(const std::vector<std::string>& argv, Options options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // SIGTERM to the whole group, SIGKILL when it has not ended within 2 s; waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace tw::testing
