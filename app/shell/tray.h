#pragma once
// The tray icon with its one-item menu: a left click shows window "main", "Quit" ends the
// application with exit code 0.

#include <string>

#include "app/runtime/webview_shell.h"

namespace tw::shell {

inline constexpr std::string_view kTrayId = "tesselwick";
inline constexpr std::string_view kTrayTooltip = "Tesselwick";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kQuitItemText = "Quit";

// The icon as registered (also for tests of the shell layer).
runtime::TrayIcon tray_description();
Status build_tray(runtime::App& app);
void on_tray_menu_event(runtime::App& app, const std::string& item_id);
void on_tray_icon_event(runtime::App& app, const runtime::TrayIconEvent& event);

}  // namespace tw::shell
