/*
 * Routes IPC invocations by command name to their handlers and answers each one through the
 * invocation's respond callback with a JSON value or an error. invoke_handler hands the invocation
 * to dispatch_command with the process-wide services, and a name missing from
 * application_command_names gets a "not found" error. Names in kTaskCommands run on a spawned
 * thread through run_task; every other name runs inline through run_sync. The argument helpers
 * look a key up in the payload object and build failure messages that name the command, the key
 * and the value found.
 */
#include "app/shell/commands.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <thread>

#include "app/connector/commands.h"
#include "app/host/bridge.h"
#include "app/shell/app_threads.h"
#include "app/shell/config.h"
#include "app/shell/connector_app.h"
#include "app/shell/elevation_handover.h"
#include "app/shell/plugins.h"
#include "app/shell/setup.h"

namespace tw::shell {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Respond = std::function<void(Result<OrderedJson>)>;

// Fixed answers for get_registered_connector_name and get_system_access_platform.
constexpr std::string_view kRegisteredConnectorName = "Tesselwick for Windows";
constexpr std::string_view kSystemAccessPlatform = "windows";

// Shared prefix of every argument failure: key "enabled" on "set_open_at_login" with cause c gives
// "invalid args `enabled` for command `set_open_at_login`: c".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

// The value under the key, or the failure of a bytes payload / a missing key.
Result<const nlohmann::json*> lookup(const nlohmann::json& payload, std::string_view command,
                                     std::string_view key) {
  // A binary payload cannot carry named keys, so it fails before any lookup.
  if (payload.is_binary()) {
    return make_error(invalid_args(command, key,
                                   "command " + std::string(command) +
                                       " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  // Null, array and scalar payloads fall through to the missing-key error rather than a type
  // error.
  if (payload.is_object()) {
    // The pointer refers into payload, so it is only usable while payload is alive and unchanged.
    if (const auto it = payload.find(key); it != payload.end()) return &*it;
  }
  return make_error(invalid_args(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key)));
}

// Integers are reported as an invalid value and everything else as an invalid type. So -1 for a
// u64 key reads "invalid value: integer `-1`, expected u64", while the string "5" reads "invalid
// type: string \"5\", expected u64".
Error type_error(std::string_view command, std::string_view key, const nlohmann::json& found,
                 std::string_view expected) {
  return make_error(
      invalid_args(command, key,
                   (found.is_number_integer() ? "invalid value: " : "invalid type: ") +
                       unexpected_value(found) + ", expected " + std::string(expected)));
}

// to_chars writes the shortest round-trip text, and a finite value with neither a point nor an
// exponent gets ".0" appended, so 5000.0 prints as "5000.0" rather than "5000". Infinities and NaN
// keep the to_chars spelling. If to_chars failed, the text would be empty.
std::string format_float(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Null when no T is managed; the returned pointer does not own the object.
template <class T>
T* managed(App& app) {
  return app.state().try_get<T>().get();
}

// Managed state by type; the key only names it in the failure.
template <class T>
Result<std::shared_ptr<T>> state_argument(App& app, std::string_view command,
                                          std::string_view key) {
  auto value = app.state().try_get<T>();
  if (!value) return make_error(state_not_managed(command, key));
  return value;
}

// Success becomes JSON null; a failure passes its error through unchanged.
Result<OrderedJson> from_status(const Status& status) {
  if (!status) return status.error();
  return OrderedJson(nullptr);
}

// The function-local static builds one adapter on the first call, and every later call shares it.
std::shared_ptr<control::BridgeControl> process_bridge_control() {
  static const auto adapter =
      std::make_shared<control::BridgeControlFor<host::ControlBridge>>(host::process_bridge());
  return adapter;
}

// Collects what the sign-in start entry calls need. A missing plugin or manager fails as unmanaged
// state under the key "app". The result borrows pointers to the plugin's manager and the services'
// store, so it must not outlive them.
Result<StartAtSignIn> start_at_sign_in(App& app, std::string_view command,
                                       const CommandServices& services) {
  auto* plugin = managed<StartAtSignInPlugin>(app);
  if (plugin == nullptr || !plugin->manager) return make_error(state_not_managed(command, "app"));
  StartAtSignIn parts;
  parts.manager = plugin->manager.get();
  parts.store = &services.start_entries();
  parts.product_name = app.context().package.name;
  parts.executable = services.executable;
  return parts;
}

Result<OrderedJson> to_json(Result<bool> value) {
  if (!value) return value.error();
  return OrderedJson(*value);
}

// ---- the synchronous bodies; each returns the answer -------------------------------------

Result<OrderedJson> run_sync(App& app, std::string_view name, const nlohmann::json& payload,
                             const CommandServices& services) {
  // The identifier must equal one of the two known identifiers; any other value is an error, not
  // false.
  if (name == "is_development") {
    const std::string& identifier = app.context().config.identifier;
    if (identifier == kReleaseIdentifier) return OrderedJson(false);
    if (identifier == kDevelopmentIdentifier) return OrderedJson(true);
    return make_error("Unsupported Tesselwick application identifier: " + identifier);
  }
  if (name == "get_open_at_login") {
    auto parts = start_at_sign_in(app, name, services);
    if (!parts) return parts.error();
    return to_json(get_open_at_login(*parts));
  }
  if (name == "set_open_at_login") {
    auto parts = start_at_sign_in(app, name, services);
    if (!parts) return parts.error();
    // The plugin is checked before the argument, so a missing plugin is reported even when
    // "enabled" is also absent.
    auto enabled = bool_argument(payload, name, "enabled");
    if (!enabled) return enabled.error();
    return to_json(set_open_at_login(*parts, *enabled));
  }
  if (name == "get_registered_connector_name") return OrderedJson(kRegisteredConnectorName);
  if (name == "get_system_access_platform") return OrderedJson(kSystemAccessPlatform);
  if (name == "refresh_computer_use") {
    auto state = state_argument<control::ComputerUseState>(app, name, kComputerUseKey);
    if (!state) return state.error();
    // The answer is null as soon as refresh_computer_use returns.
    control::refresh_computer_use(app_threads(app), **state, services.bridge(), services.probe);
    return OrderedJson(nullptr);
  }
  if (name == "get_windows_access_status") {
    return control::get_windows_access_status(services.session());
  }
  if (name == "request_windows_administrator_access") {
    // The relaunch gets this instance's single-instance guard handed over.
    GuardHandOverLauncher launcher(app, services.elevation());
    // The exit callback captures app by reference, and the launcher lives only for this call.
    return to_json(control::request_windows_administrator_access(
        [&app](int code) { app.exit(code); }, services.session(), launcher));
  }
  if (name == "open_system_access_settings") {
    auto permission = string_argument(payload, name, "permission");
    if (!permission) return permission.error();
    return from_status(control::open_system_access_settings(*permission));
  }
  // This command always answers false here.
  if (name == "get_event_synthesizing_access") return OrderedJson(false);
  if (name == "read_connector_session") {
    return connector::read_connector_session_command(*services.connector_app(app));
  }
  if (name == "store_connector_session") {
    // The connector application is fetched before the token is validated.
    auto connector_app = services.connector_app(app);
    auto token = string_argument(payload, name, "token");
    if (!token) return token.error();
    return connector::store_connector_session_command(*connector_app, *token);
  }
  if (name == "clear_connector_session") {
    return connector::clear_connector_session_command(*services.connector_app(app));
  }
  if (name == "read_connector_identity") {
    auto handle = state_argument<ConnectorHandle>(app, name, kConnectorHandleKey);
    if (!handle) return handle.error();
    return connector::read_connector_identity_command(*(*handle)->state);
  }
  if (name == "get_connection_enabled") {
    auto control = state_argument<ConnectionControl>(app, name, kConnectionControlKey);
    if (!control) return control.error();
    return connector::get_connection_enabled_command(*(*control)->state);
  }
  if (name == "set_connection_enabled") {
    auto control = state_argument<ConnectionControl>(app, name, kConnectionControlKey);
    if (!control) return control.error();
    auto enabled = bool_argument(payload, name, "enabled");
    if (!enabled) return enabled.error();
    return connector::set_connection_enabled_command(*(*control)->state, *enabled);
  }
  // Reached only by a name that passes dispatch_command's list but has no branch above; every sync
  // name listed today has one.
  return make_error("Command " + std::string(name) + " not found");
}

// ---- the long-running bodies, run by a task ------------------------------------------------

Result<OrderedJson> run_task(App& app, std::string_view name, const nlohmann::json& payload,
                             const CommandServices& services,
                             const std::shared_ptr<const connector::ConnectorApplication>& owner) {
  // Runs on the spawned task thread, not the thread that received the invocation.
  if (name == "get_computer_use_status") {
    auto state = state_argument<control::ComputerUseState>(app, name, kComputerUseKey);
    if (!state) return state.error();
    auto bridge = services.bridge();
    return control::get_computer_use_status(**state, *bridge, services.probe);
  }
  if (name == "request_event_synthesizing_access") {
    return OrderedJson(control::request_event_synthesizing_access());
  }
  // await_connector_authorization
  auto handle = state_argument<ConnectorHandle>(app, name, kConnectorHandleKey);
  if (!handle) return handle.error();
  // Any name other than the two above ends up here, and dispatch_command lets only
  // await_connector_authorization do so. The handle is checked first, then the keys in this order,
  // so the first missing or mistyped key is the one reported.
  connector::AuthorizationRequest request;
  auto device_code = string_argument(payload, name, "deviceCode");
  if (!device_code) return device_code.error();
  auto requested = string_argument(payload, name, "requestedConnectorId");
  if (!requested) return requested.error();
  // expiresIn and intervalMs must be non-negative integers, so 5.0 or "5" is rejected.
  auto expires_in = u64_argument(payload, name, "expiresIn");
  if (!expires_in) return expires_in.error();
  auto interval = u64_argument(payload, name, "intervalMs");
  if (!interval) return interval.error();
  auto verification = string_argument(payload, name, "verificationUrl");
  if (!verification) return verification.error();
  request.deviceCode = std::move(*device_code);
  request.requestedConnectorId = std::move(*requested);
  request.expiresIn = *expires_in;
  request.intervalMs = *interval;
  request.verificationUrl = std::move(*verification);
  // owner was taken on the main thread and keeps the connector application alive for the whole
  // wait.
  return connector::await_connector_authorization_command(*owner, *(*handle)->state, request);
}

// Commands that run on a spawned task. Each one must also appear in application_command_names, or
// dispatch_command rejects it before this list is consulted.
constexpr std::array<std::string_view, 3> kTaskCommands = {"get_computer_use_status",
                                                           "request_event_synthesizing_access",
                                                           "await_connector_authorization"};

// A linear scan of the three task names.
bool is_task_command(std::string_view name) {
  for (std::string_view task : kTaskCommands) {
    if (task == name) return true;
  }
  return false;
}

}  // namespace

// The full set of accepted names, whose order plays no part in dispatch. Each entry needs either a
// branch in run_sync or a place in kTaskCommands.
const std::vector<std::string_view>& application_command_names() {
  static const std::vector<std::string_view> names = {
      "is_development",
      "get_open_at_login",
      "set_open_at_login",
      "get_registered_connector_name",
      "get_system_access_platform",
      "refresh_computer_use",
      "get_computer_use_status",
      "get_windows_access_status",
      "request_windows_administrator_access",
      "open_system_access_settings",
      "get_event_synthesizing_access",
      "request_event_synthesizing_access",
      "read_connector_session",
      "store_connector_session",
      "clear_connector_session",
      "read_connector_identity",
      "get_connection_enabled",
      "set_connection_enabled",
      "await_connector_authorization",
  };
  return names;
}

// Describes a value for error messages. Strings are dumped as JSON with non-ASCII characters
// escaped and invalid UTF-8 replaced, so they appear quoted and escaped.
std::string unexpected_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + nlohmann::json(value.get<std::string>())
                             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    // A discarded value falls out of the switch to "unknown value".
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

// Names both the field and the command, so a missing `.manage()` call can be traced.
std::string state_not_managed(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

// Only JSON true and false are accepted; 0, 1 or "true" is a type error.
Result<bool> bool_argument(const nlohmann::json& payload, std::string_view command,
                           std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  if (!(*value)->is_boolean()) return type_error(command, key, **value, "a boolean");
  return (*value)->get<bool>();
}

// Only a JSON string is accepted, and its value is returned as a copy.
Result<std::string> string_argument(const nlohmann::json& payload, std::string_view command,
                                    std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  if (!(*value)->is_string()) return type_error(command, key, **value, "a string");
  return (*value)->get<std::string>();
}

Result<std::uint64_t> u64_argument(const nlohmann::json& payload, std::string_view command,
                                   std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  // A JSON reader keeps 5e3 and 5000.0 as floating point: neither is an integer here.
  if ((*value)->is_number_unsigned()) return (*value)->get<std::uint64_t>();
  // A signed integer is accepted only when it is non-negative; -1 falls through to type_error and
  // reads "invalid value: integer `-1`".
  if ((*value)->is_number_integer() && (*value)->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>((*value)->get<std::int64_t>());
  }
  return type_error(command, key, **value, "u64");
}

// Returns a copy of the value of any type, failing only on a binary payload or a missing key.
Result<nlohmann::json> value_argument(const nlohmann::json& payload, std::string_view command,
                                      std::string_view key) {
  auto value = lookup(payload, command, key);
  if (!value) return value.error();
  return **value;
}

// Built once. Each member reaches its platform singleton only when it is called. spawn_task
// ignores the thread's stop token, so a started body runs to completion.
const CommandServices& product_command_services() {
  static const CommandServices services = [] {
    CommandServices s;
    s.bridge = [] { return process_bridge_control(); };
    s.session = []() -> control::SessionApi& { return control::platform_session(); };
    s.elevation = []() -> control::ElevationLauncher& {
      return control::platform_elevation_launcher();
    };
    s.start_entries = []() -> StartEntryStore& { return platform_start_entry_store(); };
    s.executable = running_executable_path;
    s.connector_app = [](const App& app) { return connector_application(app); };
    s.spawn_task = [](App& app, std::function<void()> body) {
      app_threads(app).spawn("tesselwick-command",
                             [body = std::move(body)](std::stop_token) { body(); });
    };
    return s;
  }();
  return services;
}

// Returns false only for an unknown name, leaving the invocation untouched so the caller can
// answer it. True means respond has been called, or will be called by the task.
bool dispatch_command(App& app, Invocation& invocation, const CommandServices& services) {
  const auto& names = application_command_names();
  // A copy, because the invocation's members are moved into the task below.
  const std::string name = invocation.command;
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;

  if (!is_task_command(name)) {
    invocation.respond(run_sync(app, name, invocation.arguments, services));
    return true;
  }

  // The application handle is taken on the main thread; the rest is assembled by the task.
  std::shared_ptr<const connector::ConnectorApplication> owner = services.connector_app(app);
  // app and services are captured by reference, so both must outlive the task. The arguments and
  // respond are moved out of the invocation, leaving them empty in the caller.
  services.spawn_task(app, [&app, &services, name, owner = std::move(owner),
                       payload = std::move(invocation.arguments),
                       respond = std::move(invocation.respond)]() mutable {
    // This default stays in place when a non-std exception is swallowed below, so respond is still
    // called with an error.
    Result<OrderedJson> answer = make_error("Command " + name + " failed.");
    try {
      answer = run_task(app, name, payload, services, owner);
    } catch (const std::exception& e) {
      answer = make_error("Command " + name + " failed: " + e.what());
    } catch (...) {
    }
    respond(std::move(answer));
  });
  return true;
}

// Unknown names get the same "not found" wording that run_sync uses.
void invoke_handler(App& app, Invocation invocation) {
  if (dispatch_command(app, invocation, product_command_services())) return;
  invocation.respond(make_error("Command " + invocation.command + " not found"));
}

}  // namespace tw::shell
