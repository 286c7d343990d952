/*
 * Provides the opener, process and store plug-ins. Initializing each one adds one component to the
 * app's component registry, and that component claims calls by command name and answers them
 * through respond. A component returns false for any command it does not handle, leaving that call
 * unanswered there. Also holds the URI scheme test and the page script that sends qualifying link
 * clicks to opener's open_url as a shell message without an id.
 */
#include "app/runtime/plugins.h"

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "app/platform/atomic_file.h"
#include "app/runtime/arguments.h"
#include "app/runtime/components.h"

namespace tw::runtime {

namespace {

using OrderedJson = nlohmann::ordered_json;

// A plug-in whose start is joining the registry with its component.
template <class C>
class ComponentPlugin final : public Plugin {
 public:
  // Components are default-made unless a factory is given; the store plug-in passes one that
  // carries its callback.
  explicit ComponentPlugin(
      std::string name,
      std::function<std::shared_ptr<C>()> make = [] { return std::make_shared<C>(); })
      : name_(std::move(name)), make_(std::move(make)) {}
  std::string name() const override { return name_; }
  // Each call builds a new component through make_ and adds it to the registry.
  Status initialize(App& app) override {
    component_registry(app).add(make_());
    return {};
  }

 private:
  std::string name_;
  std::function<std::shared_ptr<C>()> make_;
};

class OpenerComponent final : public Component {
 public:
  std::string name() const override { return "opener"; }
  bool invoke(App& app, ComponentCall& call) override {
    if (call.command() != "open_url") return false;
    call.respond(open_url(app, call));
    return true;
  }

 private:
  // url must be a string. with is optional: absent or null means no program, while a present
  // non-string value fails. The address is opened only after check_open_url passes against the
  // capability set and the call's entries, and success answers null.
  static Result<OrderedJson> open_url(App& app, const ComponentCall& call) {
    auto url = string_argument(call.arguments, "open_url", "url");
    if (!url) return url.error();
    std::optional<std::string> with;
    if (call.arguments.is_object()) {
      if (auto it = call.arguments.find("with"); it != call.arguments.end() && !it->is_null()) {
        auto program = string_argument(call.arguments, "open_url", "with");
        if (!program) return program.error();
        with = std::move(*program);
      }
    }
    TW_TRY(check_open_url(capability_set(), call.entries, *url, with));
    TW_TRY(component_registry(app).open_external(*url));
    return OrderedJson(nullptr);
  }
};

class ProcessComponent final : public Component {
 public:
  std::string name() const override { return "process"; }
  bool invoke(App& app, ComponentCall& call) override {
    const std::string command = call.command();
    if (command == "exit") {
      // The code must be an integer within int32. For example, 2147483648 and 1.0 are both refused
      // with the type message.
      auto code = value_argument(call.arguments, "exit", "code");
      if (!code) {
        call.respond(code.error());
      } else if (!code->is_number_integer() ||
                 code->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                 code->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
        call.respond(make_error("invalid args `code` for command `exit`: invalid type: " +
                                unexpected_value(*code) + ", expected i32"));
      } else {
        // The answer is queued before exiting, and restart follows the same order.
        call.respond(OrderedJson(nullptr));
        app.exit(static_cast<int>(code->get<std::int64_t>()));
      }
      return true;
    }
    if (command == "restart") {
      call.respond(OrderedJson(nullptr));
      app.restart();
      return true;
    }
    return false;
  }
};

// A store's path stays inside the application data directory.
bool contained_path(const std::string& text) {
  // Backslashes and NUL bytes are refused outright, as is the empty string.
  if (text.empty() || text.find('\\') != std::string::npos ||
      text.find('\0') != std::string::npos) {
    return false;
  }
  const std::filesystem::path path(text);
  // A root name such as a drive is refused, as well as an absolute path.
  if (path.is_absolute() || path.has_root_name()) return false;
  // Any "." or ".." part is refused, so "a/../b" fails even though it stays inside the folder.
  for (const auto& part : path) {
    if (part == ".." || part == ".") return false;
  }
  // A trailing slash leaves no filename, so "settings/" is refused while "settings/app.json"
  // passes.
  return path.has_filename();
}

// load gives each contained path a resource id, and get and set address the store by that id.
// mutex_ guards the maps and the stored values.
class StoreComponent final : public Component {
 public:
  explicit StoreComponent(std::function<void(const Error&)> on_unreadable)
      : on_unreadable_(std::move(on_unreadable)) {}
  std::string name() const override { return "store"; }
  bool invoke(App& app, ComponentCall& call) override {
    const std::string command = call.command();
    if (command == "load") {
      call.respond(load(app, call));
    } else if (command == "get") {
      call.respond(get(call));
    } else if (command == "set") {
      call.respond(set(call));
    } else {
      return false;
    }
    return true;
  }

 private:
  struct Store {
    std::filesystem::path file;
    OrderedJson values = OrderedJson::object();
  };

