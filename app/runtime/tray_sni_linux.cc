/*
 * Puts a tray icon on the session bus as two D-Bus objects, a StatusNotifierItem and a dbusmenu,
 * and serves both through one vtable whose callbacks branch on the interface name. SniTray::create
 * connects, parses the introspection XML, registers both objects, takes a unique bus name and then
 * watches for a StatusNotifierWatcher so it can register with one. Every incoming call lands in
 * on_method_call or on_get_property with the shared Impl as user data, and clicks are forwarded to
 * the TrayIcon callbacks after the reply is sent. The menu is both served over dbusmenu and shown
 * locally as a GTK popup, and both paths use the same item ids. The Impl destructor undoes
 * whatever steps create completed.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>

#include "app/runtime/tray_sni.h"

namespace tw::runtime {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// Post-incremented by create, so the first tray in a process gets suffix 1, the next 2; being
// atomic keeps suffixes distinct if trays are created on different threads.
std::atomic<int> next_item_number{1};

}  // namespace

// Owned by SniTray and passed as raw user data to both object registrations, the watcher callback
// and the popup's signal handlers, so it must stay at one address while any of them can fire.
struct SniTray::Impl {
  App* app = nullptr;
  TrayIcon tray;
  // Holds the reference taken by g_bus_get_sync; it is released in the destructor.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero means "not registered" for these three ids, which is what the destructor tests before
  // undoing each step.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_watch = 0;
  // Set only after RequestName succeeds, so an empty name means there is nothing to release.
  std::string bus_name;
  GtkWidget* popup = nullptr;

  // Unwatches first so no watcher callback can reach a half-destroyed Impl, then drops the objects
  // and the name. The flush pushes the queued ReleaseName and unregistrations out before the last
  // connection reference is dropped.
  ~Impl() {
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (bus != nullptr) {
      if (item_registration != 0) g_dbus_connection_unregister_object(bus, item_registration);
      if (menu_registration != 0) g_dbus_connection_unregister_object(bus, menu_registration);
      if (!bus_name.empty()) {
        // Synchronous with a 1000 ms timeout, so shutdown waits at most about a second for the bus
        // daemon; a failed reply is ignored.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
            1000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
      }
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (popup != nullptr) gtk_widget_destroy(popup);
  }

  // ARGB32 in network byte order, as StatusNotifierItem wants it.
  GVariant* icon_pixmap() const {
    // Returns a one-element a(iiay) array holding a single pixmap at the image's own size.
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    const RgbaImage& image = tray.icon;
    // Same byte count as the source. If the size is not a multiple of 4, the trailing bytes stay
    // zero because the loop only handles whole pixels.
    std::vector<std::uint8_t> argb(image.pixels.size());
    // Rotates each RGBA pixel to ARGB, e.g. R=10 G=20 B=30 A=255 becomes the bytes 255,10,20,30.
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
      argb[i] = image.pixels[i + 3];
      argb[i + 1] = image.pixels[i];
      argb[i + 2] = image.pixels[i + 1];
      argb[i + 3] = image.pixels[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(image.width),
                          static_cast<gint32>(image.height), bytes);
    return g_variant_builder_end(&pixmaps);
  }

  // An empty a(iiay) array, used for the pixmaps this item never has.
  static GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  // Answers reads of StatusNotifierItem properties; nullptr for an unknown name makes
  // on_get_property report UnknownProperty. Title and ToolTip both come from tray.tooltip, and the
  // icon is sent only as IconPixmap because every *Name property is empty.
  GVariant* item_property(const char* name) const {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(tray.id.c_str());
    if (n == "Title") return g_variant_new_string(tray.tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (n == "IconPixmap") return icon_pixmap();
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray.tooltip.c_str(), "");
    }
    // FALSE lets the host send Activate on a left click instead of opening the menu itself; the
    // menu is found through the Menu object path.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(std::string(kDbusMenuObjectPath).c_str());
    return nullptr;
  }

  // Static because the dbusmenu properties do not depend on the tray; Version 3 is the protocol
  // level advertised to hosts.
  static GVariant* menu_property(const char* name) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // Menu item ids on the bus: 0 is the root, 1..n the items in order.
  bool known_id(gint32 id) const {
    // With 3 menu entries, ids 0 to 3 pass, while -1 and 4 fail; the size_t cast runs only after
    // the sign check.
    return id >= 0 && static_cast<std::size_t>(id) <= tray.menu.size();
  }

  // An absent or empty property list means "all properties", so hosts that pass an empty list get
  // everything.
  static bool wanted(GVariant* names, const char* property) {
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const char* n = nullptr;
      g_variant_get_child(names, i, "&s", &n);
      if (std::string(n) == property) return true;
    }
    return false;
  }

  // Callers must pass an id that known_id accepts: a nonzero id indexes tray.menu at id - 1
  // without a bounds check. The root carries only children-display, while items carry type, label,
  // enabled and a constant visible.
  GVariant* item_properties(gint32 id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
    } else {
      const TrayMenuItem& item = tray.menu[static_cast<std::size_t>(id - 1)];
      if (wanted(names, "type")) {
        g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("standard"));
      }
      if (wanted(names, "label")) {
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.text.c_str()));
      }
      if (wanted(names, "enabled")) {
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
      }
      if (wanted(names, "visible")) {
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
      }
    }
    return g_variant_builder_end(&props);
  }

  // Only the root has children, so the tree is at most two levels deep. A depth of 0 returns the
  // node alone, and any other depth, including -1 for "unlimited", adds every item as a leaf. With
  // 2 items, GetLayout(0, -1) yields root 0 with children 1 and 2.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= tray.menu.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, item_properties(id, names),
                         g_variant_builder_end(&children));
  }

  void menu_event(gint32 id, const char* event) {
    // Ignores the root, out-of-range ids and every event other than "clicked". The TrayMenuItem's
    // own id is what reaches on_menu_event, not the bus id.
    if (id < 1 || !known_id(id) || std::string(event) != "clicked") return;
    if (tray.on_menu_event)
      tray.on_menu_event(*app, tray.menu[static_cast<std::size_t>(id - 1)].id);
  }

  // The host only reports an activation, so every event is sent as a released click with the
  // host's coordinates.
  void icon_event(MouseButton button, gint32 x, gint32 y) {
    if (!tray.on_icon_event) return;
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::kClick;
    event.button = button;
    event.state = ButtonState::kReleased;
    event.tray_id = tray.id;
    event.x = x;
    event.y = y;
    tray.on_icon_event(*app, event);
  }

  // Built lazily on the first right click and kept for later opens. The sink takes ownership of
  // the floating menu so it outlives each popup until the destructor destroys it.
  void build_popup() {
    popup = gtk_menu_new();
    g_object_ref_sink(popup);
    for (std::size_t i = 0; i < tray.menu.size(); ++i) {
      GtkWidget* entry = gtk_menu_item_new_with_label(tray.menu[i].text.c_str());
      gtk_widget_set_sensitive(entry, tray.menu[i].enabled);
      // Stores the bus id (index + 1) on the widget, so a popup activation goes through the same
      // menu_event path as a dbusmenu Event.
      g_object_set_data(G_OBJECT(entry), "tesselwick-item", GSIZE_TO_POINTER(i + 1));
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
                         const auto id = static_cast<gint32>(GPOINTER_TO_SIZE(
                             g_object_get_data(G_OBJECT(activated), "tesselwick-item")));
                         static_cast<Impl*>(self)->menu_event(id, "clicked");
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
    }
    gtk_widget_show_all(popup);
  }

  // The menu where the host says the click was (screen coordinates): what a right click on
  // the icon opens.
  void open_menu(gint32 x, gint32 y) {
    // Returns without showing anything when there is no default root window, for example when GDK
    // has no display.
    if (popup == nullptr) build_popup();
    GdkWindow* root = gdk_get_default_root_window();
    if (root == nullptr) return;
    const GdkRectangle at{x, y, 1, 1};
    // The right-button release that the host saw, as the menu's trigger.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
    // gdk_event_free drops this window reference, so an extra one is taken to keep the root
    // window's own count balanced.
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    // Button 3 with the host's coordinates describes the right-button release that led here, and
    // the seat's pointer gives GTK a device to grab for the menu.
    trigger->button.button = 3;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x_root = x;
    trigger->button.y_root = y;
    if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(root));
        seat != nullptr) {
      gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    // The 1x1 rectangle at the click point anchors the menu's top-left corner at the pointer.
    gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
  }

  void register_with_watcher() {
    // Fire-and-forget: there is no reply callback, so a refused registration goes unnoticed until
    // the watcher reappears and this runs again.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
};

namespace {

// Serves both exported objects. Item methods are answered with an empty reply first and then
// dispatched. Menu methods validate ids with known_id, and clicks are again delivered only after
// the reply goes out.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto* self = static_cast<SniTray::Impl*>(data);
  const std::string m = method;
  if (std::string(interface) == kItemInterface) {
    gint32 x = 0, y = 0;
    if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
      // Scroll carries different arguments and is acknowledged without any handling, leaving x and
      // y at 0.
      g_variant_get(parameters, "(ii)", &x, &y);
    }
    // The answer goes out before the handler runs, so a quit never leaves the caller waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
      self->icon_event(MouseButton::kLeft, x, y);
    } else if (m == "SecondaryActivate") {
      self->icon_event(MouseButton::kMiddle, x, y);
    } else if (m == "ContextMenu") {
      self->icon_event(MouseButton::kRight, x, y);
      self->open_menu(x, y);
    }
    return;
  }
  // An unknown parent gets InvalidArgs. The revision is a constant 1 because the menu never
  // changes after create.
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // The @as form hands back a new reference to the names array, which is released on both paths.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (!self->known_id(parent)) {
      g_variant_unref(names);
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item");
      return;
    }
    GVariant* tree = self->layout(parent, depth, names);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, tree));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // An empty id list means "every node", e.g. with 2 items the ids 0, 1 and 2. Requested ids
    // that known_id rejects are skipped silently.
    const gsize total = count == 0 ? self->tray.menu.size() + 1 : count;
    for (gsize i = 0; i < total; ++i) {
      gint32 id = static_cast<gint32>(i);
      if (count != 0) g_variant_get_child(ids, i, "i", &id);
      if (!self->known_id(id)) continue;
      g_variant_builder_add(&result, "(i@a{sv})", id, self->item_properties(id, names));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (self->known_id(id)) {
      GVariant* props = self->item_properties(id, nullptr);
      // The lookup returns its own reference. The floating dictionary is sunk and released at
      // once, and value is released after the reply wraps it.
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 timestamp = 0;
    g_variant_get(parameters, "(i&svu)", &id, &event, &payload, &timestamp);
    // Copied because event points into parameters, which need not outlive this handler once the
    // invocation has been answered.
    const std::string event_id = event;
    g_variant_unref(payload);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->menu_event(id, event_id.c_str());
  } else if (m == "EventGroup") {
    GVariant* events = nullptr;
    g_variant_get(parameters, "(@a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<gint32, std::string>> clicked;
    for (gsize i = 0; i < g_variant_n_children(events); ++i) {
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* payload = nullptr;
      guint32 timestamp = 0;
      g_variant_get_child(events, i, "(i&svu)", &id, &event, &payload, &timestamp);
      // Unknown ids are listed in idErrors but still queued; menu_event filters them out again
      // later.
      if (!self->known_id(id)) g_variant_builder_add(&errors, "i", id);
      clicked.emplace_back(id, event);
      g_variant_unref(payload);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Runs after the reply, in the order the events arrived.
    for (const auto& [id, event] : clicked) self->menu_event(id, event.c_str());
  } else if (m == "AboutToShow") {
    // FALSE because the menu never needs refreshing before it is shown.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* property, GError** error, gpointer data) {
  auto* self = static_cast<SniTray::Impl*>(data);
  // Any interface other than the item interface is answered as the dbusmenu one, because only
  // these two are registered with this vtable.
  GVariant* value = std::string(interface) == kItemInterface
                        ? self->item_property(property)
                        : SniTray::Impl::menu_property(property);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                property);
  }
  return value;
}

// Shared by both registrations; the callbacks tell the objects apart by interface name, and
// properties are read-only, so there is no setter.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// Takes ownership of error and frees it, so callers must not use it afterwards; a null error gives
// just the action text.
Error bus_error(const char* action, GError* error) {
  std::string text = std::string("The tray icon could not be created: ") + action;
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return make_error(text);
}

}  // namespace

// On any failure the partly built object is dropped and Impl's destructor undoes the completed
// steps. The objects are registered before the name is requested, so anyone who sees the name can
// already query both paths. Example name: pid 4242, first tray, gives
// org.kde.StatusNotifierItem-4242-1.
Result<std::unique_ptr<SniTray>> SniTray::create(App& app, TrayIcon tray) {
  std::unique_ptr<SniTray> created(new SniTray());
  created->impl_ = std::make_unique<Impl>();
  Impl& impl = *created->impl_;
  impl.app = &app;
  impl.tray = std::move(tray);

  GError* error = nullptr;
  impl.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl.bus == nullptr) return bus_error("no session bus", error);
  // The tray outlives neither the connection nor the process; a lost bus must not end us.
  g_dbus_connection_set_exit_on_close(impl.bus, FALSE);

  impl.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (impl.node == nullptr) return bus_error("bad interface description", error);
  // The lookups take their interface names from the XML above, so the constants and the XML must
  // agree or registration fails.
  impl.item_registration = g_dbus_connection_register_object(
      impl.bus, std::string(kSniObjectPath).c_str(),
      g_dbus_node_info_lookup_interface(impl.node, kItemInterface), &kVTable, &impl, nullptr,
      &error);
  if (impl.item_registration == 0) return bus_error("the item cannot be exported", error);
  impl.menu_registration = g_dbus_connection_register_object(
      impl.bus, std::string(kDbusMenuObjectPath).c_str(),
      g_dbus_node_info_lookup_interface(impl.node, kMenuInterface), &kVTable, &impl, nullptr,
      &error);
  if (impl.menu_registration == 0) return bus_error("the menu cannot be exported", error);

  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                           std::to_string(next_item_number++);
  GVariant* reply = g_dbus_connection_call_sync(
      impl.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return bus_error("the bus name cannot be owned", error);
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  // Any other outcome, such as being placed in the queue or already owning the name, is treated as
  // the name being taken.
  if (outcome != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    return bus_error(("the bus name " + name + " is taken").c_str(), nullptr);
  }
  impl.bus_name = name;

  // Registered now when a tray host runs, and again whenever one (re)appears.
  impl.watcher_watch = g_bus_watch_name_on_connection(
      impl.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Impl*>(self)->register_with_watcher();
      },
      nullptr, &impl, nullptr);
  return created;
}

// Defined here, where Impl is complete, so that unique_ptr<Impl> can delete it.
SniTray::~SniTray() = default;

const std::string& SniTray::bus_name() const {
  return impl_->bus_name;
}

}  // namespace tw::runtime
