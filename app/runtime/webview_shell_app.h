#pragma once
// What the application handle keeps and does alike on every toolkit: the registrations, the
// windows and trays, the single-instance guard and the run lifecycle. A toolkit's handle derives
// from ShellApp with its window and tray types and supplies `run_on_main_thread`,
// `create_window(config)`, `destroy_windows()` (each window forgets itself as it goes) and
// `restart_program()`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/app_paths.h"
#include "app/platform/process.h"
#include "app/runtime/run_lifecycle.h"
#include "app/runtime/single_instance.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {

// What the runtime's free functions reach in any toolkit's handle.
class ToolkitApp : public App {
 public:
  // The guard of a first launch, held until exit.
  virtual void keep_guard(std::unique_ptr<SingleInstanceGuard> guard) = 0;
  virtual int run(RunEventHandler handler) = 0;
};

// The working directory, empty where it cannot be read.
std::string current_working_directory();

template <class Derived, class ShellWindow, class Tray>
class ShellApp : public ToolkitApp {
 public:
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  const AppContext& context() const override { return context_; }
  ManagedState& state() override { return state_; }
  const InvokeHandler& invoke_handler() const override { return invoke_; }
  const std::vector<std::string>& arguments() const override { return arguments_; }

  Window* get_window(const std::string& label) override {
    for (auto& window : windows_) {
      if (window->label() == label) return window.get();
    }
    return nullptr;
  }

  Result<std::filesystem::path> app_data_dir() const override {
    return application_data_directory(context_.config.identifier);
  }

  Status add_tray(TrayIcon tray) override {
    auto created = Tray::create(*this, std::move(tray));
    if (!created) return created.error();
    trays_.push_back(std::move(*created));
    return {};
  }

  void exit(int code) override {
    this->run_on_main_thread(
        [code](App& app) { static_cast<ShellApp&>(app).lifecycle_.request_exit(app, code); });
  }

  void restart() override {
    this->run_on_main_thread(
        [](App& app) { static_cast<ShellApp&>(app).lifecycle_.request_restart(app); });
  }

  bool release_single_instance() override { return guard_ != nullptr && guard_->release(); }

  bool reacquire_single_instance() override {
    if (guard_ == nullptr) return false;
    auto taken = guard_->try_take();
    return taken && *taken;
  }

  void keep_guard(std::unique_ptr<SingleInstanceGuard> guard) override {
    guard_ = std::move(guard);
  }

  const WindowEventHandler& window_handler() const { return window_handler_; }

  void forget_window(ShellWindow* window) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->get() == window) {
        windows_.erase(it);
        return;
      }
    }
  }

 protected:
  // `quit_loop` ends the toolkit's event loop.
  ShellApp(AppContext context, std::vector<std::string> arguments, SetupHook setup,
           InvokeHandler invoke, WindowEventHandler window_handler, std::function<void()> quit_loop)
      : context_(std::move(context)),
        arguments_(std::move(arguments)),
        setup_(std::move(setup)),
        invoke_(std::move(invoke)),
        window_handler_(std::move(window_handler)),
        lifecycle_(std::move(quit_loop)) {
    // Taken now: an update may replace the program while this process runs, and the system
    // then names the new file (or, on Linux, the old image).
    if (auto path = current_executable_path()) executable_ = std::move(path).value();
  }
  ~ShellApp() override = default;

  // The ready event: the configured windows, then set-up.
  void ready() {
    lifecycle_.ready(
        *this, context_.config.windows,
        [this](const WindowConfig& config) { return derived().create_window(config); }, setup_);
  }

  // Once the event loop has ended: the exit event, the cleanup, and the restart if one was
  // asked for. Returns the exit code.
  int finish_run() {
    const int code = lifecycle_.exited(*this);
    derived().cleanup();
    if (lifecycle_.restart_requested()) derived().restart_program();
    return code;
  }

  // The guard is given up last, so a restart's new process can take it afresh.
  void cleanup() {
    trays_.clear();
    derived().destroy_windows();
    if (guard_ != nullptr) guard_->release();
  }

  Derived& derived() { return static_cast<Derived&>(*this); }

  AppContext context_;
  std::vector<std::string> arguments_;
  std::string executable_;
  SetupHook setup_;
  InvokeHandler invoke_;
  WindowEventHandler window_handler_;
  ManagedState state_;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  std::vector<std::unique_ptr<Tray>> trays_;
  RunLifecycle lifecycle_;
  std::unique_ptr<SingleInstanceGuard> guard_;
};

}  // namespace tw::runtime
