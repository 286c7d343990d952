#pragma once
// The tray icon on Linux: a StatusNotifierItem on the session bus with a D-Bus menu. The item is
// exported whether or not a tray host (StatusNotifierWatcher) runs, and registers with a watcher
// whenever one appears. Activate is a left click, SecondaryActivate a middle one, ContextMenu a
// right one (which opens the menu at the pointer).

#include <memory>
#include <string>

#include "app/runtime/webview_shell.h"

namespace tw::runtime {

inline constexpr std::string_view kSniObjectPath = "/StatusNotifierItem";
inline constexpr std::string_view kDbusMenuObjectPath = "/MenuBar";

class SniTray {
 public:
  // The error text when the session bus or the bus name cannot be had.
  static Result<std::unique_ptr<SniTray>> create(App& app, TrayIcon tray);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // "org.kde.StatusNotifierItem-<pid>-<n>".
  const std::string& bus_name() const;

  struct Impl;

 private:
  SniTray() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::runtime
