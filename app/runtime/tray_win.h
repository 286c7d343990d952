#pragma once
// The tray icon on Windows: Shell_NotifyIconW with a hidden window of its own for the icon's
// messages. A left click is reported as a click, a right click (or the keyboard's context key)
// opens the menu at the pointer. The icon is added again when the taskbar restarts.

#include <windows.h>

#include <memory>

#include "app/runtime/webview_shell.h"

namespace tw::runtime {

// Builds a 32-bit icon with alpha from the image; nullptr when the system refuses.
HICON icon_from_image(const RgbaImage& image);

class NotifyTray {
 public:
  // Main thread. The error text when its window cannot be made.
  static Result<std::unique_ptr<NotifyTray>> create(App& app, TrayIcon tray);
  ~NotifyTray();
  NotifyTray(const NotifyTray&) = delete;
  NotifyTray& operator=(const NotifyTray&) = delete;

  // The window that receives the icon's messages, and the icon's id on it.
  HWND window() const;
  UINT icon_id() const;

  struct Impl;

 private:
  NotifyTray() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::runtime
