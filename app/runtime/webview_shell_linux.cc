// The web-view application shell on GTK 3 + WebKitGTK 4.1: windows with web views, the tray
// (tray_sni_linux.cc), the single-instance guard, the GLib main loop, exit and restart.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/platform/app_paths.h"
#include "app/runtime/app_builder.h"
#include "app/runtime/tray_sni.h"
#include "app/runtime/webview.h"
#include "app/runtime/webview_shell.h"
#include "app/runtime/webview_shell_app.h"
#include "base/os_error.h"

// Last: Xlib defines Status as a macro.
#include <gdk/gdkx.h>
#undef Status

namespace tw::runtime {

namespace {

class GtkShellApp;

// Wraps a GtkWindow with its label but does not own it. The "destroy" handler connected in
// create_window removes this wrapper from the app's list, and removing it deletes it.
class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::string label, GtkWindow* window)
      : label_(std::move(label)), window_(window) {}
  const std::string& label() const override { return label_; }
  GtkWindow* gtk() const { return window_; }

  Status hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Status show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  Status unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  // A server timestamp, so the window manager takes it for a current request and does not
  // refuse it as focus stealing.
  Status set_focus() override {
    // Falls back to GDK_CURRENT_TIME when the window is not realized yet or is not an X11 window.
    guint32 timestamp = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) timestamp = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(window_, timestamp);
    return {};
  }
  // Leaving the above layer, a window manager files the window among the normal ones where it
  // sees fit, which may be behind the window that had the focus: it is raised there again.
  Status set_always_on_top(bool on_top) override {
    gtk_window_set_keep_above(window_, on_top ? TRUE : FALSE);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The window is raised only when it is mapped and has a GdkWindow; before it is realized there
    // is nothing to raise.
    if (!on_top && gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      gdk_window_raise(gdk);
    }
    return {};
  }

 private:
  std::string label_;
  GtkWindow* window_;
};

// One queued task on the heap. The idle source's destroy notify frees it once the task has run.
struct MainTask {
  GtkShellApp* app;
  std::function<void(App&)> task;
};

class GtkShellApp final : public ShellApp<GtkShellApp, GtkShellWindow, SniTray> {
 public:
  GtkShellApp(AppContext context, std::vector<std::string> arguments, SetupHook setup,
              InvokeHandler invoke, WindowEventHandler window_handler)
      : ShellApp(std::move(context), std::move(arguments), std::move(setup), std::move(invoke),
                 std::move(window_handler), [] { gtk_main_quit(); }) {}

  // A handle dropped without running still takes down its trays and windows and gives up the
  // guard.
  ~GtkShellApp() override { cleanup(); }

