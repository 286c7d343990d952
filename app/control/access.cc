/*
 * Carries out the front end's access commands. The status command turns the session's elevation
 * query into JSON. The administrator request checks the token, gets the executable path from the
 * launcher, starts it elevated and then asks the shell to exit. The settings and event-synthesis
 * requests always give fixed answers.
 */
#include "app/control/access.h"

namespace tw::control {

nlohmann::ordered_json get_windows_access_status(SessionApi& session) {
  return windows_access_json(query_windows_access(session));
}

Result<bool> request_windows_administrator_access(const ExitRequest& request_exit,
                                                  SessionApi& session,
                                                  ElevationLauncher& launcher) {
  const WindowsAccessStatus access = query_windows_access(session);
  if (access.elevated) return true;
  if (!access.canElevate) {
    return make_error("Sign in with an administrator account to enable administrator access");
  }
  TW_ASSIGN_OR_RETURN(auto executable, launcher.executable_path());
  if (!launcher.launch_elevated(executable)) {
    return make_error("Windows did not start Tesselwick as administrator");
  }
  // The exit with code 0 is requested only after the elevated copy started, and false tells the
  // caller that this instance is going away.
  request_exit(0);
  return false;
}

Status open_system_access_settings(std::string_view) {
  return make_error("System access settings are only available on macOS");
}

bool request_event_synthesizing_access() {
  return false;
}

}  // namespace tw::control
