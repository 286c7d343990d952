#pragma once
// The shell's components as the page reaches them through "plugin:<component>|<command>": the
// registry that the plug-ins join while the application is built, the core components (app,
// event, window, and those whose commands this shell does not provide), the windows they act on
// and the listeners of window events.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/capabilities.h"
#include "app/runtime/ipc.h"
#include "app/runtime/webview_shell.h"
#include "base/result.h"

namespace tw::runtime {

// One admitted component command.
struct ComponentCall {
  std::string key;  // "plugin:window|set_size"
  nlohmann::json arguments;
  std::vector<CapabilityEntry> entries;
  std::string window_label;  // the invoking window
  std::shared_ptr<Outbox> outbox;
  std::uint64_t document = 0;
  // Exactly once, from any thread.
  std::function<void(Result<nlohmann::ordered_json>)> respond;

  std::string component() const;  // "window"
  std::string command() const;    // "set_size"
  // A channel argument ({"__channel__": n}), for streaming into the page before the answer.
  Result<Channel> channel_argument(std::string_view key) const;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual std::string name() const = 0;
  // False when the component has no such command; the call is then answered
  // "Command <key> not found" and must not have been answered here.
  virtual bool invoke(App& app, ComponentCall& call) = 0;
};

struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
struct MonitorInfo {
  std::string name;
  double scale_factor = 1;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
};

// A window as the window component uses it (physical pixels unless said otherwise).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
  // The content size, in logical pixels when `logical`.
  virtual Status set_size(double width, double height, bool logical) = 0;
  virtual Status start_dragging() = 0;
  virtual Status toggle_maximize() = 0;
};

class ComponentRegistry {
 public:
  ComponentRegistry();

  // The first component of a name stays.
  void add(std::shared_ptr<Component> component);
  std::shared_ptr<Component> find(std::string_view name) const;

  void attach_window(const std::string& label, std::shared_ptr<NativeWindow> window);
  void detach_window(const std::string& label);
  std::shared_ptr<NativeWindow> window(std::string_view label) const;

  // Listeners of events raised by windows. The target is the page's ({"kind": "Window",
  // "label": "main"}, {"kind": "Any"}, ...).
  std::uint64_t listen(std::string event, nlohmann::json target, Channel handler);
  void unlisten(std::string_view event, std::uint64_t id);
  // Main thread: {"event", "id", "payload"} to every matching listener still open.
  void emit_window_event(std::string_view window_label, std::string_view event,
                         const nlohmann::ordered_json& payload);

  // How addresses reach the system's default handler (the opener, and links the window does not
  // follow itself).
  Status open_external(const std::string& url) const;
  void set_open_external(std::function<Status(const std::string&)> opener);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    nlohmann::json target;
    Channel channel;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Component>, std::less<>> components_;
  std::map<std::string, std::shared_ptr<NativeWindow>, std::less<>> windows_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  std::function<Status(const std::string&)> open_external_;
};

// The application's registry, made with the core components on first use.
ComponentRegistry& component_registry(App& app);

// The component of an admitted call: "plugin <component> not found" when none is registered,
// "Command <key> not found" when it has no such command.
void route_component_call(App& app, ComponentCall call);

// Window "main" raises these when it gains and loses the keyboard focus.
inline constexpr std::string_view kFocusEvent = "vorra://focus";
inline constexpr std::string_view kBlurEvent = "vorra://blur";

// The shell's drag script for elements marked data-vorra-drag-region: a primary press and a move
// on the element's own background drags the window, a double press toggles maximise.
std::string drag_region_script();

}  // namespace tw::runtime
