/*
 * Helpers for a test running on the GTK main loop: they find the window that holds a web view, run
 * the default main context until a condition holds or for a short idle period, and run JavaScript
 * in the page. run_in_page drives the loop itself through pump_until until the reply callback
 * marks the shared Answer done, and that Answer outlives a caller that gave up.
 */
#include "tests/support/gtk_page.h"

#include <chrono>
#include <memory>

namespace tw::testing {

WebViewWindow find_web_view_window() {
  WebViewWindow found;
  GList* windows = gtk_window_list_toplevels();
  // When several windows match, the last one in the list wins.
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_BIN(w->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)))) {
      found = {GTK_WINDOW(w->data), WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)))};
    }
  }
  // Frees only the list: the windows in it are not individually referenced.
  g_list_free(windows);
  return found;
}

bool pump_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so the deadline is checked after each one; when nothing was
    // dispatched, a 2 ms sleep keeps the loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_idle() {
  // 50 rounds with a 2 ms sleep each give about 100 ms, plus the time spent dispatching.
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

namespace {

struct Answer {
  bool done = false;
  std::string text;
};

void take_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // The callback holds its own reference: after a time-out it may come when the caller has gone.
  const std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
  Answer& answer = **held;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    // The leading "!" sets failures apart from answers, since JSON text and "undefined" never
    // start with it.
    answer.text = std::string("!") + (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  } else {
    gchar* text = jsc_value_to_string(value);
    answer.text = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  answer.done = true;
}

}  // namespace

std::optional<std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                       double seconds) {
  // The body runs in an inner async arrow, so its own return and awaits decide the value; for
  // example, "return 6 * 7;" comes back as "42".
  const std::string wrapped = "const value = await (async () => {\n" + body +
                              "\n})(); return value === undefined ? 'undefined' : "
                              "JSON.stringify(value);";
  const auto answer = std::make_shared<Answer>();
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
      nullptr, take_answer, new std::shared_ptr<Answer>(answer));
  // After a time-out the Answer lives on through the callback's copy, so a late reply writes there
  // and not into this frame.
  if (!pump_until([&] { return answer->done; }, seconds)) return std::nullopt;
  return answer->text;
}

}  // namespace tw::testing
