/*
 * Routes the page's "plugin:<component>|<command>" calls to components held in a per-application
 * registry, and provides the core components. route_component_call splits the key with component()
 * and command(), finds the component by name and lets it answer through call.respond. When invoke
 * returns false the command is unknown, and routing answers instead. The event component stores
 * listeners in the registry, each bound to a page channel, and emit_window_event later sends to
 * those still open whose target matches. The window component looks up an attached window by label
 * and forwards geometry, sizing, dragging and maximise requests to it, while one mutex guards all
 * registry state.
 */
#include "app/runtime/components.h"

#include <cctype>
#include <cmath>

#include "app/runtime/arguments.h"
#include "app/runtime/opener.h"

namespace tw::runtime {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Components whose admitted commands this shell does not provide.
class UnprovidedComponent final : public Component {
 public:
  // Its invoke always returns false, so every command under these names is answered "Command <key>
  // not found" rather than "plugin <name> not found".
  explicit UnprovidedComponent(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool invoke(App&, ComponentCall&) override { return false; }

 private:
  std::string name_;
};

class AppComponent final : public Component {
 public:
  std::string name() const override { return "app"; }
  // Only "version" is known; it answers with the version from the application context's config.
  bool invoke(App& app, ComponentCall& call) override {
    if (call.command() != "version") return false;
    call.respond(OrderedJson(app.context().config.version));
    return true;
  }
};

// Accepts a non-empty name made only of letters, digits and `-`, `/`, `:`, `_`; for example
// "a/b:c_d-1" passes, while "bad event" fails on its space.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' &&
        c != '_') {
      return false;
    }
  }
  return true;
}

