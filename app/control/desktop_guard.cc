#include "app/control/desktop_guard.h"

#include <string>

#include "app/control/session_api.h"

namespace tw::control {

Status session_guard(Desktop& desktop) {
  if (desktop.session == nullptr || !desktop.session->is_interactive_desktop()) {
    return control_error(std::string(kSessionDisconnectedMessage));
  }
  return {};
}

Error area_unavailable(std::string_view command) {
  return make_error(
      "`tesselwickctl " + std::string(command) + "` is not available in the Windows native engine",
      ErrorKind::kUnsupported);
}

}  // namespace tw::control
