// The window enumeration's reading of EnumWindows' result, with stand-ins for the call.
#include <gtest/gtest.h>

#include "app/control/window_list_win.h"

namespace tw::control {
namespace {

// Walks two windows, then stops as a callback that ends the walk would, setting no error.
BOOL WINAPI stops_without_an_error(WNDENUMPROC callback, LPARAM list) {
  callback(reinterpret_cast<HWND>(0x10), list);
  callback(reinterpret_cast<HWND>(0x20), list);
  return FALSE;
}

BOOL WINAPI fails_denied(WNDENUMPROC, LPARAM) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(Win32WindowList, FalseWithoutAnErrorOfItsOwnKeepsTheWindows) {
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // left behind by some earlier call
  const WindowEnumeration stopped = enum_top_level_windows(&stops_without_an_error);
  EXPECT_FALSE(stopped.call.ok);
  EXPECT_EQ(stopped.call.last_error, 0u);
  EXPECT_EQ(stopped.windows, (std::vector<WindowHandle>{0x10, 0x20}));

  const WindowEnumeration failed = enum_top_level_windows(&fails_denied);
  EXPECT_FALSE(failed.call.ok);
  EXPECT_EQ(failed.call.last_error, static_cast<unsigned long>(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace tw::control
