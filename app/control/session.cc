#include "app/control/session_api.h"

namespace tw::control {

bool is_interactive_desktop() {
  return platform_session().is_interactive_desktop();
}

WindowsAccessStatus query_windows_access(SessionApi& session) {
  const TokenElevation token = session.token_elevation();
  // One probe feeds all four session fields, so they never disagree.
  const bool interactive = session.is_interactive_desktop();
  WindowsAccessStatus status;
  status.elevated = token.elevated;
  status.canElevate = token.elevated || token.can_elevate;
  status.interactiveDesktop = interactive;
  status.screenCapture = interactive;
  status.uiAutomation = interactive;
  status.inputSynthesis = interactive;
  return status;
}

nlohmann::ordered_json windows_access_json(const WindowsAccessStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["elevated"] = status.elevated;
  out["canElevate"] = status.canElevate;
  out["interactiveDesktop"] = status.interactiveDesktop;
  out["screenCapture"] = status.screenCapture;
  out["uiAutomation"] = status.uiAutomation;
  out["inputSynthesis"] = status.inputSynthesis;
  return out;
}

}  // namespace tw::control
