#pragma once
// What fills a shell window on Windows. The page would live in a WebView2 control; this build
// carries no WebView2 (neither its SDK nor its runtime is available to it), so the window shows
// a line saying so. The window's side of the window component (size, position, monitor,
// dragging) and its focus events work all the same.

#include <windows.h>

#include <memory>
#include <string_view>

#include "app/shell/runtime/app_config.h"
#include "app/shell/runtime/webview_shell.h"

namespace tw::shell {

inline constexpr std::string_view kWebViewUnavailableText =
    "Tesselwick's preferences need the WebView2 runtime, which this build does not include. "
    "The connector and the tray work without it.";

class WindowContent {
 public:
  virtual ~WindowContent() = default;
  // The window's client area changed.
  virtual void resize(int width, int height) = 0;
  virtual void focus_changed(bool focused) = 0;
  // Before the window goes.
  virtual void detach() = 0;
};

// Main thread, once the window exists.
Result<std::unique_ptr<WindowContent>> create_window_content(HWND window, App& app,
                                                             const WindowConfig& config);

}  // namespace tw::shell
