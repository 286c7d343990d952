#pragma once
// POSIX: a child left to the reaper whose end someone wants to hear of.

#include <functional>

#include "app/platform/child_reaper.h"

namespace tw {

// `ended` gets the child's exit code (128 + signal for a killed child) on the reaper's thread
// once the child has ended; it is never called for a child still running when the reaper stops.
void reap_when_done(Process child, std::function<void(unsigned long exit_code)> ended);

}  // namespace tw
