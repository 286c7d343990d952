// The Win32 layers against the real user32 (under wine on CI): clipboard, window list,
// activation and the cursor.
#include <gtest/gtest.h>

#include "app/control/desktop_call_testing.h"

#include <windows.h>

namespace tw::control {
namespace {

TEST(Win32Desktop, ClipboardRoundTrip) {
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
