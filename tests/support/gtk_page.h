#pragma once
// Driving a GTK main loop and the page of a web view from a test that runs on that loop.
// Linux only.

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

namespace tw::testing {

// The top-level window whose child is a web view, and that view; nulls when there is none.
struct WebViewWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};
WebViewWindow find_web_view_window();

// Runs the default main context until `done` holds; false when `seconds` pass first.
bool pump_until(const std::function<bool()>& done, double seconds = 20);

// Runs what the main context has pending for about 100 ms, for changes that send no notice.
void pump_idle();

// Runs `body` as the body of an async function in the page and waits for its value: JSON text
// (serialised by the page, so object keys keep their order; "undefined" for none), or "!" and the
// message of what it threw. Nothing when no answer came within `seconds`; an answer that comes
// later is dropped.
std::optional<std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                       double seconds = 20);

}  // namespace tw::testing