// Reads the "event" argument as a string and checks it with valid_event_name; both listen and
// unlisten use it, so a malformed name is refused before the registry is touched.
Result<std::string> event_argument(const ComponentCall& call) {
  auto event = string_argument(call.arguments, call.command(), "event");
  if (!event) return event.error();
  if (!valid_event_name(*event)) {
    return make_error(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return event;
}

class EventComponent final : public Component {
 public:
  explicit EventComponent(ComponentRegistry& registry) : registry_(registry) {}
  std::string name() const override { return "event"; }
  // Handles only "listen" and "unlisten". Each of them answers the call itself and returns true,
  // even when that answer is an error.
  bool invoke(App&, ComponentCall& call) override {
    const std::string command = call.command();
    if (command == "listen") {
      call.respond(listen(call));
      return true;
    }
    if (command == "unlisten") {
      call.respond(unlisten(call));
      return true;
    }
    return false;
  }

 private:
  // Subscribes a page channel to an event. The answer is the listener's id, which the page later
  // passes back to unlisten as "eventId".
  Result<OrderedJson> listen(const ComponentCall& call) {
    auto event = event_argument(call);
    if (!event) return event.error();
    // With no "target" argument, the listener matches every window.
    nlohmann::json target = {{"kind", "Any"}};
    if (call.arguments.is_object()) {
      if (auto it = call.arguments.find("target"); it != call.arguments.end()) target = *it;
    }
    // target_matches reads "kind" as a string, so a target without one is refused here instead of
    // silently never matching.
    if (!target.is_object() || !target.contains("kind") || !target["kind"].is_string()) {
      return make_error(
          "invalid args `target` for command `listen`: expected an event target "
          "with a `kind`");
    }
    auto handler = call.channel_argument("handler");
    if (!handler) return handler.error();
    return OrderedJson(registry_.listen(std::move(*event), std::move(target), *handler));
  }

  // Removes only a listener whose id and event name both match; an unknown pair changes nothing
  // and is still answered with null.
  Result<OrderedJson> unlisten(const ComponentCall& call) {
    auto event = event_argument(call);
    if (!event) return event.error();
    auto id = u64_argument(call.arguments, call.command(), "eventId");
    if (!id) return id.error();
    registry_.unlisten(*event, *id);
    return OrderedJson(nullptr);
  }

  ComponentRegistry& registry_;
};

// ordered_json keeps insertion order, so the page receives "x" before "y" and "width" before
// "height".
OrderedJson position_json(const PhysicalPosition& p) {
  return OrderedJson{{"x", p.x}, {"y", p.y}};
}
OrderedJson size_json(const PhysicalSize& s) {
  return OrderedJson{{"width", s.width}, {"height", s.height}};
}

// One text covers every unusable number, whether it arrived as null, zero, negative or non-finite.
constexpr std::string_view kSizeRefusal = "The window size must be finite and positive.";

struct RequestedSize {
  double width = 0;
  double height = 0;
  bool logical = true;
};

// Accepts {"Logical": {...}} or {"Physical": {...}}: the object must hold exactly one key, that
// key picks the unit, and its value must carry numeric "width" and "height". For example,
// {"Logical":{"width":960,"height":712.5}} yields 960 by 712.5 logical pixels. An "Inner" key or a
// second key gives the shape error, and a width of 0 or -1 gives the size refusal.
Result<RequestedSize> requested_size(const ComponentCall& call) {
  auto value = value_argument(call.arguments, "set_size", "value");
  if (!value) return value.error();
  const auto bad_shape = [] {
    return make_error(
        "invalid args `value` for command `set_size`: expected {\"Logical\": {\"width\", "
        "\"height\"}} or {\"Physical\": {\"width\", \"height\"}}");
  };
  if (!value->is_object() || value->size() != 1) return bad_shape();
  RequestedSize size;
  const auto kind = value->begin();
  if (kind.key() == "Logical") {
    size.logical = true;
  } else if (kind.key() == "Physical") {
    size.logical = false;
  } else {
    return bad_shape();
  }
  const nlohmann::json& dimensions = kind.value();
  if (!dimensions.is_object() || !dimensions.contains("width") || !dimensions.contains("height")) {
    return bad_shape();
  }
  // Pairs each output field with its JSON key, so both dimensions go through the same checks.
  double* fields[] = {&size.width, &size.height};
  const char* names[] = {"width", "height"};
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json& field = dimensions[names[i]];
    // The page's NaN and Infinity arrive as null.
    if (field.is_null()) return make_error(std::string(kSizeRefusal));
    if (!field.is_number()) return bad_shape();
    *fields[i] = field.get<double>();
    // Runs after conversion, so zero and negative sizes get the same refusal text as null.
    if (!std::isfinite(*fields[i]) || *fields[i] <= 0) return make_error(std::string(kSizeRefusal));
  }
  return size;
}

class WindowComponent final : public Component {
 public:
  explicit WindowComponent(ComponentRegistry& registry) : registry_(registry) {}
  std::string name() const override { return "window"; }

  // Names outside kProvided return false without answering, so routing reports them as "Command
  // <key> not found". Every listed name is answered by run.
  bool invoke(App&, ComponentCall& call) override {
    const std::string command = call.command();
    static const char* const kProvided[] = {
        "outer_size",     "outer_position",          "scale_factor", "current_monitor", "set_size",
        "start_dragging", "internal_toggle_maximize"};
    bool provided = false;
    for (const char* name : kProvided) provided = provided || command == name;
    if (!provided) return false;
    call.respond(run(command, call));
    return true;
  }

 private:
  // Resolves the target window before anything else, so for an unknown label every command fails
  // with "window not found: <label>" without acting.
  Result<OrderedJson> run(const std::string& command, const ComponentCall& call) {
    // The window named by `label`, else the invoking one.
    std::string label = call.window_label;
    // A "label" that is present but not a string is an argument error; the call does not fall back
    // to the invoking window.
    if (call.arguments.is_object() && call.arguments.contains("label")) {
      auto named = string_argument(call.arguments, command, "label");
      if (!named) return named.error();
      label = *named;
    }
    auto window = registry_.window(label);
    if (!window) return make_error("window not found: " + label);

    if (command == "outer_size") {
      auto size = window->outer_size();
      if (!size) return size.error();
      return size_json(*size);
    }
    if (command == "outer_position") {
      auto position = window->outer_position();
      if (!position) return position.error();
      return position_json(*position);
    }
    if (command == "scale_factor") {
      auto factor = window->scale_factor();
      if (!factor) return factor.error();
      return OrderedJson(*factor);
    }
    if (command == "current_monitor") {
      auto monitor = window->current_monitor();
      if (!monitor) return monitor.error();
      // An empty optional means no monitor is known, and is answered with null rather than an
      // error.
      if (!*monitor) return OrderedJson(nullptr);
      const MonitorInfo& m = **monitor;
      return OrderedJson{
          {"name", m.name},
          {"scaleFactor", m.scale_factor},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea",
           {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}}};
    }
    // The size is fully validated before the window is touched, so a refused request leaves the
    // window unchanged.
    if (command == "set_size") {
      auto size = requested_size(call);
      if (!size) return size.error();
      TW_TRY(window->set_size(size->width, size->height, size->logical));
      return OrderedJson(nullptr);
    }
    // invoke admits only the names in kProvided, so by this point the command is either
    // start_dragging or internal_toggle_maximize.
    Status done =
        command == "start_dragging" ? window->start_dragging() : window->toggle_maximize();
    if (!done) return done.error();
    return OrderedJson(nullptr);
  }

  ComponentRegistry& registry_;
};

