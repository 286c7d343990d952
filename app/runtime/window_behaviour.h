#pragma once
// Window "main": closing only hides it; a second launch and the tray bring it to the front.

#include <string>
#include <vector>

#include "app/runtime/webview_shell.h"

namespace tw::runtime {

// Every window's close request hides that window instead.
void on_window_event(Window& window, WindowEvent& event);
// The running instance's side of a second launch; arguments and directory are ignored.
void on_second_instance(App& app, std::vector<std::string> arguments, std::string cwd);
// Visible, restored, focused, in front and not left above other windows.
void show_main_window(App& app);

}  // namespace tw::runtime
