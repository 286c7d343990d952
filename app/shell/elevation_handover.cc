/*
 * Frees the single-instance guard before the elevated launch, and takes it back only when the
 * launch fails after a release.
 */
#include "app/shell/elevation_handover.h"

namespace tw::shell {

bool GuardHandOverLauncher::launch_elevated(const std::string& executable) {
  const bool released = app_.release_single_instance();
  const bool launched = launcher_.launch_elevated(executable);
  if (!launched && released) app_.reacquire_single_instance();
  return launched;
}

}  // namespace tw::shell
