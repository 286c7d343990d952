#pragma once
// The web-view application shell: windows, tray, managed state, single-instance guard, event loop,
// exit and restart. The application on top (assembly, set-up, commands, tray menu, start at
// sign-in) is written against this interface only; GTK + WebKitGTK implement it on Linux
// (webview_shell_linux.cc), and a WebView2 shell would replace just that file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/runtime/app_config.h"
#include "app/runtime/image.h"
#include "app/runtime/managed_state.h"
#include "base/result.h"

namespace tw::runtime {

class App;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status hide() = 0;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
};

// A window event as the window-event handler sees it. Only the close request carries anything.
class WindowEvent {
 public:
  enum class Kind { kCloseRequested, kFocused, kBlurred, kOther };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Close requests only: the shell keeps the window.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

enum class RunEvent { kReady, kExitRequested, kExit };

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kPressed, kReleased };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kReleased;
  std::string tray_id;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIcon {
  std::string id;
  RgbaImage icon;
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

// A plug-in started while the application is built, in registration order.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Failure ends the build. A plug-in may also end the process (the single-instance guard of
  // a second launch does).
  virtual Status initialize(App& app) = 0;
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
// One call of the page: a command name, its named arguments, and where the answer goes (the
// web view layer returns it to the main loop before it reaches the page).
struct Invocation {
  std::string command;
  nlohmann::json arguments;
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};
using InvokeHandler = std::function<void(App&, Invocation)>;

// The application handle. Every method runs on the main thread unless it says otherwise.
class App {
 public:
  virtual ~App() = default;
  virtual const AppContext& context() const = 0;
  virtual ManagedState& state() = 0;
  // The command dispatcher registered with the builder.
  virtual const InvokeHandler& invoke_handler() const = 0;
  // Process arguments, the program path first.
  virtual const std::vector<std::string>& arguments() const = 0;
  // Null when no window has that label.
  virtual Window* get_window(const std::string& label) = 0;
  // The user's roaming application-data folder joined with the identifier.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Status add_tray(TrayIcon tray) = 0;
  // Any thread: runs `task` on the main thread, after the work already queued there.
  virtual void run_on_main_thread(std::function<void(App&)> task) = 0;
  // Any thread: ends the event loop with this code; never refused.
  virtual void exit(int code) = 0;
  // Any thread: ends the event loop, then starts the program again.
  virtual void restart() = 0;
  // Gives up the single-instance guard, for a relaunch that starts the new process while this
  // one still runs. False when there was none to give up.
  virtual bool release_single_instance() = 0;
  // Takes the guard again after a relaunch that did not happen.
  virtual bool reacquire_single_instance() = 0;
};

// The single-instance guard's callback: the second launch's arguments and working directory.
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> arguments, std::string cwd)>;

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual AppBuilder& plugin(std::unique_ptr<Plugin> plugin) = 0;
  virtual AppBuilder& setup(SetupHook hook) = 0;
  virtual AppBuilder& invoke_handler(InvokeHandler handler) = 0;
  virtual AppBuilder& on_window_event(WindowEventHandler handler) = 0;
  // Starts the plug-ins, then the toolkit. The error text follows "failed to build Tesselwick".
  virtual Result<std::unique_ptr<App>> build(AppContext context) = 0;
};

// The shell's defaults. `arguments` are the process's, the program path first.
std::unique_ptr<AppBuilder> default_app_builder(std::vector<std::string> arguments);

// The single-instance plug-in (registered first): a second launch hands its arguments and
// working directory to the running instance and ends with exit code 0.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceHandler on_second_instance);

// Runs the event loop on the calling thread until exit; returns the exit code (after a restart
// it does not return).
int run_app(App& app, RunEventHandler handler);

}  // namespace tw::runtime
