#pragma once
// The command bridge on a WebKitGTK web view: the shell flag before any script, the page's and
// the shell scripts' message handlers, answers evaluated on the main loop, navigation kept
// inside the shell's own origin, window focus events, and the window component's native side.

#include <webkit2/webkit2.h>

#include <cstdint>

#include "app/runtime/app_config.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {

// Call once per view, before its first page loads.
void install_command_bridge(WebKitWebView* view, App& app, const WindowConfig& window);

// Messages this view's bridge dropped because they came from no page of the shell's origin.
std::uint64_t dropped_bridge_messages(WebKitWebView* view);

}  // namespace tw::runtime
