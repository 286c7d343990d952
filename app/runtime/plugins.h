#pragma once
// The runtime's own plug-ins: each one joins the component registry (components.h) with its
// commands when the application is built.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/webview_shell.h"
#include "base/error.h"

namespace tw::runtime {

// open_url: the system's default handler, within the opener's URL scope.
std::unique_ptr<Plugin> opener_plugin();
// exit (with `code`) and restart, through the shell's own exit and restart.
std::unique_ptr<Plugin> process_plugin();
// load, get and set of JSON stores in the application data directory, every change written
// through to its file at once. A store file that cannot be read or holds no JSON object fails
// the load, is left as it is, and its error (which names the file) also goes to `on_unreadable`.
std::unique_ptr<Plugin> store_plugin(std::function<void(const Error&)> on_unreadable = {});
// The opener's script for every page: link clicks that ask for a new window (target "_blank",
// Ctrl or Shift) on http:, https:, mailto: and tel: go to open_url instead.
std::string opener_link_click_script();
// The schemes that script hands over; the web views hand links the user follows with them to
// the system's default handler too.
bool opens_in_default_handler(std::string_view uri);

}  // namespace tw::runtime
