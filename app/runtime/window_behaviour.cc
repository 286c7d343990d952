/*
 * Keeps every window open across close requests by hiding it, and brings the main window forward
 * when asked; each window call's result is dropped, so one failing step does not stop the rest.
 */
#include "app/runtime/window_behaviour.h"

namespace tw::runtime {

void on_window_event(Window& window, WindowEvent& event) {
  if (event.kind() != WindowEvent::Kind::kCloseRequested) return;
  event.prevent_close();
  [[maybe_unused]] auto hidden = window.hide();
}

void on_second_instance(App& app, std::vector<std::string> arguments, std::string cwd) {
  arguments.clear();
  cwd.clear();
  show_main_window(app);
}

void show_main_window(App& app) {
  Window* window = app.get_window(std::string(kMainWindowLabel));
  // Without a window under the main label, nothing happens.
  if (window == nullptr) return;
  // Each step is tried whatever the one before it did.
  [[maybe_unused]] auto on_top = window->set_always_on_top(true);
  [[maybe_unused]] auto restored = window->unminimize();
  [[maybe_unused]] auto shown = window->show();
  [[maybe_unused]] auto focused = window->set_focus();
  // Raising the window above all others and then clearing the flag brings it to the front without
  // leaving it pinned there.
  [[maybe_unused]] auto released = window->set_always_on_top(false);
}

}  // namespace tw::runtime