// A listener target matches when its kind is "Any", or when it is one of the labelled kinds and
// its string "label" equals the raising window's label; any other kind, or a missing kind, never
// matches.
bool target_matches(const nlohmann::json& target, std::string_view window_label) {
  const std::string kind = target.value("kind", "");
  if (kind == "Any") return true;
  if (kind == "Window" || kind == "Webview" || kind == "WebviewWindow" || kind == "AnyLabel") {
    const auto label = target.find("label");
    return label != target.end() && label->is_string() && *label == window_label;
  }
  return false;
}

// Holds the registry behind a shared pointer because ComponentRegistry owns a std::mutex, so it
// can be neither copied nor moved into the application state.
struct Components {
  std::shared_ptr<ComponentRegistry> registry;
};

}  // namespace

// Assumes the key starts with the seven characters "plugin:". For "plugin:window|set_size" the bar
// is at index 13, so the result is the 6 characters from index 7, "window". With no bar, the
// result is everything after the prefix.
std::string ComponentCall::component() const {
  const auto bar = key.find('|');
  return key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
}

// Returns the text after the first bar, "set_size" in that example, or empty when there is no bar.
std::string ComponentCall::command() const {
  const auto bar = key.find('|');
  return bar == std::string::npos ? std::string() : key.substr(bar + 1);
}

// Accepts only a value that channel_id recognises, such as {"__channel__": 3}. The channel is
// bound to this call's outbox and document, so its sends reach the page that made the call.
Result<Channel> ComponentCall::channel_argument(std::string_view key_name) const {
  auto value = value_argument(arguments, command(), key_name);
  if (!value) return value.error();
  const auto id = channel_id(*value);
  if (!id) {
    return make_error("invalid args `" + std::string(key_name) + "` for command `" + command() +
                      "`: expected a channel, found " + unexpected_value(*value));
  }
  return Channel(outbox, document, *id);
}

// Registers the core components at construction. Because add keeps the first component of a name,
// a plug-in added later under one of these names does not replace them.
ComponentRegistry::ComponentRegistry() : open_external_(open_with_default_handler) {
  add(std::make_shared<AppComponent>());
  add(std::make_shared<EventComponent>(*this));
  add(std::make_shared<WindowComponent>(*this));
  for (const char* name : {"image", "menu", "path", "resources", "tray", "webview"}) {
    add(std::make_shared<UnprovidedComponent>(name));
  }
}

void ComponentRegistry::add(std::shared_ptr<Component> component) {
  std::lock_guard lock(mutex_);
  const std::string name = component->name();
  components_.try_emplace(name, std::move(component));
}

