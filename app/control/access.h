#pragma once
// The front end's access commands: the access status, the administrator relaunch, and the two
// requests that have fixed answers on this platform.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/control/session_api.h"
#include "base/result.h"

namespace tw::control {

nlohmann::ordered_json get_windows_access_status(SessionApi& session = platform_session());

// Starting a copy of the application with administrator rights (Windows: ShellExecuteW "runas",
// which shows the elevation prompt and returns once it was answered).
class ElevationLauncher {
 public:
  virtual ~ElevationLauncher() = default;
  virtual Result<std::string> executable_path() = 0;
  // True when the elevated copy was started.
  virtual bool launch_elevated(const std::string& executable) = 0;
};

// Linux has no elevation prompt: it never launches anything.
ElevationLauncher& platform_elevation_launcher();

// The shell's orderly exit with this code; when that cannot be delivered, the shell cleans up
// and ends the process with the code itself.
using ExitRequest = std::function<void(int exit_code)>;

// True: already elevated. False: the elevated copy runs and this instance is exiting.
Result<bool> request_windows_administrator_access(
    const ExitRequest& request_exit, SessionApi& session = platform_session(),
    ElevationLauncher& launcher = platform_elevation_launcher());

// Always the error "System access settings are only available on macOS".
Status open_system_access_settings(std::string_view permission);

// Always false.
bool request_event_synthesizing_access();

}  // namespace tw::control
