// The Win32 shell on wine's desktop: the configured window, the tray window, the main-thread
// queue, close requests, the window component's native side, and the run events up to exit.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/runtime/components.h"
#include "app/runtime/webview2_win.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {
namespace {

// Enumerates top-level windows and returns the first one of this process with the given class, or
// null. Returning FALSE stops the enumeration at the match. Class names are read into 64
// characters, so a longer name is truncated and cannot match.
HWND window_of_this_process(const wchar_t* window_class) {
  struct Search {
    const wchar_t* window_class;
    HWND found = nullptr;
  } search{window_class};
  EnumWindows(
      [](HWND hwnd, LPARAM raw) -> BOOL {
        auto* s = reinterpret_cast<Search*>(raw);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64];
        if (owner == GetCurrentProcessId() && GetClassNameW(hwnd, name, 64) > 0 &&
            std::wstring(name) == s->window_class) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// One visible 400x300 window labelled "main". The icon is 2x2 RGBA, so 2*2*4 = 16 bytes.
AppContext test_context() {
  AppContext context;
  context.config.identifier = "local.tesselwick.test";
  WindowConfig main;
  main.label = "main";
  main.title = "Tesselwick test";
  main.width = 400;
  main.height = 300;
  context.config.windows.push_back(main);
  context.default_window_icon = {2, 2, std::vector<std::uint8_t>(16, 0xff)};
  return context;
}

TEST(Win32Shell, WindowTrayQueueCloseAndExit) {
  std::vector<std::string> log;
  auto builder = default_app_builder({"tesselwick_test.exe"});
  builder->setup([&](App& app) {
    log.push_back("setup");
    TrayIcon tray;
    tray.id = "test";
    tray.tooltip = "Tesselwick test";
    tray.icon = {2, 2, std::vector<std::uint8_t>(16, 0x80)};
    tray.menu.push_back({"quit", "Quit", true});
    // exit(7) only queues the exit request, which is why the run returns 7 after the menu event.
    tray.on_menu_event = [&log](App& running, const std::string& id) {
      log.push_back("menu " + id);
      running.exit(7);
    };
    return app.add_tray(std::move(tray));
  });
  // Preventing the close and hiding turns a close request into a hide. That is why the window
  // still exists after WM_CLOSE in task 2.
  builder->on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::kCloseRequested) return;
    log.push_back("close " + window.label());
    event.prevent_close();
    ASSERT_TRUE(window.hide().ok());
  });
  auto app = builder->build(test_context());
  ASSERT_TRUE(app.ok()) << app.error().message;

  // Taken here so task 1 can check that queued work runs on this thread.
  const DWORD main_thread = GetCurrentThreadId();
  HWND window = nullptr;
  std::thread worker;
  const int code = run_app(**app, [&](App& running, RunEvent event) {
    if (event == RunEvent::kExitRequested) log.push_back("exit requested");
    if (event == RunEvent::kExit) log.push_back("exit");
    if (event != RunEvent::kReady) return;
    log.push_back("ready");
    window = window_of_this_process(L"TesselwickWindow");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindowVisible(window));
    ASSERT_NE(running.get_window("main"), nullptr);
    EXPECT_EQ(running.get_window("other"), nullptr);

    // The window component reaches the real window.
    auto native = component_registry(running).window("main");
    ASSERT_NE(native, nullptr);
    ASSERT_TRUE(native->set_size(640, 480, false).ok());
    auto size = native->outer_size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->width, 640);
    EXPECT_EQ(size->height, 480);
    auto monitor = native->current_monitor();
    ASSERT_TRUE(monitor.ok());
    ASSERT_TRUE(monitor->has_value());
    EXPECT_GT((*monitor)->size.width, 0);
    // A zero width is refused even though a height is given.
    EXPECT_FALSE(native->set_size(0, 10, true).ok());

    // Work queued from another thread runs here, in order; a close request only hides.
    worker = std::thread([&running, &log, main_thread, window] {
      running.run_on_main_thread([&log, main_thread](App&) {
        EXPECT_EQ(GetCurrentThreadId(), main_thread);
        log.push_back("task 1");
      });
      running.run_on_main_thread([&log, window](App&) {
        log.push_back("task 2");
        // SendMessageW is synchronous, so the close handler has logged "close main" and hidden the
        // window before the checks below.
        SendMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_FALSE(IsWindowVisible(window));
        EXPECT_TRUE(IsWindow(window));
        // The tray menu's item, as the popup menu reports it.
        PostMessageW(window_of_this_process(L"TesselwickTrayWindow"), WM_COMMAND, 100, 0);
      });
    });
  });
  // The worker was started during ready and has finished queuing long before the loop can end; it
  // is joined only after run_app returns.
  worker.join();
  EXPECT_EQ(code, 7);
  // The exit request is announced before the exit event, and both follow the menu item.
  EXPECT_THAT(log, ::testing::ElementsAre("setup", "ready", "task 1", "task 2", "close main",
                                          "menu quit", "exit requested", "exit"));
  // Taken down with the loop.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(window_of_this_process(L"TesselwickTrayWindow"), nullptr);
}