std::shared_ptr<Component> ComponentRegistry::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = components_.find(name);
  return it == components_.end() ? nullptr : it->second;
}

void ComponentRegistry::attach_window(const std::string& label,
                                      std::shared_ptr<NativeWindow> window) {
  std::lock_guard lock(mutex_);
  windows_[label] = std::move(window);
}

void ComponentRegistry::detach_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::shared_ptr<NativeWindow> ComponentRegistry::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Ids start at 1 and only grow, so no two listeners of one registry share an id.
std::uint64_t ComponentRegistry::listen(std::string event, nlohmann::json target, Channel handler) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_listener_++;
  listeners_.push_back(Listener{id, std::move(event), std::move(target), std::move(handler)});
  return id;
}

void ComponentRegistry::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void ComponentRegistry::emit_window_event(std::string_view window_label, std::string_view event,
                                          const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // Listeners of a document that is gone go with it.
  std::erase_if(listeners_, [](const Listener& l) { return !l.channel.open(); });
  // Sends in registration order. Each message carries the listener's own event and id, so the page
  // can tell its subscriptions apart.
  for (const Listener& listener : listeners_) {
    if (listener.event != event || !target_matches(listener.target, window_label)) continue;
    listener.channel.send(
        OrderedJson{{"event", listener.event}, {"id", listener.id}, {"payload", payload}});
  }
}

// The opener is copied under the lock and called after the lock is released. This way a slow
// opener does not hold the registry, and an opener that calls back into it does not deadlock on
// the non-recursive mutex.
Status ComponentRegistry::open_external(const std::string& url) const {
  std::function<Status(const std::string&)> opener;
  {
    std::lock_guard lock(mutex_);
    opener = open_external_;
  }
  return opener(url);
}

void ComponentRegistry::set_open_external(std::function<Status(const std::string&)> opener) {
  std::lock_guard lock(mutex_);
  open_external_ = std::move(opener);
}

// The first call stores a new registry in the application state, and later calls return that same
// registry. The reference points at the shared registry, not at the state entry.
ComponentRegistry& component_registry(App& app) {
  if (auto existing = app.state().try_get<Components>()) return *existing->registry;
  app.state().manage(Components{std::make_shared<ComponentRegistry>()});
  return *app.state().try_get<Components>()->registry;
}

void route_component_call(App& app, ComponentCall call) {
  const std::string component = call.component();
  auto target = component_registry(app).find(component);
  if (!target) {
    call.respond(make_error("plugin " + component + " not found"));
    return;
  }
  // The responder is copied before invoke because invoke takes the call by non-const reference and
  // may move or replace respond. The copy is what answers an unknown command.
  auto respond = call.respond;
  if (!target->invoke(app, call)) respond(make_error("Command " + call.key + " not found"));
}

// The script listens in the capture phase and checks only the event's own target, so pressing a
// child of a marked element never drags, and an attribute value of "false" disables the region.
// The second press of a double click toggles maximise. Otherwise the first move with the primary
// button held sends start_dragging once, and a release cancels it.
std::string drag_region_script() {
  return R"JS((() => {
  const attribute = "data-vorra-drag-region";
  const post = (cmd) =>
    window.webkit.messageHandlers["tesselwick-shell"].postMessage(JSON.stringify({ cmd, args: {} }));
  const marked = (target) =>
    target instanceof Element && target.hasAttribute(attribute) && target.getAttribute(attribute) !== "false";
  let pressed = false;
  document.addEventListener("mousedown", (event) => {
    pressed = false;
    if (event.button !== 0 || !marked(event.target)) return;
    if (event.detail === 2) {
      post("plugin:window|internal_toggle_maximize");
      return;
    }
    pressed = true;
  }, true);
  document.addEventListener("mousemove", (event) => {
    if (!pressed) return;
    pressed = false;
    if ((event.buttons & 1) === 1) post("plugin:window|start_dragging");
  }, true);
  document.addEventListener("mouseup", () => { pressed = false; }, true);
})();)JS";
}

}  // namespace tw::runtime
