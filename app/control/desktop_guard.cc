#include "app/control/desktop_guard.h"

#include <string>

#include "app/control/session.h"

namespace tw::control {

Result<void, EngineError> session_guard(Desktop& desktop) {
  if (desktop.session == nullptr || !desktop.session->is_interactive_desktop()) {
    return control_error(std::string(kSessionDisconnectedMessage));
  }
  return {};
}

EngineError area_unavailable(std::string_view command) {
  return EngineError{
      "`tesselwickctl " + std::string(command) + "` is not available in the Windows native engine",
      ErrorCode::COMMAND_UNSUPPORTED, false};
}

}  // namespace tw::control
