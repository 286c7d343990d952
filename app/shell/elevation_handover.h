#pragma once
// The administrator relaunch starts the new process while this one still runs; it would meet
// this instance's guard, hand its launch over and quit, leaving none running once this one
// exits. So the guard is given up just before the launch, and taken back when none started.

#include "app/control/access.h"
#include "app/runtime/webview_shell.h"

namespace tw::shell {

class GuardHandOverLauncher final : public control::ElevationLauncher {
 public:
  GuardHandOverLauncher(runtime::App& app, control::ElevationLauncher& launcher)
      : app_(app), launcher_(launcher) {}
  Result<std::string> executable_path() override { return launcher_.executable_path(); }
  bool launch_elevated(const std::string& executable) override;

 private:
  runtime::App& app_;
  control::ElevationLauncher& launcher_;
};

}  // namespace tw::shell
