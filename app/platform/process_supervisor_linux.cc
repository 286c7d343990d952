// Starting a grouped child's supervisor: posix_spawn of a small program that lies beside the
// running executable.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/platform/process.h"
#include "app/platform/process_supervisor.h"
#include "base/os_error.h"
#include "base/owned_thread.h"

namespace tw {

namespace {

constexpr const char* kSupervisorName = "tesselwick_supervisor";

std::string& fallback_path() {
  static std::string path;
  return path;
}

bool is_program(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

// Threads still ending while the process exits may spawn: the found path is never destroyed.
struct SupervisorPath {
  SupervisorPath() {
    if (auto exe = current_executable_path()) {
      const auto beside = std::filesystem::path(*exe).parent_path() / kSupervisorName;
      if (is_program(beside)) {
        value = beside.string();
        return;
      }
    }
    const std::filesystem::path fallback{fallback_path()};
    if (!fallback.empty() && is_program(fallback)) value = fallback.string();
  }
  std::string value;
};

const std::string& supervisor_path() {
  return leak_forever<SupervisorPath>().value;
}

Error supervisor_missing() {
  std::string where = "beside the program";
  if (auto exe = current_executable_path()) {
    where += " in " + std::filesystem::path(*exe).parent_path().string();
  }
  return make_error(std::string("The Tesselwick process supervisor ") + kSupervisorName +
                    " is missing " + where + ".");
}

}  // namespace

void set_supervisor_fallback(std::string path) {
  fallback_path() = std::move(path);
}

Status process_groups_available() {
  if (supervisor_path().empty()) return supervisor_missing();
  return {};
}

Result<pid_t> spawn_supervisor(const SupervisorPlan& plan) {
  const std::string& program = supervisor_path();
  if (program.empty()) return supervisor_missing();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(plan.path)};
  for (char* const* a = plan.argv; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return os_error(ENOMEM);
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return os_error(ENOMEM);
  }
  int rc = 0;
  auto check = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  // Every source lies above the standard streams, so no move overwrites one still to come.
  if (plan.stdin_fd >= 0) check(posix_spawn_file_actions_adddup2(&actions, plan.stdin_fd, 0));
  if (plan.stdout_fd >= 0) check(posix_spawn_file_actions_adddup2(&actions, plan.stdout_fd, 1));
  if (plan.stderr_fd >= 0) check(posix_spawn_file_actions_adddup2(&actions, plan.stderr_fd, 2));
  check(posix_spawn_file_actions_adddup2(&actions, plan.socket_fd, kSupervisorSocket));
  check(posix_spawn_file_actions_addclosefrom_np(&actions, kSupervisorSocket + 1));
  // Blocked from its first instruction: a signal of the owner's group must not end it before
  // the tree. The child it starts gets the defaults back.
  sigset_t all;
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&attributes, &all));
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  check(posix_spawnattr_setsigdefault(&attributes, &defaults));
  check(posix_spawnattr_setpgroup(&attributes, 0));
  check(posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  pid_t pid = 0;
  if (rc == 0) {
    rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), plan.envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return os_error(rc);
  return pid;
}

}  // namespace tw
