#pragma once
// The order every shell keeps around its event loop, whatever the toolkit: at the ready event
// the configured windows, then the set-up hook, and a failure of either leaves through the
// ordinary exit so that what set-up started is taken down; one exit, never refused; the exit
// event last.

#include <functional>
#include <string>
#include <vector>

#include "app/runtime/app_config.h"
#include "app/runtime/webview_shell.h"
#include "base/result.h"

namespace tw::runtime {

class RunLifecycle {
 public:
  using CreateWindow = std::function<Status(const WindowConfig&)>;

  // `quit_loop` ends the toolkit's event loop; it is called at most once.
  explicit RunLifecycle(std::function<void()> quit_loop) : quit_loop_(std::move(quit_loop)) {}

  // Main thread, as the loop starts.
  void start(RunEventHandler handler) { handler_ = std::move(handler); }
  void ready(App& app, const std::vector<WindowConfig>& windows, const CreateWindow& create_window,
             const SetupHook& setup);
  // Main thread. Only the first request counts.
  void request_exit(App& app, int code);
  void request_restart(App& app);
  // Main thread, once the loop has ended: the exit event. Returns the exit code.
  int exited(App& app);
  bool restart_requested() const { return restart_; }

 private:
  void fail_start(App& app, const std::string& message);

  std::function<void()> quit_loop_;
  RunEventHandler handler_ = [](App&, RunEvent) {};
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
};

}  // namespace tw::runtime
