/*
 * Maps each front-end command name to a body and to the thread that body runs on, through one
 * fixed table. dispatch_command looks a name up by exact match. Main-thread bodies run at once and
 * answer through the invocation's responder. For worker bodies, the connector application handle
 * is taken on the main thread and the payload and responder are moved into a task, which builds
 * the Call, runs the body and answers once, turning exceptions into error answers. Bodies fetch
 * the parts set-up placed in product_parts and answer with the state_not_managed text when one is
 * missing.
 */
#include "app/shell/command_table.h"

#include <algorithm>
#include <array>
#include <exception>

#include "app/connector/connector_commands.h"
#include "app/host/bridge.h"
#include "app/shell/config.h"
#include "app/shell/connector_app.h"
#include "app/shell/elevation_handover.h"
#include "app/shell/product_parts.h"

namespace tw::shell {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Answered verbatim by get_registered_connector_name and get_system_access_platform, whatever the
// payload.
constexpr std::string_view kRegisteredConnectorName = "Tesselwick for Windows";
constexpr std::string_view kSystemAccessPlatform = "windows";

// What a body is given. `owner` is the connector's application handle, taken on the main thread
// for the bodies that run on a worker.
struct Call {
  // Only references: a Call lives for one body call. On the main thread payload refers to the
  // invocation's arguments, and on a worker to the task's moved copy.
  runtime::App& app;
  std::string_view name;
  const nlohmann::json& payload;
  const CommandServices& services;
  // Empty for main-thread bodies. Only await_connector_authorization dereferences it; that body
  // runs on a worker, where dispatch_command fills it.
  const std::shared_ptr<const connector::ConnectorApplication>& owner;
};

// A part set-up makes; `field` only names it in the failure.
template <class T>
Result<std::shared_ptr<T>> part(const Call& call, const Part<T>& of, std::string_view field) {
  // A null part means set-up never set it. Example: get_connection_enabled without a connector
  // answers "state not managed for field `control` on command `get_connection_enabled`...".
  auto value = of.get();
  if (!value) return make_error(state_not_managed(call.name, field));
  return value;
}
Result<std::shared_ptr<control::ComputerUseState>> computer_use(const Call& call) {
  return part(call, product_parts(call.app).computer_use, "computerUse");
}
// Sign-in and identity name the connector state "state", the connection switch "control".
Result<std::shared_ptr<connector::ConnectorState>> connector_state(const Call& call,
                                                                   std::string_view field) {
  return part(call, product_parts(call.app).connector, field);
}

// Success becomes JSON null, so commands with nothing to return answer null.
Result<OrderedJson> from_status(const Status& status) {
  if (!status) return status.error();
  return OrderedJson(nullptr);
}

Result<OrderedJson> to_json(Result<bool> value) {
  if (!value) return value.error();
  return OrderedJson(*value);
}

std::shared_ptr<control::BridgeControl> process_bridge_control() {
  // Built once on first use; every call and thread after that shares the same adapter.
  static const auto adapter =
      std::make_shared<control::BridgeControlFor<host::ControlBridge>>(host::process_bridge());
  return adapter;
}

Result<OrderedJson> with_start_at_sign_in(
    const Call& call, const std::function<Result<bool>(const StartAtSignIn&)>& body) {
  // A missing manager fails with field `app` before the body runs. The raw manager pointer stored
  // in `parts` stays valid because `manager` holds the shared pointer until the body returns.
  auto manager = part(call, product_parts(call.app).start_at_sign_in, "app");
  if (!manager) return manager.error();
  StartAtSignIn parts;
  parts.manager = manager->get();
  parts.store = &call.services.start_entries();
  parts.product_name = call.app.context().package.name;
  // This passes the lookup function itself; the path is resolved only if the body calls it.
  parts.executable = call.services.executable;
  return to_json(body(parts));
}

// ---- the bodies -----------------------------------------------------------------------------

Result<OrderedJson> is_development(const Call& call) {
  // Exact, case-sensitive comparison; any other identifier is an error, not a default.
  const std::string& identifier = call.app.context().config.identifier;
  if (identifier == kReleaseIdentifier) return OrderedJson(false);
  if (identifier == kDevelopmentIdentifier) return OrderedJson(true);
  return make_error("Unsupported Tesselwick application identifier: " + identifier);
}

Result<OrderedJson> get_open_at_login_body(const Call& call) {
  return with_start_at_sign_in(call, [](const StartAtSignIn& p) { return get_open_at_login(p); });
}

Result<OrderedJson> set_open_at_login_body(const Call& call) {
  // The `enabled` argument is read inside the body, so a missing manager is reported before a bad
  // argument.
  return with_start_at_sign_in(call, [&call](const StartAtSignIn& p) -> Result<bool> {
    auto enabled = runtime::bool_argument(call.payload, call.name, "enabled");
    if (!enabled) return enabled.error();
    return set_open_at_login(p, *enabled);
  });
}

Result<OrderedJson> refresh_computer_use(const Call& call) {
  auto state = computer_use(call);
  if (!state) return state.error();
  control::refresh_computer_use(*product_parts(call.app).threads, **state, call.services.bridge(),
                                call.services.probe);
  return OrderedJson(nullptr);
}

Result<OrderedJson> get_computer_use_status(const Call& call) {
  auto state = computer_use(call);
  if (!state) return state.error();
  auto bridge = call.services.bridge();
  return control::get_computer_use_status(**state, *bridge, call.services.probe);
}

Result<OrderedJson> request_windows_administrator_access(const Call& call) {
  // The relaunch gets this instance's single-instance guard handed over.
  GuardHandOverLauncher launcher(call.app, call.services.elevation());
  runtime::App& app = call.app;
  // The exit callback holds the application by reference and is handed to the access request along
  // with the session.
  return to_json(control::request_windows_administrator_access([&app](int code) { app.exit(code); },
                                                               call.services.session(), launcher));
}

Result<OrderedJson> open_system_access_settings(const Call& call) {
  auto permission = runtime::string_argument(call.payload, call.name, "permission");
  if (!permission) return permission.error();
  return from_status(control::open_system_access_settings(*permission));
}

Result<OrderedJson> store_connector_session(const Call& call) {
  auto connector_app = call.services.connector_app(call.app);
  auto token = runtime::string_argument(call.payload, call.name, "token");
  if (!token) return token.error();
  return connector::store_connector_session_command(*connector_app, *token);
}

Result<OrderedJson> read_connector_identity(const Call& call) {
  auto state = connector_state(call, "state");
  if (!state) return state.error();
  return connector::read_connector_identity_command(**state);
}

Result<OrderedJson> get_connection_enabled(const Call& call) {
  auto state = connector_state(call, "control");
  if (!state) return state.error();
  return connector::get_connection_enabled_command(**state);
}

Result<OrderedJson> set_connection_enabled(const Call& call) {
  auto state = connector_state(call, "control");
  if (!state) return state.error();
  auto enabled = runtime::bool_argument(call.payload, call.name, "enabled");
  if (!enabled) return enabled.error();
  return connector::set_connection_enabled_command(**state, *enabled);
}

Result<OrderedJson> await_connector_authorization(const Call& call) {
  auto state = connector_state(call, "state");
  if (!state) return state.error();
  const nlohmann::json& payload = call.payload;
  const std::string_view name = call.name;
  connector::AuthorizationRequest request;
  // The five arguments are read in this fixed order and the first failure is answered, so with
  // both deviceCode and verificationUrl missing, the error names deviceCode.
  auto device_code = runtime::string_argument(payload, name, "deviceCode");
  if (!device_code) return device_code.error();
  auto requested = runtime::string_argument(payload, name, "requestedConnectorId");
  if (!requested) return requested.error();
  auto expires_in = runtime::u64_argument(payload, name, "expiresIn");
  if (!expires_in) return expires_in.error();
  auto interval = runtime::u64_argument(payload, name, "intervalMs");
  if (!interval) return interval.error();
  auto verification = runtime::string_argument(payload, name, "verificationUrl");
  if (!verification) return verification.error();
  request.deviceCode = std::move(*device_code);
  request.requestedConnectorId = std::move(*requested);
  request.expiresIn = *expires_in;
  request.intervalMs = *interval;
  request.verificationUrl = std::move(*verification);
  return connector::await_connector_authorization_command(*call.owner, **state, request);
}

// Where a body runs: the main thread, or a task of its own for the long-running ones (the
// answer goes back through the responder).
enum class Runs { kOnMain, kOnWorker };

using Body = Result<OrderedJson> (*)(const Call&);

struct Command {
  std::string_view name;
  Runs runs;
  // Body is a plain function pointer, so the table's lambdas must capture nothing and return
  // exactly Result<OrderedJson>.
  Body body;
};

// In the order the dispatcher offers them.
constexpr std::array<Command, 19> kCommands = {{
    {"is_development", Runs::kOnMain, is_development},
    {"get_open_at_login", Runs::kOnMain, get_open_at_login_body},
    {"set_open_at_login", Runs::kOnMain, set_open_at_login_body},
    {"get_registered_connector_name", Runs::kOnMain,
     [](const Call&) -> Result<OrderedJson> { return OrderedJson(kRegisteredConnectorName); }},
    {"get_system_access_platform", Runs::kOnMain,
     [](const Call&) -> Result<OrderedJson> { return OrderedJson(kSystemAccessPlatform); }},
    {"refresh_computer_use", Runs::kOnMain, refresh_computer_use},
    {"get_computer_use_status", Runs::kOnWorker, get_computer_use_status},
    {"get_windows_access_status", Runs::kOnMain,
     [](const Call& call) -> Result<OrderedJson> {
       return control::get_windows_access_status(call.services.session());
     }},
    {"request_windows_administrator_access", Runs::kOnMain, request_windows_administrator_access},
    {"open_system_access_settings", Runs::kOnMain, open_system_access_settings},
    {"get_event_synthesizing_access", Runs::kOnMain,
     [](const Call&) -> Result<OrderedJson> { return OrderedJson(false); }},
    {"request_event_synthesizing_access", Runs::kOnWorker,
     [](const Call&) -> Result<OrderedJson> {
       return OrderedJson(control::request_event_synthesizing_access());
     }},
    {"read_connector_session", Runs::kOnMain,
     [](const Call& call) {
       // The deduced return type has to be Result<OrderedJson> for this lambda to convert to Body.
       return connector::read_connector_session_command(*call.services.connector_app(call.app));
     }},
    {"store_connector_session", Runs::kOnMain, store_connector_session},
    {"clear_connector_session", Runs::kOnMain,
     [](const Call& call) {
       return connector::clear_connector_session_command(*call.services.connector_app(call.app));
     }},
    {"read_connector_identity", Runs::kOnMain, read_connector_identity},
    {"get_connection_enabled", Runs::kOnMain, get_connection_enabled},
    {"set_connection_enabled", Runs::kOnMain, set_connection_enabled},
    {"await_connector_authorization", Runs::kOnWorker, await_connector_authorization},
}};

// Linear, case-sensitive search that compares the whole name; the result points into the static
// table, or is null.
const Command* find_command(std::string_view name) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [name](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string_view>& application_command_names() {
  // Built once from the table. The views point at string literals with static storage, so they
  // stay valid.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const Command& command : kCommands) list.push_back(command.name);
    return list;
  }();
  return names;
}

std::string state_not_managed(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

const CommandServices& product_command_services() {
  // Built once. probe and sign_in keep their default values.
  static const CommandServices services = [] {
    CommandServices s;
    s.bridge = [] { return process_bridge_control(); };
    s.session = []() -> control::SessionApi& { return control::platform_session(); };
    s.elevation = []() -> control::ElevationLauncher& {
      return control::platform_elevation_launcher();
    };
    s.start_entries = []() -> StartEntryStore& { return platform_start_entry_store(); };
    s.executable = running_executable_path;
    s.connector_app = [](const runtime::App& app) { return connector_application(app); };
    // The stop token is not passed on, so a spawned body can't observe a stop request.
    s.spawn_task = [](runtime::App& app, std::function<void()> body) {
      product_parts(app).threads->spawn("tesselwick-command",
                                        [body = std::move(body)](std::stop_token) { body(); });
    };
    return s;
  }();
  return services;
}

bool dispatch_command(runtime::App& app, runtime::Invocation& invocation,
                      const CommandServices& services) {
  const Command* command = find_command(invocation.command);
  if (command == nullptr) return false;

  if (command->runs == Runs::kOnMain) {
    // Main-thread bodies get an empty owner.
    const std::shared_ptr<const connector::ConnectorApplication> no_owner;
    invocation.respond(
        command->body(Call{app, command->name, invocation.arguments, services, no_owner}));
    return true;
  }

  // The application handle is taken on the main thread; the rest is assembled by the task.
  std::shared_ptr<const connector::ConnectorApplication> owner = services.connector_app(app);
  // app and services are captured by reference and must outlive the task. The payload and
  // responder are moved out, so the invocation no longer holds them once this returns true.
  services.spawn_task(app, [&app, &services, command, owner = std::move(owner),
                            payload = std::move(invocation.arguments),
                            respond = std::move(invocation.respond)]() mutable {
    const std::string name(command->name);
    // Preset, so an exception caught by catch(...) still answers "Command <name> failed.".
    Result<OrderedJson> answer = make_error("Command " + name + " failed.");
    try {
      answer = command->body(Call{app, command->name, payload, services, owner});
    } catch (const std::exception& e) {
      // Example: a body throwing with what() "boom" answers "Command get_computer_use_status
      // failed: boom".
      answer = make_error("Command " + name + " failed: " + e.what());
    } catch (...) {
    }
    // Reached on every path, so the responder is called exactly once per task.
    respond(std::move(answer));
  });
  return true;
}

void invoke_handler(runtime::App& app, runtime::Invocation invocation) {
  if (dispatch_command(app, invocation, product_command_services())) return;
  // The name is echoed verbatim; a trailing space in it gives two spaces before "not found".
  invocation.respond(make_error("Command " + invocation.command + " not found"));
}

}  // namespace tw::shell
