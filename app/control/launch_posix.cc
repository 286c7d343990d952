// Linux stand-in for ShellExecuteExW "open": web addresses go to the desktop's opener
// (xdg-open, the address as its one argument); anything else is started as a program with
// posix_spawnp, its parameters split as Windows splits a command line. Never through a shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/control/launch_api.h"
#include "app/platform/child_reaper.h"

extern char** environ;

namespace tw::control {

namespace {

constexpr const char* kUrlOpener = "xdg-open";

bool is_web_address(const std::string& file) {
  return file.starts_with("https://") || file.starts_with("http://");
}

// A started program lives on by itself: its own session, default signals, no terminal streams.
int spawn_detached(const std::vector<std::string>& argv, pid_t* pid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawnp(pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

class PosixLaunch final : public LaunchApi {
 public:
  ShellExecution shell_execute(const std::string& file,
                               const std::optional<std::string>& parameters) override {
    std::vector<std::string> argv;
    if (is_web_address(file)) {
      argv = {kUrlOpener, file};
    } else {
      argv.push_back(file);
      if (parameters) {
        for (std::string& argument : split_command_line(*parameters)) {
          argv.push_back(std::move(argument));
        }
      }
    }
    pid_t pid = 0;
    if (const int rc = spawn_detached(argv, &pid); rc != 0) {
      return {{false, static_cast<unsigned long>(rc)}, 0};
    }
    return {{}, static_cast<ProcessHandle>(pid)};
  }

  std::uint32_t process_id(ProcessHandle process) override {
    return static_cast<std::uint32_t>(process);
  }

  // The handle of a child is its exit status: someone has to collect it, or the finished
  // program stays a zombie for as long as the application runs.
  OsCall close_handle(ProcessHandle process) override {
    reap_when_done(static_cast<unsigned long>(process));
    return {};
  }

  void sleep_ms(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

LaunchApi* platform_launch() {
  static PosixLaunch launch;
  return &launch;
}

}  // namespace tw::control
