/*
 * Holds the runtime's free functions that reach the toolkit's handle by casting App down to
 * ToolkitApp. They hold only for an App built by this shell's builder.
 */
#include "app/runtime/webview_shell_app.h"

#include "app/runtime/single_instance_plugin.h"

namespace tw::runtime {

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstancePlugin>(
      std::move(on_second_instance), current_working_directory(),
      [](App& app, std::unique_ptr<SingleInstanceGuard> guard) {
        // The guard of a first launch is kept by the handle until exit.
        static_cast<ToolkitApp&>(app).keep_guard(std::move(guard));
      });
}

int run_app(App& app, RunEventHandler handler) {
  return static_cast<ToolkitApp&>(app).run(std::move(handler));
}

}  // namespace tw::runtime
