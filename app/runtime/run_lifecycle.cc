/*
 * Calls the handler set by start() for each stage: kReady after the windows and the set-up hook
 * succeed, kExitRequested once, and kExit from exited(). Because of exiting_, only the first
 * request_exit or request_restart takes effect. A failed start is written to standard error and
 * then goes through request_exit with code 1.
 */
#include "app/runtime/run_lifecycle.h"

#include <cstdio>

namespace tw::runtime {

void RunLifecycle::ready(App& app, const std::vector<WindowConfig>& windows,
                         const CreateWindow& create_window, const SetupHook& setup) {
  for (const WindowConfig& config : windows) {
    // Windows configured not to be created are skipped. The first failure stops the remaining
    // windows and the set-up hook.
    if (!config.create) continue;
    if (auto created = create_window(config); !created) {
      fail_start(app, "Failed to setup app: " + created.error().message);
      return;
    }
  }
  if (auto set_up = setup(app); !set_up) {
    fail_start(
        app, "Failed to setup app: error encountered during setup hook: " + set_up.error().message);
    return;
  }
  handler_(app, RunEvent::kReady);
}

void RunLifecycle::fail_start(App& app, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  request_exit(app, 1);
}

void RunLifecycle::request_exit(App& app, int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  handler_(app, RunEvent::kExitRequested);
  // Runs after the kExitRequested handler, and at most once because exiting_ is already set.
  quit_loop_();
}

void RunLifecycle::request_restart(App& app) {
  if (exiting_) return;
  // Set only when no exit is underway, so a restart always exits with code 0.
  restart_ = true;
  request_exit(app, 0);
}

int RunLifecycle::exited(App& app) {
  handler_(app, RunEvent::kExit);
  return exit_code_;
}

}  // namespace tw::runtime
