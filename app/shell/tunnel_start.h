#pragma once
// The set-up hook's call into the connector's tunnel supervisor.

#include <memory>

#include "app/connector/application.h"
#include "app/connector/connector_state.h"
#include "app/host/ssh_server.h"
#include "app/platform/authorized_keys.h"
#include "base/owned_thread.h"

namespace tw::shell {

struct TunnelStart {
  std::shared_ptr<const connector::ConnectorApplication> app;
  std::shared_ptr<connector::ConnectorState> state;
  std::shared_ptr<AuthorizedKeySet> authorized_keys;
  connector::EnabledReceiver enabled;
  LoopbackAddress ssh_server;
};

// Starts the supervisor on the returned thread and returns at once.
OwnedThread start_computer_tunnel(TunnelStart start);

}  // namespace tw::shell
