/*
 * A test double for the application: it overrides the identifier and the command handler and
 * forwards everything else to an embedded FakeApp. Tasks sent to the main thread run at once,
 * inline, so tests see their effects synchronously.
 */
#pragma once
// The shell's fake application handle with a chosen identifier and a command dispatcher of the
// test's choosing, for the bridge's and the dispatcher's tests.

#include <filesystem>
#include <string>

#include "app/runtime/app_fake.h"

namespace tw::runtime::testing {

class BridgeApp final : public App {
 public:
  explicit BridgeApp(std::string identifier = "com.tesselwick.vorra") {
    // The context is copied from `inner` once, so later changes to inner's context are not seen
    // here.
    context_ = inner.context();
    context_.config.identifier = std::move(identifier);
    context_.config.version = "0.3.26";
  }
  const AppContext& context() const override { return context_; }
  AppContext& mutable_context() { return context_; }
  ManagedState& state() override { return inner.state(); }
  const InvokeHandler& invoke_handler() const override { return handler; }
  const std::vector<std::string>& arguments() const override { return inner.arguments(); }
  Window* get_window(const std::string& label) override { return inner.get_window(label); }
  Result<std::filesystem::path> app_data_dir() const override { return inner.app_data_dir(); }
  Status add_tray(TrayIcon tray) override { return inner.add_tray(std::move(tray)); }
  // There is no queue: the task runs on the caller's thread before this call returns.
  void run_on_main_thread(std::function<void(App&)> task) override { task(*this); }
  void exit(int code) override { inner.exit(code); }
  void restart() override { inner.restart(); }
  // Both single-instance calls always report failure.
  bool release_single_instance() override { return false; }
  bool reacquire_single_instance() override { return false; }

  FakeApp inner;
  // Empty by default, which makes the bridge answer every non-component command with "not found".
  InvokeHandler handler;

 private:
  AppContext context_;
};

}  // namespace tw::runtime::testing
