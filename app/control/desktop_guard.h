#pragma once
// The checks every desktop handler of input, windows and clipboard begins with.

#include <string_view>

#include "app/control/command_arguments.h"
#include "app/control/desktop.h"

namespace tw::control {

// Refuses with the session text unless the session is interactive.
Status session_guard(Desktop& desktop);

// An area that this platform does not provide refuses like an unrouted command.
Error area_unavailable(std::string_view command);

}  // namespace tw::control
