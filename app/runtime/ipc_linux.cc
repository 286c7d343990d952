/*
 * Joins the command bridge to a WebKitGTK view. install_command_bridge heap-allocates a Bridge,
 * stores it on the view and passes it as user data to every signal handler. It also attaches a
 * GtkNativeWindow to the component registry and injects the shell scripts. Script messages are
 * checked against the view's current URI, parsed and handed to handle_bridge_call. Answers travel
 * through an Outbox that posts to the GLib main loop. A committed load starts a new document, and
 * the view's weak-ref callback tears everything down.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/runtime/capabilities.h"
#include "app/runtime/components.h"
#include "app/runtime/invoke.h"
#include "app/runtime/ipc.h"
#include "app/runtime/ipc_gtk.h"
#include "app/runtime/plugins.h"

namespace tw::runtime {

namespace {

// The key under which the Bridge pointer is kept on the view's GObject data, read back by
// bridge_of.
constexpr const char* kBridgeKey = "tesselwick-bridge";

// Reaches the GTK window through the view's toplevel. Once forget() has run, every method answers
// with the "not available" error.
class GtkNativeWindow final : public NativeWindow {
 public:
  explicit GtkNativeWindow(WebKitWebView* view) : view_(view) {}
  void forget() { view_ = nullptr; }

  // Sizes come from the frame extents, window manager decorations included, when the window is
  // mapped, and from the inside size otherwise. Both are multiplied by the integer scale: 800x600
  // at scale 2 gives 1600x1200.
  Result<PhysicalSize> outer_size() override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    GdkRectangle frame{};
    if (!frame_extents(window, frame)) {
      gtk_window_get_size(window, &frame.width, &frame.height);
    }
    return PhysicalSize{static_cast<std::int64_t>(frame.width) * scale,
                        static_cast<std::int64_t>(frame.height) * scale};
  }

  Result<PhysicalPosition> outer_position() override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    GdkRectangle frame{};
    if (!frame_extents(window, frame)) gtk_window_get_position(window, &frame.x, &frame.y);
    return PhysicalPosition{static_cast<std::int64_t>(frame.x) * scale,
                            static_cast<std::int64_t>(frame.y) * scale};
  }

  Result<double> scale_factor() override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  }

  // The window's monitor is used when the window is realized, otherwise the primary one, otherwise
  // the first one. Having no monitor at all is an empty result, not an error.
  Result<std::optional<MonitorInfo>> current_monitor() override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                         : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return std::optional<MonitorInfo>();
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    MonitorInfo info;
    const char* model = gdk_monitor_get_model(monitor);
    // The model may be null; the name is then empty.
    info.name = model != nullptr ? model : "";
    info.scale_factor = scale;
    info.position = {std::int64_t{geometry.x} * scale, std::int64_t{geometry.y} * scale};
    info.size = {std::int64_t{geometry.width} * scale, std::int64_t{geometry.height} * scale};
    info.work_position = {std::int64_t{work.x} * scale, std::int64_t{work.y} * scale};
    info.work_size = {std::int64_t{work.width} * scale, std::int64_t{work.height} * scale};
    return std::optional<MonitorInfo>(std::move(info));
  }

  // Worked example: physical 1600x1240 at scale 2 with a 800x620 frame around a 800x600 inside
  // gives w = 800 - 0 = 800 and h = 620 - 20 = 600.
  Status set_size(double width, double height, bool logical) override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    const double scale = logical ? 1.0 : gtk_widget_get_scale_factor(GTK_WIDGET(window));
    // The size asked for is the outer one, as outer_size reports it; GTK sizes the inside, so
    // the window manager's frame comes off first.
    GdkRectangle frame{};
    gint inside_width = 0;
    gint inside_height = 0;
    gtk_window_get_size(window, &inside_width, &inside_height);
    if (!frame_extents(window, frame)) {
      frame.width = inside_width;
      frame.height = inside_height;
    }
    // std::max treats a frame smaller than the inside as having no decorations.
    const long w = std::lround(width / scale) - std::max(0, frame.width - inside_width);
    const long h = std::lround(height / scale) - std::max(0, frame.height - inside_height);
    // The result must lie between 1 and 1,000,000 logical pixels.
    if (w < 1 || h < 1 || w > 1'000'000 || h > 1'000'000) {
      return make_error("The window size must be finite and positive.");
    }
    gtk_window_resize(window, static_cast<gint>(w), static_cast<gint>(h));
    return {};
  }

  Status start_dragging() override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return make_error("There is no pointer to drag the window with.");
    gint x = 0;
    gint y = 0;
    // The pointer's root position and the current event time start the move as if the primary
    // button had been pressed there.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
    return {};
  }

  Status toggle_maximize() override {
    auto* window = toplevel();
    if (window == nullptr) return gone();
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return {};
  }

 private:
  static Error gone() { return make_error("The window is not available."); }

  // Gives null after forget() or while the view is not yet inside a GtkWindow, because the
  // widget's own toplevel is then not a window.
  GtkWindow* toplevel() const {
    if (view_ == nullptr) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    return top != nullptr && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top)
                                                                               : nullptr;
  }

  // Reports false unless the window is realized and mapped, so callers fall back to GTK's own size
  // or position.
  static bool frame_extents(GtkWindow* window, GdkRectangle& frame) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
    gdk_window_get_frame_extents(gdk, &frame);
    return true;
  }

  WebKitWebView* view_;
};

// One per view, owned by nothing but the view's weak-ref callback, which deletes it. Its address
// is the user data for every signal handler below.
struct Bridge {
  BridgeEndpoint endpoint;
  WebKitWebView* view = nullptr;
  std::shared_ptr<GtkNativeWindow> native;
  // This reference keeps the manager alive, so its handlers can still be disconnected when the
  // view is destroyed.
  WebKitUserContentManager* content = nullptr;  // a reference of its own
  GtkWidget* focus_window = nullptr;            // weak: cleared when the window goes
  // Atomic, so dropped_bridge_messages can read it from another thread.
  std::atomic<std::uint64_t> dropped{0};
};

Bridge* bridge_of(WebKitWebView* view) {
  return static_cast<Bridge*>(g_object_get_data(G_OBJECT(view), kBridgeKey));
}

// Answers go only to the application's pages: a message from any other document is dropped
// unanswered and unexecuted.
bool from_shell_page(Bridge& bridge) {
  // The check uses the view's current URI, not the frame that sent the message. A refusal is
  // counted.
  const char* uri = webkit_web_view_get_uri(bridge.view);
  if (uri != nullptr && is_shell_page(uri)) return true;
  ++bridge.dropped;
  return false;
}

// Only string messages are accepted; the GLib string is copied and then freed.
std::optional<std::string> message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  gchar* text = jsc_value_to_string(value);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

using Parser = std::optional<BridgeMessage> (*)(std::string_view);

// One instance per parser: page messages carry ids to answer, shell messages do not. The origin is
// checked before parsing, so the dropped count also covers malformed messages from other pages.
template <Parser parse>
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  if (!from_shell_page(bridge)) return;
  auto text = message_text(result);
  if (!text) return;
  auto message = parse(*text);
  if (!message) return;
  handle_bridge_call(bridge.endpoint, std::move(*message));
}

// The window shows only the shell's own pages. A link the user follows to the web, to mail or
// to a phone number goes to the system's default handler; every other way out (a dropped file,
// a script, a form, a frame) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Returning FALSE leaves response decisions to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto& bridge = *static_cast<Bridge*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  // Only in-view navigations to shell pages are allowed; new-window actions are ignored even for
  // shell pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_shell_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The navigation has already been ignored, so the view stays put. Only a user's link click from
  // a shell page is passed on to the default handler.
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      opens_in_default_handler(uri) && from_shell_page(bridge)) {
    if (auto opened = component_registry(*bridge.endpoint.app).open_external(uri); !opened) {
      std::fprintf(stderr, "Tesselwick could not open a link: %s\n",
                   opened.error().message.c_str());
    }
  }
  // TRUE tells WebKit that the decision has been made here.
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A committed load opens a new document number, so answers still queued for the old page are
  // discarded.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(data)->endpoint.outbox->new_document();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  component_registry(*bridge.endpoint.app)
      .emit_window_event(bridge.endpoint.window_label, kFocusEvent, nullptr);
  // FALSE lets GTK's default focus handling run as well.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  component_registry(*bridge.endpoint.app)
      .emit_window_event(bridge.endpoint.window_label, kBlurEvent, nullptr);
  return FALSE;
}

// The view is created before its window: the focus signals are joined once it has one.
void on_hierarchy_changed(GtkWidget* widget, GtkWidget*, gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // Nothing is done when the toplevel is unchanged, or when it is not yet a GtkWindow.
  if (top == bridge.focus_window || !gtk_widget_is_toplevel(top) || !GTK_IS_WINDOW(top)) return;
  // Moving to another window first unhooks the old one, so focus events are never reported twice.
  if (bridge.focus_window != nullptr) {
    g_signal_handlers_disconnect_by_data(bridge.focus_window, &bridge);
    g_object_remove_weak_pointer(G_OBJECT(bridge.focus_window),
                                 reinterpret_cast<gpointer*>(&bridge.focus_window));
  }
  bridge.focus_window = top;
  // The weak pointer nulls `focus_window` if the window is finalized first, so teardown does not
  // touch a freed window.
  g_object_add_weak_pointer(G_OBJECT(top), reinterpret_cast<gpointer*>(&bridge.focus_window));
  g_signal_connect(top, "focus-in-event", G_CALLBACK(on_focus_in), &bridge);
  g_signal_connect(top, "focus-out-event", G_CALLBACK(on_focus_out), &bridge);
}

void on_view_destroyed(gpointer data, GObject*) {
  auto* bridge = static_cast<Bridge*>(data);
  // The outbox is closed first, so a flush already posted evaluates nothing into the dying view.
  // forget() then makes components that still hold the native window get errors.
  bridge->endpoint.outbox->close();
  bridge->native->forget();
  component_registry(*bridge->endpoint.app).detach_window(bridge->endpoint.window_label);
  // The content manager's handlers are disconnected before its reference is dropped, because they
  // point at the Bridge about to be deleted.
  g_signal_handlers_disconnect_by_data(bridge->content, bridge);
  g_object_unref(bridge->content);
  if (bridge->focus_window != nullptr) {
    g_signal_handlers_disconnect_by_data(bridge->focus_window, bridge);
    g_object_remove_weak_pointer(G_OBJECT(bridge->focus_window),
                                 reinterpret_cast<gpointer*>(&bridge->focus_window));
  }
  delete bridge;
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  // Scripts go only into the top frame, at document start. A null world means the page's own
  // world.
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager holds its own reference after the add, so this one is released.
  webkit_user_script_unref(script);
}

}  // namespace

void install_command_bridge(WebKitWebView* view, App& app, const WindowConfig& window) {
  auto* bridge = new Bridge;
  bridge->view = view;
  bridge->native = std::make_shared<GtkNativeWindow>(view);
  bridge->endpoint.app = &app;
  bridge->endpoint.window_label = window.label;
  bridge->endpoint.webview_label = window.label;
  // Each task is moved to the heap for g_idle_add_full, whose destroy notify deletes it once the
  // source is removed.
  bridge->endpoint.outbox = std::make_shared<Outbox>(
      [](std::function<void()> task) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer owned) -> gboolean {
              (*static_cast<std::function<void()>*>(owned))();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            +[](gpointer owned) { delete static_cast<std::function<void()>*>(owned); });
      },
      [view](const std::string& script) {
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      });
  g_object_set_data(G_OBJECT(view), kBridgeKey, bridge);
  // The weak ref is what deletes the Bridge, so no other code may free it.
  g_object_weak_ref(G_OBJECT(view), on_view_destroyed, bridge);
  component_registry(app).attach_window(window.label, bridge->native);

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  bridge->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
  const std::string page_handler(kPageMessageHandler);
  const std::string shell_handler(kShellMessageHandler);
  const std::string world(kShellScriptWorld);
  // Both handlers are connected before registration, so no message is missed.
  g_signal_connect(content, ("script-message-received::" + page_handler).c_str(),
                   G_CALLBACK(on_message<parse_page_message>), bridge);
  g_signal_connect(content, ("script-message-received::" + shell_handler).c_str(),
                   G_CALLBACK(on_message<parse_shell_message>), bridge);
  webkit_user_content_manager_register_script_message_handler(content, page_handler.c_str());
  webkit_user_content_manager_register_script_message_handler_in_world(
      content, shell_handler.c_str(), world.c_str());
  // The flag runs in the page's world, where the page can see it. The link and drag scripts run in
  // the isolated world, which posts to the shell handler.
  add_script(content, shell_page_script(std::string(kShellFlagScript)), nullptr);
  add_script(content, shell_page_script(opener_link_click_script()), world.c_str());
  add_script(content, shell_page_script(drag_region_script()), world.c_str());

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), bridge);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), bridge);
  g_signal_connect(view, "hierarchy-changed", G_CALLBACK(on_hierarchy_changed), bridge);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The inspector is for development builds only.
  webkit_settings_set_enable_developer_extras(settings, app.context().config.developer_tools);
  // With drag and drop off, the view stops being a drop target.
  if (!window.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view));
}

std::uint64_t dropped_bridge_messages(WebKitWebView* view) {
  Bridge* bridge = bridge_of(view);
  // A view without a bridge reports 0.
  return bridge != nullptr ? bridge->dropped.load() : 0;
}

}  // namespace tw::runtime