  void run_on_main_thread(std::function<void(App&)> task) override {
    // Each call adds a one-shot idle source at default priority that carries the task and the app.
    // G_SOURCE_REMOVE makes it run once, and the destroy notify then deletes the MainTask.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* queued = static_cast<MainTask*>(data);
          queued->task(*queued->app);
          return G_SOURCE_REMOVE;
        },
        new MainTask{this, std::move(task)},
        +[](gpointer data) { delete static_cast<MainTask*>(data); });
  }

  int run(RunEventHandler handler) override {
    lifecycle_.start(std::move(handler));
    // SIGINT and SIGTERM become an exit request with code 0 on the main loop. G_SOURCE_CONTINUE
    // keeps the handler, so a second signal is handled as well.
    for (const int signal_number : {SIGINT, SIGTERM}) {
      g_unix_signal_add(
          signal_number,
          +[](gpointer self) -> gboolean {
            auto* app = static_cast<GtkShellApp*>(self);
            app->lifecycle_.request_exit(*app, 0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    // Ready is queued at high priority, so it runs as soon as gtk_main starts and ahead of any
    // default-priority tasks queued before run.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShellApp*>(self)->ready();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Returns once the lifecycle's quit_loop calls gtk_main_quit.
    gtk_main();
    return finish_run();
  }

 private:
  friend class ShellApp<GtkShellApp, GtkShellWindow, SniTray>;

  // Any error met before the GtkWindow is made returns without touching windows_.
  Status create_window(const WindowConfig& config) {
    auto data_directory = app_data_dir();
    if (!data_directory) return data_directory.error();
    // Before the web view: it would make both with access for everyone, and the application's
    // secrets live beside its profile.
    TW_TRY(make_private_directory(*data_directory));
    TW_TRY(make_private_directory(*data_directory / "webview"));
    WebViewOptions options;
    options.profile_directory = *data_directory / "webview";
    options.assets = context_.assets;
    options.window = &config;
    options.app = this;
    auto view = create_web_view(options);
    if (!view) return view.error();

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    // The minimum size is applied only when both minimums are set; one alone is ignored.
    if (config.min_width && config.min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<gint>(*config.min_width);
      hints.min_height = static_cast<gint>(*config.min_height);
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, config.focus);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(*view));
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);

    // The wrapper is stored first. The app pointer set on the GtkWindow is what owner() reads in
    // every static signal handler.
    auto owned = std::make_unique<GtkShellWindow>(config.label, window);
    GtkShellWindow* handle = owned.get();
    windows_.push_back(std::move(owned));
    g_object_set_data(G_OBJECT(window), "tesselwick-app", this);
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(on_window_event<WindowEvent::Kind::kCloseRequested>), handle);
    g_signal_connect(window, "focus-in-event",
                     G_CALLBACK(on_window_event<WindowEvent::Kind::kFocused>), handle);
    g_signal_connect(window, "focus-out-event",
                     G_CALLBACK(on_window_event<WindowEvent::Kind::kBlurred>), handle);
    // forget_window erases the owning pointer and so deletes the wrapper; `w` must not be used
    // after this call.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* w = static_cast<GtkShellWindow*>(data);
                       owner(*w).forget_window(w);
                     }),
                     handle);
    // A hidden window still gets its view shown now, so a later show() of the window alone
    // displays the page. gtk_widget_show does not show children.
    if (config.visible) {
      gtk_widget_show_all(GTK_WIDGET(window));
    } else {
      gtk_widget_show(GTK_WIDGET(*view));
    }
    return {};
  }

  // Relies on the "tesselwick-app" data that create_window sets on every window.
  static GtkShellApp& owner(GtkShellWindow& window) {
    return *static_cast<GtkShellApp*>(g_object_get_data(G_OBJECT(window.gtk()), "tesselwick-app"));
  }

  // A close request the handler prevents keeps the window.
  template <WindowEvent::Kind kKind>
  static gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& window = *static_cast<GtkShellWindow*>(data);
    WindowEvent event(kKind);
    owner(window).window_handler()(window, event);
    // TRUE stops delete-event, so GTK does not destroy the window. Focus events never prevent and
    // return FALSE.
    return event.close_prevented() ? TRUE : FALSE;
  }

  void destroy_windows() {
    // The loop ends only because each window's "destroy" handler removes the back entry; without
    // it the same window would be destroyed again and again.
    while (!windows_.empty()) {
      GtkWindow* window = windows_.back()->gtk();
      gtk_widget_destroy(GTK_WIDGET(window));  // "destroy" forgets it
    }
  }

  // The guard is already given up (cleanup), so the new image takes it afresh.
  void restart_program() {
    // argv points into the strings of arguments_, which outlive execv, since on success the
    // process image is replaced.
    std::vector<char*> argv;
    for (auto& a : arguments_) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Buffered output is flushed first, because execv drops the buffers with the old image. An
    // empty executable_, where the path could not be read at construction, falls back to
    // /proc/self/exe.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(executable_.empty() ? "/proc/self/exe" : executable_.c_str(), argv.data());
    // Reached only when execv failed. The process goes on, and finish_run returns the exit code.
    std::fprintf(stderr, "Tesselwick could not restart: %s\n", os_error_text(errno).c_str());
  }
};

// Plug-ins start before GTK is initialised, so a plug-in that ends the process does so without
// opening the display.
class GtkAppBuilder final : public AppBuilderBase {
 public:
  explicit GtkAppBuilder(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  Result<std::unique_ptr<App>> build(AppContext context) override {
    auto app = std::make_unique<GtkShellApp>(std::move(context), arguments_, setup_hook(), invoke(),
                                             window_handler());
    TW_TRY(start_plugins(*app));
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return make_error(std::string("cannot open the display ") +
                        (display != nullptr ? display : "(DISPLAY is not set)"));
    }
    const RgbaImage& icon = app->context().default_window_icon;
    if (!icon.pixels.empty()) {
      // The pixels are read as 8-bit RGBA rows of width*4 bytes; a 2x2 icon, for example, is 16
      // bytes with a row stride of 8. The pixbuf takes its own reference to the bytes, and the
      // default icon keeps the pixbuf, so both local references are dropped.
      GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
          bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
          static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
    return std::unique_ptr<App>(std::move(app));
  }

 private:
  std::vector<std::string> arguments_;
};

}  // namespace

// getcwd fails on a path that does not fit PATH_MAX bytes, among other causes, and then the result
// is empty.
std::string current_working_directory() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

std::unique_ptr<AppBuilder> default_app_builder(std::vector<std::string> arguments) {
  return std::make_unique<GtkAppBuilder>(std::move(arguments));
}

}  // namespace tw::runtime
