#include "app/control/access.h"
#include "app/platform/process.h"

namespace tw::control {

namespace {

// An effective uid of 0 is the only elevation here, and nothing can prompt for it, so the
// session never reports a token that could be elevated and this is never asked to launch.
class PosixElevationLauncher final : public ElevationLauncher {
 public:
  Result<std::string> executable_path() override { return current_executable_path(); }
  bool launch_elevated(const std::string&) override { return false; }
};

}  // namespace

ElevationLauncher& platform_elevation_launcher() {
  static PosixElevationLauncher launcher;
  return launcher;
}

}  // namespace tw::control
