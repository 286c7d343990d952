#pragma once
// The supervisor of a grouped child on Linux: a small program of its own (started without a
// copy of the parent) that starts the child and adopts every descendant of it (it is their
// sub-reaper), so that ending the tree reaches also those that left the child's group or
// session, and so that no id it signals can have been reused.
//
// The parent talks to it over a sequenced-packet socket: the supervisor first sends a
// `SupervisorStart`, later the child's exit code as a 4-byte `uint32_t`; the parent sends
// kSupervisorKill to end the tree, or kSupervisorRelease to leave it to itself; its end's close
// without a word (the parent died) ends the tree as well.

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tw {

inline constexpr char kSupervisorKill = 'k';
inline constexpr char kSupervisorRelease = 'r';
// The supervisor's end of the socket, in the supervisor.
inline constexpr int kSupervisorSocket = 3;

struct SupervisorStart {
  std::uint32_t child_pid = 0;
  std::int32_t exec_error = 0;  // errno of a failed execve, else 0
};

struct SupervisorPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // the child's ends; -1 to inherit
  int stdout_fd = -1;
  int stderr_fd = -1;
  int socket_fd = -1;  // the supervisor's end, above the standard streams
};

// Where to look when no supervisor lies beside the running program: test and benchmark programs
// live outside the program folder. Before the first grouped start only.
void set_supervisor_fallback(std::string path);

// Starts the supervisor, which starts the child; its pid.
Result<pid_t> spawn_supervisor(const SupervisorPlan& plan);

// The exit code the way every child of ours reports it (128 + signal for a killed one).
inline std::uint32_t exit_code_of_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 1;
}

}  // namespace tw
