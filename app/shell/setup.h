#pragma once
// The set-up hook: start at sign-in, the hidden start, the control bridge, the computer-use
// state and its start-up probe, the connector state, the desktop SSH server, the tunnel
// supervisor and the tray, in this order; the first failure ends start-up with its text. What
// it makes and the threads it starts go to the application's parts (product_parts.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/connector/connector_state.h"
#include "app/control/computer_use.h"
#include "app/host/ssh_server.h"
#include "app/runtime/webview_shell.h"
#include "app/shell/autostart.h"
#include "app/shell/tunnel_start.h"

namespace tw::shell {

// What the hook starts; the product's parts by default, replaced in tests.
struct SetupServices {
  std::function<Result<std::shared_ptr<StartAtSignInManager>>(const runtime::App&)>
      register_autostart;
  std::function<Status()> start_bridge;
  std::function<control::ComputerUseState()> create_computer_use_state;
  std::function<OwnedThread(const control::ComputerUseState&)> start_probe;
  std::function<Result<std::shared_ptr<connector::ConnectorState>>(const std::filesystem::path&)>
      load_connector_state;
  std::function<Result<host::DesktopSshServerHandle>(const Result<std::filesystem::path>&)>
      start_desktop_ssh_server;
  std::function<OwnedThread(TunnelStart)> start_computer_tunnel;
  std::function<Status(runtime::App&)> build_tray;
};

SetupServices product_setup_services();

// True when one argument is exactly "--open-at-login" (the program path included in the search).
bool started_at_login(const std::vector<std::string>& arguments);

Status setup_app(runtime::App& app, const SetupServices& services);
Status setup_app(runtime::App& app);

}  // namespace tw::shell
