// The Win32 layers against the real user32 (under wine on CI): clipboard, window list,
// activation and the cursor.
#include <gtest/gtest.h>

#include "app/control/desktop_call_testing.h"
#include "tests/support/under_wine_win.h"
#include "tests/support/wait_until.h"

#include <windows.h>

namespace tw::control {
namespace {

// Wine's desktop process empties the clipboard once as it starts, when its clipboard manager
// takes the X selection over, and it starts again with the first program after an idle moment:
// a round trip while that manager is still starting loses its text or finds the clipboard open.
// The manager answers messages only from its loop, once that start is done; while this process
// runs, the desktop stays.
void wait_until_wines_clipboard_manager_runs() {
  if (!tw::testing::running_under_wine()) return;
  GetDesktopWindow();
  HWND manager = nullptr;
  ASSERT_TRUE(tw::testing::wait_until(
      [&] {
        manager = FindWindowExW(HWND_MESSAGE, nullptr, L"__wine_clipboard_manager", nullptr);
        return manager != nullptr;
      },
      60));
  DWORD_PTR ignored = 0;
  ASSERT_NE(SendMessageTimeoutW(manager, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &ignored), 0);
}

TEST(Win32Desktop, ClipboardRoundTrip) {
  ASSERT_NO_FATAL_FAILURE(wait_until_wines_clipboard_manager_runs());
  const std::string text = "wine \xF0\x9F\x98\x80 text";
  EXPECT_EQ(call("clipboard", {"set", "--text", text})["characters"], 11);
  EXPECT_EQ(call("clipboard", {"get"})["text"], text);
}

TEST(Win32Desktop, OwnWindowIsListedAndActivated) {
  HWND window = CreateWindowExW(0, L"STATIC", L"tw-wine-window", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                120, 80, 300, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const auto id = static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window));
  Json listed;
  const Json list = call("window", {"list"});
  for (const auto& w : list["windows"]) {
    if (w["windowId"] == id) listed = w;
  }
  ASSERT_TRUE(listed.is_object()) << protocol::encode_json(list);
  EXPECT_EQ(listed["title"], "tw-wine-window");
  EXPECT_EQ(listed["pid"], GetCurrentProcessId());
  EXPECT_EQ(listed["bounds"], (Json{{"x", 120}, {"y", 80}, {"width", 300}, {"height", 200}}));
  EXPECT_EQ(call("window", {"activate", "--window_id", std::to_string(id)})["windowId"], id);
  EXPECT_EQ(GetForegroundWindow(), window);
  DestroyWindow(window);
}

TEST(Win32Desktop, MoveSetsTheCursor) {
  call("move", {"--x", "33", "--y", "44"});
  POINT point{};
  GetCursorPos(&point);
  EXPECT_EQ(point.x, 33);
  EXPECT_EQ(point.y, 44);
}

}  // namespace
}  // namespace tw::control
