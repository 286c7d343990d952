#pragma once
// The single-instance plug-in of every shell: a second launch hands its arguments and working
// directory to the running instance, which gets them on its main thread, and ends with exit
// code 0 before it makes anything of its own.

#include <functional>
#include <memory>
#include <string>

#include "app/runtime/single_instance.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {

class SingleInstancePlugin final : public Plugin {
 public:
  // The running instance keeps its guard with the shell, through `keep`.
  using KeepGuard = std::function<void(App&, std::unique_ptr<SingleInstanceGuard>)>;

  SingleInstancePlugin(SecondInstanceHandler handler, std::string working_directory, KeepGuard keep)
      : handler_(std::move(handler)), cwd_(std::move(working_directory)), keep_(std::move(keep)) {}
  std::string name() const override { return "single-instance"; }
  Status initialize(App& app) override;

 private:
  SecondInstanceHandler handler_;
  std::string cwd_;
  KeepGuard keep_;
};

}  // namespace tw::runtime
