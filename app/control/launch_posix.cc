// Linux stand-in for ShellExecuteExW "open": web addresses go to the desktop's opener
// (xdg-open, the address as its one argument); anything else is started as a detached program,
// its parameters split as Windows splits a command line. Never through a shell.
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/control/launch_api.h"
#include "app/platform/child_reaper.h"
#include "app/platform/process.h"

namespace tw::control {

namespace {

constexpr const char* kUrlOpener = "xdg-open";

bool is_web_address(const std::string& file) {
  return file.starts_with("https://") || file.starts_with("http://");
}

class PosixLaunch final : public LaunchApi {
 public:
  ShellExecution shell_execute(const std::string& file,
                               const std::optional<std::string>& parameters) override {
    ProcessOptions options;
    options.detached = true;
    if (is_web_address(file)) {
      options.program = kUrlOpener;
      options.arguments = {file};
    } else {
      options.program = file;
      if (parameters) options.arguments = split_command_line(*parameters);
    }
    auto started = Process::spawn(options);
    if (!started) return {{false, static_cast<unsigned long>(started.error().os_code)}, 0};
    const auto handle = static_cast<ProcessHandle>(started->pid());
    std::lock_guard lock(mutex_);
    open_[handle] = std::move(*started);
    return {{}, handle};
  }

  std::uint32_t process_id(ProcessHandle process) override {
    return static_cast<std::uint32_t>(process);
  }

  // The handle of a child is its exit status: someone has to collect it, or the finished
  // program stays a zombie for as long as the application runs.
  OsCall close_handle(ProcessHandle process) override {
    std::unique_lock lock(mutex_);
    const auto it = open_.find(process);
    if (it == open_.end()) {
      lock.unlock();
      reap_when_done(static_cast<unsigned long>(process));
      return {};
    }
    Process child = std::move(it->second);
    open_.erase(it);
    lock.unlock();
    reap_when_done(std::move(child));
    return {};
  }

  void sleep_ms(int milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

 private:
  std::mutex mutex_;
  std::map<ProcessHandle, Process> open_;  // started, their handle not yet closed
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
