#pragma once
// The application's 19 front-end commands, one table of name, where the body runs and the body:
// matched by exact name, arguments read in the order of each command's parameters (application
// handle, the parts set-up made, named JSON values), bodies run on the main thread or, for the
// three long-running ones, on a worker thread.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/connector/application.h"
#include "app/connector/sign_in.h"
#include "app/control/access.h"
#include "app/control/computer_use.h"
#include "app/runtime/arguments.h"
#include "app/runtime/webview_shell.h"
#include "app/shell/autostart.h"
#include "base/result.h"

namespace tw::shell {

// The names, in the order the dispatcher offers them.
const std::vector<std::string_view>& application_command_names();

// What the bodies reach beyond the application handle; the product's parts by default.
struct CommandServices {
  std::function<std::shared_ptr<control::BridgeControl>()> bridge;
  control::ProbeSettings probe;
  std::function<control::SessionApi&()> session;
  std::function<control::ElevationLauncher&()> elevation;
  std::function<StartEntryStore&()> start_entries;
  std::function<Result<std::string>()> executable;
  std::function<std::shared_ptr<const connector::ConnectorApplication>(const runtime::App&)>
      connector_app;
  connector::SignInSettings sign_in;
  // Runs a long-running command's body off the main thread; nobody waits for it.
  std::function<void(runtime::App&, std::function<void()>)> spawn_task;
};

const CommandServices& product_command_services();

// "state not managed for field `<key>` on command `<name>`. You must call `.manage()` ..."
std::string state_not_managed(std::string_view command, std::string_view key);
// The application's command handler: the 19, and "Command <name> not found" for any other name.
void invoke_handler(runtime::App& app, runtime::Invocation invocation);

// False, with the invocation untouched, when the name is not one of the 19.
bool dispatch_command(runtime::App& app, runtime::Invocation& invocation,
                      const CommandServices& services);

}  // namespace tw::shell