  Result<OrderedJson> load(App& app, const ComponentCall& call) {
    auto path = string_argument(call.arguments, "load", "path");
    if (!path) return path.error();
    if (!contained_path(*path)) {
      return make_error("The store path \"" + *path +
                        "\" must name a file inside the application data folder.");
    }
    std::lock_guard lock(mutex_);
    // Loading a path again returns its existing id without reading the file a second time.
    if (const auto it = rids_.find(*path); it != rids_.end()) return OrderedJson(it->second);

    auto folder = app.app_data_dir();
    if (!folder) return folder.error();
    Store store;
    store.file = *folder / *path;
    // A failed read goes to on_unreadable_ when one is set, and no id is assigned, so a later load
    // reads the file again.
    if (Status read = read_store(store); !read) {
      if (on_unreadable_) on_unreadable_(read.error());
      return std::move(read).error();
    }
    // Ids start at 1 and are never reused.
    const std::uint64_t rid = next_rid_++;
    rids_.emplace(*path, rid);
    stores_.emplace(rid, std::move(store));
    return OrderedJson(rid);
  }

  // A missing file leaves the store as an empty object. Any other read failure, or content over
  // kDataFileMaxBytes as read_regular_file enforces it, is returned with the path as context.
  static Status read_store(Store& store) {
    auto text = read_regular_file(store.file, kDataFileMaxBytes);
    if (text) {
      // A damaged file is reported and left as it is, never overwritten with an empty store.
      store.values = OrderedJson::parse(*text, nullptr, false);
      if (store.values.is_discarded() || !store.values.is_object()) {
        return make_error("The store file \"" + store.file.string() +
                          "\" does not hold a JSON object.");
      }
    } else if (text.error().kind != ErrorKind::kNotFound) {
      return std::move(text).error().with_context("The store file \"" + store.file.string() +
                                                  "\" could not be read");
    }
    return {};
  }

  // Callers must already hold mutex_, because stores_ is read here without locking.
  Result<Store*> store_of(const ComponentCall& call, std::string_view command) {
    auto rid = u64_argument(call.arguments, command, "rid");
    if (!rid) return rid.error();
    const auto it = stores_.find(*rid);
    if (it == stores_.end())
      return make_error("resource id " + std::to_string(*rid) + " is invalid");
    return &it->second;
  }

  // Answers [value, true] or [null, false], so a stored null differs from a missing key.
  Result<OrderedJson> get(const ComponentCall& call) {
    std::lock_guard lock(mutex_);
    auto store = store_of(call, "get");
    if (!store) return store.error();
    auto key = string_argument(call.arguments, "get", "key");
    if (!key) return key.error();
    const auto it = (*store)->values.find(*key);
    if (it == (*store)->values.end()) return OrderedJson::array({nullptr, false});
    return OrderedJson::array({*it, true});
  }

  Result<OrderedJson> set(const ComponentCall& call) {
    std::lock_guard lock(mutex_);
    auto store = store_of(call, "set");
    if (!store) return store.error();
    auto key = string_argument(call.arguments, "set", "key");
    if (!key) return key.error();
    auto value = value_argument(call.arguments, "set", "value");
    if (!value) return value.error();
    // The change is made on a copy, and the in-memory values are replaced only after the file is
    // written. A failed write therefore leaves memory matching the disk.
    OrderedJson next = (*store)->values;
    // Round-tripping through text turns the plain json argument into ordered_json.
    next[*key] = OrderedJson::parse(value->dump());
    auto written = write_file_atomically((*store)->file, next.dump(2) + "\n", true,
                                         "The store path has no parent directory.");
    if (!written) {
      return std::move(written).error().with_context("The store file \"" + (*store)->file.string() +
                                                     "\" could not be written");
    }
    (*store)->values = std::move(next);
    return OrderedJson(nullptr);
  }

  std::function<void(const Error&)> on_unreadable_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> rids_;
  std::map<std::uint64_t, Store> stores_;
  // The next id to hand out.
  std::uint64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() {
  return std::make_unique<ComponentPlugin<OpenerComponent>>("opener");
}
std::unique_ptr<Plugin> process_plugin() {
  return std::make_unique<ComponentPlugin<ProcessComponent>>("process");
}
std::unique_ptr<Plugin> store_plugin(std::function<void(const Error&)> on_unreadable) {
  // Every component made by the factory gets its own copy of the callback.
  return std::make_unique<ComponentPlugin<StoreComponent>>(
      "store", [on_unreadable = std::move(on_unreadable)] {
        return std::make_shared<StoreComponent>(on_unreadable);
      });
}

bool opens_in_default_handler(std::string_view uri) {
  for (const char* scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.starts_with(scheme)) return true;
  }
  return false;
}

// Acts only on a plain left click with no meta or alt key, not already prevented, on an anchor
// found through composedPath, which reaches into shadow roots. The link must open a new tab
// (target _blank, or ctrl or shift held) and have one of the same four schemes as
// opens_in_default_handler. An href that URL cannot parse is left alone.
std::string opener_link_click_script() {
  return R"JS((() => {
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof Element && node.tagName === "A");
    if (!link || !link.href) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let scheme;
    try {
      scheme = new URL(link.href).protocol;
    } catch {
      return;
    }
    if (!schemes.includes(scheme)) return;
    event.preventDefault();
    window.webkit.messageHandlers["tesselwick-shell"].postMessage(
      JSON.stringify({ cmd: "plugin:opener|open_url", args: { url: link.href } }));
  });
})();)JS";
}

}  // namespace tw::runtime
