#pragma once
// What every shell's builder keeps of the application's registrations, and how it starts the
// plug-ins; the shells add only their toolkit's part of building.

#include <memory>
#include <vector>

#include "app/runtime/webview_shell.h"

namespace tw::runtime {

class AppBuilderBase : public AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin) override;
  AppBuilder& setup(SetupHook hook) override;
  AppBuilder& invoke_handler(InvokeHandler handler) override;
  AppBuilder& on_window_event(WindowEventHandler handler) override;

 protected:
  // The hooks as registered, with ones that do nothing where none was.
  SetupHook setup_hook() const;
  const InvokeHandler& invoke() const { return invoke_; }
  WindowEventHandler window_handler() const;
  // In registration order; the first failure ends it, named after its plug-in.
  Status start_plugins(App& app);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_;
  WindowEventHandler window_handler_;
};

}  // namespace tw::runtime
