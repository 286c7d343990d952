#pragma once
// The handlers the command table routes to. Each area lives in its own file.

#include "app/control/command_arguments.h"
#include "app/control/desktop.h"

namespace tw::control {

// Input synthesis
HandlerResult type_text(Desktop& desktop, const ParsedArguments& args);
HandlerResult move_cursor(Desktop& desktop, const ParsedArguments& args);
HandlerResult drag_mouse(Desktop& desktop, const ParsedArguments& args);
HandlerResult click_mouse(Desktop& desktop, const ParsedArguments& args);
HandlerResult scroll_wheel(Desktop& desktop, const ParsedArguments& args);
HandlerResult press_keys(Desktop& desktop, const ParsedArguments& args);
HandlerResult paste_text(Desktop& desktop, const ParsedArguments& args);

// Window listing and activation
HandlerResult list_windows(Desktop& desktop);
HandlerResult activate_window(Desktop& desktop, const ParsedArguments& args);

// Clipboard
HandlerResult read_clipboard_text(Desktop& desktop);
HandlerResult write_clipboard_text(Desktop& desktop, const ParsedArguments& args);

// Capture
HandlerResult capture_desktop(Desktop& desktop, const ParsedArguments& args);
HandlerResult capture_window_or_region(Desktop& desktop, const ParsedArguments& args);

// App launch and browser navigation
HandlerResult launch_app(Desktop& desktop, const ParsedArguments& args);
HandlerResult navigate_browser(Desktop& desktop, const ParsedArguments& args);

// Tools catalogue
Json list_tools();

}  // namespace tw::control
