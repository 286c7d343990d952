/*
 * Describes the tray icon with a single Quit item and routes its events. build_tray registers the
 * description with the App, Quit exits with code 0, and a released left click on the icon shows
 * the main window.
 */
#include "app/shell/tray.h"

#include "app/runtime/window_behaviour.h"
#include "app/shell/icons.h"

namespace tw::shell {

runtime::TrayIcon tray_description() {
  runtime::TrayIcon tray;
  tray.id = std::string(kTrayId);
  tray.icon = tray_icon_image();
  tray.icon_is_template = true;
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu.push_back(
      runtime::TrayMenuItem{std::string(kQuitItemId), std::string(kQuitItemText), true});
  // Left clicks go to on_tray_icon_event instead of opening the menu.
  tray.menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  return tray;
}

Status build_tray(runtime::App& app) {
  return app.add_tray(tray_description());
}

void on_tray_menu_event(runtime::App& app, const std::string& item_id) {
  if (item_id == kQuitItemId) app.exit(0);
}

void on_tray_icon_event(runtime::App& app, const runtime::TrayIconEvent& event) {
  if (event.kind == runtime::TrayIconEvent::Kind::kClick &&
      event.button == runtime::MouseButton::kLeft &&
      event.state == runtime::ButtonState::kReleased) {
    show_main_window(app);
  }
}

}  // namespace tw::shell
