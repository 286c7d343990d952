#include "app/shell/tray.h"

#include "app/shell/icons.h"
#include "app/shell/runtime/window_behaviour.h"

namespace tw::shell {

TrayIcon tray_description() {
  TrayIcon tray;
  tray.id = std::string(kTrayId);
  tray.icon = tray_icon_image();
  tray.icon_is_template = true;
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu.push_back(TrayMenuItem{std::string(kQuitItemId), std::string(kQuitItemText), true});
  tray.menu_on_left_click = false;
  tray.on_menu_event = on_tray_menu_event;
  tray.on_icon_event = on_tray_icon_event;
  return tray;
}

Status build_tray(App& app) {
  return app.add_tray(tray_description());
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == kQuitItemId) app.exit(0);
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::kClick && event.button == MouseButton::kLeft &&
      event.state == ButtonState::kReleased) {
    show_main_window(app);
  }
}

}  // namespace tw::shell
