// Test and benchmark programs live outside the program folder, where the shipped programs find the
// process supervisor: point them at the build's.
#include "app/platform/process_supervisor.h"

namespace {

const bool kSupervisorSet = (tw::set_supervisor_fallback(TESSELWICK_BUILD_SUPERVISOR), true);

}  // namespace
