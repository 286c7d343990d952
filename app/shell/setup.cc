/*
 * Wires the product's start-up. product_setup_services binds each SetupServices entry to the real
 * platform, host, control, connector and tray calls, and setup_app runs those entries against one
 * App in a fixed order. Each object it creates is stored in the app's ProductParts, and each
 * thread it starts is adopted by the parts' ThreadGroup, so both outlive the call. The first
 * failing step returns its error and no later step runs; parts stored before that point stay
 * stored.
 */
#include "app/shell/setup.h"

#include <algorithm>

#include "app/host/bridge.h"
#include "app/platform/atomic_file.h"
#include "app/shell/config.h"
#include "app/shell/connector_app.h"
#include "app/shell/product_parts.h"
#include "app/shell/tray.h"

namespace tw::shell {

namespace {

// Built on the first call and shared by every probe start, so the process has a single adapter
// over host::process_bridge().
std::shared_ptr<control::BridgeControl> process_bridge_control() {
  static const auto adapter =
      std::make_shared<control::BridgeControlFor<host::ControlBridge>>(host::process_bridge());
  return adapter;
}

}  // namespace

SetupServices product_setup_services() {
  SetupServices services;
  services.register_autostart =
      [](const runtime::App& app) -> Result<std::shared_ptr<StartAtSignInManager>> {
    auto executable = running_executable_path();
    if (!executable) {
      return std::move(executable)
          .error()
          .with_context("The plug-in autostart could not be set up");
    }
    // The registered command line carries kOpenAtLoginArgument, which started_at_login later looks
    // for to recognise a launch at sign-in.
    return std::shared_ptr<StartAtSignInManager>(platform_start_at_sign_in_manager(
        app.context().package.name, *executable, {std::string(kOpenAtLoginArgument)}));
  };
  services.start_bridge = [] { return host::start_bridge(); };
  services.create_computer_use_state = [] { return control::create_computer_use_state(); };
  services.start_probe = [](const control::ComputerUseState& state) {
    return control::startup_native_control_probe(state, process_bridge_control());
  };
  services.load_connector_state = [](const std::filesystem::path& folder) {
    return connector::load_or_create_connector_state(folder);
  };
  services.start_desktop_ssh_server = [](const Result<std::filesystem::path>& folder) {
    return host::start_desktop_ssh_server(folder);
  };
  services.start_computer_tunnel = [](TunnelStart start) {
    return start_computer_tunnel(std::move(start));
  };
  services.build_tray = [](runtime::App& app) { return build_tray(app); };
  return services;
}

bool started_at_login(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kOpenAtLoginArgument) != arguments.end();
}

Status setup_app(runtime::App& app) {
  // Built once, on the first call, and reused by any later call.
  static const SetupServices services = product_setup_services();
  return setup_app(app, services);
}

Status setup_app(runtime::App& app, const SetupServices& services) {
  ProductParts& parts = product_parts(app);
  auto manager = services.register_autostart(app);
  if (!manager) return manager.error();
  // Stored before any other step, so a later failure still leaves the manager in the parts.
  parts.start_at_sign_in.set(std::move(*manager));

  // A missing main window is skipped; a refused hide ends set-up before the bridge starts.
  if (started_at_login(app.arguments())) {
    if (runtime::Window* main = app.get_window(std::string(runtime::kMainWindowLabel));
        main != nullptr) {
      if (auto hidden = main->hide(); !hidden) return hidden.error();
    }
  }

  TW_TRY(services.start_bridge());

  control::ComputerUseState computer_use = services.create_computer_use_state();
  ThreadGroup& threads = *parts.threads;
  // The probe gets the state before it is stored, so while the probe starts the parts hold no
  // computer-use state yet.
  threads.adopt(services.start_probe(computer_use));
  parts.computer_use.set(std::make_shared<control::ComputerUseState>(std::move(computer_use)));

  auto data_directory = app.app_data_dir();
  if (!data_directory) return data_directory.error();
  // The one instance is not writing yet: whatever temporaries are there, a crash left.
  remove_leftover_temporaries(*data_directory);
  auto loaded = services.load_connector_state(*data_directory);
  if (!loaded) return loaded.error();

  std::shared_ptr<connector::ConnectorState> state = std::move(*loaded);
  // Subscribing before the state is shared makes the receiver start at the current value, so only
  // a later publish wakes the supervisor.
  connector::EnabledReceiver enabled = state->subscribe();
  parts.connector.set(state);

  auto server = services.start_desktop_ssh_server(data_directory);
  if (!server) return server.error();

  threads.adopt(std::move(server->thread));
  // The tunnel gets the same ConnectorState that the parts hold, plus the server's authorized keys
  // and loopback address.
  threads.adopt(services.start_computer_tunnel(
      TunnelStart{connector_application(app), std::move(state), server->authorized_keys,
                  std::move(enabled), server->address}));

  return services.build_tray(app);
}

}  // namespace tw::shell
