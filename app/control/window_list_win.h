#pragma once
// The window enumeration with its user32 call passed in, so a test can stand in for the call.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "app/control/window_list_api.h"

namespace tw::control {

using EnumWindowsCall = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);

// The top-level windows in z-order. A false return carries the last error the call itself set:
// 0 when it set none, whatever an earlier call left behind.
WindowEnumeration enum_top_level_windows(EnumWindowsCall call = &EnumWindows);

}  // namespace tw::control
