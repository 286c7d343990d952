#pragma once
// What fills a shell window on Windows: the page in WebView2 (webview2_win.h), or, where the
// WebView2 runtime cannot be had or stops, a line that says so. The window's side of the window
// component (size, position, monitor, dragging) and its focus events work either way.

#include <windows.h>

#include <memory>
#include <optional>
#include <string_view>

#include "app/runtime/app_config.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {

inline constexpr std::string_view kWebViewUnavailableText =
    "Tesselwick's preferences need the Microsoft Edge WebView2 Runtime, which is missing or has "
    "stopped here: install the WebView2 Runtime from Microsoft, then start Tesselwick again "
    "(the connector and the tray work without it).";

class WindowContent {
 public:
  virtual ~WindowContent() = default;
  // The window's client area changed.
  virtual void resize(int width, int height) = 0;
  virtual void focus_changed(bool focused) = 0;
  // The window moved on the screen.
  virtual void moved() {}
  // The window was hidden, shown, minimised or restored: whether its page can be seen now.
  virtual void visibility_changed(bool /*visible*/) {}
  // Before the window goes.
  virtual void detach() = 0;
};

// Whether `window`'s page can be seen once `message` is handled, for the messages that change
// it (shown or hidden, minimised or restored); nothing for every other message.
std::optional<bool> page_visibility_after(HWND window, UINT message, WPARAM wparam);

// Main thread, once the window exists.
Result<std::unique_ptr<WindowContent>> create_window_content(HWND window, App& app,
                                                             const WindowConfig& config);

}  // namespace tw::runtime
