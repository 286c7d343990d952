#include "app/control/desktop.h"

#include "app/control/session_api.h"

namespace tw::control {

Desktop& platform_desktop() {
  static Desktop desktop{&platform_session(),  platform_input(),   platform_windows(),
                         platform_clipboard(), platform_capture(), platform_launch()};
  return desktop;
}

}  // namespace tw::control