// A set-up hook's error ends the run with code 1 and one line on standard error.
TEST(Win32Shell, ASetUpFailureEndsTheLoopWithTheMessage) {
  auto builder = default_app_builder({"tesselwick_test.exe"});
  builder->setup([](App&) -> Status { return make_error("connector.json is damaged"); });
  auto app = builder->build(test_context());
  ASSERT_TRUE(app.ok());
  ::testing::internal::CaptureStderr();
  const int code = run_app(**app, [](App&, RunEvent) {});
  // The window came first, without a WebView2 runtime here, and said so on a line of its own.
  std::string text = ::testing::internal::GetCapturedStderr();
  // The line built with an empty cause is used as a prefix. When the output starts with it,
  // everything up to the first newline is dropped, leaving only the set-up failure.
  const std::string webview_line = webview_unavailable_line("");
  if (text.starts_with(webview_line)) text.erase(0, text.find('\n') + 1);
  EXPECT_EQ(text,
            "Failed to setup app: error encountered during setup hook: connector.json is "
            "damaged\n");
  EXPECT_EQ(code, 1);
}

// What the system does at sign-out or shutdown: every top-level window of the process hears
// that the session ends, and the process may be gone once the message returns.
void end_the_session() {
  // The windows are collected first and messaged afterwards, so windows destroyed while a message
  // is handled do not disturb the enumeration. IsWindow then skips those already gone.
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND hwnd, LPARAM raw) -> BOOL {
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == GetCurrentProcessId())
          reinterpret_cast<std::vector<HWND>*>(raw)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  // Every window is queried before any is told the session ends.
  for (HWND hwnd : windows) {
    if (IsWindow(hwnd)) SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  }
  for (HWND hwnd : windows) {
    if (IsWindow(hwnd)) SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  }
}

// The minimum is given in logical pixels and has to come back scaled by the screen DPI and widened
// by the window frame.
TEST(Win32Shell, TheWindowKeepsItsMinimumSizeAndTheSessionsEndRunsTheExitToItsEnd) {
  AppContext context = test_context();
  context.config.windows[0].width = 800;
  context.config.windows[0].height = 600;
  context.config.windows[0].min_width = 760;
  context.config.windows[0].min_height = 560;
  auto app = default_app_builder({"tesselwick_test.exe"})->build(std::move(context));
  ASSERT_TRUE(app.ok()) << app.error().message;

  std::vector<std::string> log;
  const int code = run_app(**app, [&](App& running, RunEvent event) {
    if (event == RunEvent::kExitRequested) log.push_back("exit requested");
    if (event == RunEvent::kExit) log.push_back("exit");
    if (event != RunEvent::kReady) return;
    HWND window = window_of_this_process(L"TesselwickWindow");
    ASSERT_NE(window, nullptr);
    HDC screen = GetDC(nullptr);
    // For example, 144 dots per inch gives a scale of 1.5, so the minimum client area is 1140x840
    // before the frame is added.
    const double scale = GetDeviceCaps(screen, LOGPIXELSX) / 96.0;
    ReleaseDC(nullptr, screen);
    RECT minimum{0, 0, static_cast<LONG>(760 * scale), static_cast<LONG>(560 * scale)};
    AdjustWindowRectEx(&minimum, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
    MINMAXINFO info{};
    SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, minimum.right - minimum.left);
    EXPECT_EQ(info.ptMinTrackSize.y, minimum.bottom - minimum.top);

    // Queued so the session's end happens inside the running loop, as it would from the system.
    running.run_on_main_thread([&log](App& on_main) {
      end_the_session();
      log.push_back("session ended");
      on_main.exit(3);  // a no-op once the session's end has exited
    });
  });
  // Ending the session exits the loop with code 0 by the time the messages return, which is why
  // "exit requested" and "exit" come before "session ended" and the later exit(3) changes nothing.
  EXPECT_EQ(code, 0);
  EXPECT_THAT(log, ::testing::ElementsAre("exit requested", "exit", "session ended"));
}

// Moved to a monitor of another scale, the window takes the rectangle the system suggests for it,
// which keeps its logical size.
TEST(Win32Shell, TheWindowTakesTheRectangleSuggestedForANewScale) {
  auto app = default_app_builder({"tesselwick_test.exe"})->build(test_context());
  ASSERT_TRUE(app.ok()) << app.error().message;
  const int code = run_app(**app, [&](App& running, RunEvent event) {
    if (event != RunEvent::kReady) return;
    HWND window = window_of_this_process(L"TesselwickWindow");
    ASSERT_NE(window, nullptr);
    RECT client{};
    GetClientRect(window, &client);
    // The client size equals the configured logical 400x300 because this runs at 96 dots per inch.
    EXPECT_EQ(client.right, 400);  // this program is not DPI aware: 96 dots per inch
    EXPECT_EQ(client.bottom, 300);
    // A 630x480 rectangle at (50, 40) is suggested for 144 dots per inch; the window must adopt it
    // exactly.
    RECT suggested{50, 40, 50 + 630, 40 + 480};
    // Sent synchronously, so the window rectangle can be read straight after.
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT now{};
    GetWindowRect(window, &now);
    EXPECT_EQ(now.left, suggested.left);
    EXPECT_EQ(now.top, suggested.top);
    EXPECT_EQ(now.right, suggested.right);
    EXPECT_EQ(now.bottom, suggested.bottom);
    running.exit(0);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tw::runtime
