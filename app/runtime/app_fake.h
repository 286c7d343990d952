#pragma once
// An application handle without a toolkit, for the shell's own logic: windows record the
// operations asked of them, and each can be made to fail.

#include <set>
#include <string>
#include <vector>

#include "app/runtime/webview_shell.h"

namespace tw::runtime::testing {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label, std::vector<std::string>* log)
      : label_(std::move(label)), log_(log) {}
  const std::string& label() const override { return label_; }
  Status hide() override { return record("hide"); }
  Status show() override { return record("show"); }
  Status unminimize() override { return record("unminimize"); }
  Status set_focus() override { return record("set_focus"); }
  Status set_always_on_top(bool on) override {
    return record(on ? "always_on_top(true)" : "always_on_top(false)");
  }
  std::set<std::string> failing;

 private:
  Status record(const std::string& op) {
    log_->push_back(label_ + "." + op);
    if (failing.count(op) != 0) return make_error("the " + op + " request was refused");
    return {};
  }
  std::string label_;
  std::vector<std::string>* log_;
};

class FakeApp final : public App {
 public:
  explicit FakeApp(std::vector<std::string> arguments = {"/opt/tesselwick_app"})
      : arguments_(std::move(arguments)) {
    context_.package.name = "Tesselwick";
    context_.config.identifier = "com.tesselwick.vorra";
  }
  FakeWindow& add_window(const std::string& label) {
    windows_.push_back(std::make_unique<FakeWindow>(label, &log));
    return *windows_.back();
  }

  const AppContext& context() const override { return context_; }
  ManagedState& state() override { return state_; }
  const InvokeHandler& invoke_handler() const override { return invoke_; }
  const std::vector<std::string>& arguments() const override { return arguments_; }
  Window* get_window(const std::string& label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir; }
  Status add_tray(TrayIcon tray) override {
    log.push_back("add_tray");
    trays.push_back(std::move(tray));
    return {};
  }
  void run_on_main_thread(std::function<void(App&)> task) override { task(*this); }
  void exit(int code) override { exits.push_back(code); }
  void restart() override { log.push_back("restart"); }
  bool release_single_instance() override {
    log.push_back("release guard");
    return true;
  }
  bool reacquire_single_instance() override {
    log.push_back("reacquire guard");
    return true;
  }

  std::vector<std::string> log;
  std::vector<int> exits;
  std::vector<TrayIcon> trays;
  Result<std::filesystem::path> data_dir = std::filesystem::path("/data/com.tesselwick.vorra");

 private:
  AppContext context_;
  ManagedState state_;
  InvokeHandler invoke_;
  std::vector<std::string> arguments_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
};

}  // namespace tw::runtime::testing
