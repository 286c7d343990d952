#include "app/runtime/app_builder.h"

namespace tw::runtime {

AppBuilder& AppBuilderBase::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilderBase::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilderBase::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilderBase::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}

SetupHook AppBuilderBase::setup_hook() const {
  if (setup_) return setup_;
  return [](App&) { return Status(); };
}

WindowEventHandler AppBuilderBase::window_handler() const {
  if (window_handler_) return window_handler_;
  return [](Window&, WindowEvent&) {};
}

Status AppBuilderBase::start_plugins(App& app) {
  for (auto& plugin : plugins_) {
    if (auto started = plugin->initialize(app); !started) {
      return std::move(started).error().with_context("plug-in " + plugin->name());
    }
  }
  return {};
}

}  // namespace tw::runtime
