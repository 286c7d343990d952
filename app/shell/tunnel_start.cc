// The set-up hook's start of the tunnel supervisor, with the product's settings.

#include "app/shell/tunnel_start.h"

#include "app/connector/tunnel_supervisor.h"

namespace tw::shell {

OwnedThread start_computer_tunnel(TunnelStart start) {
  return connector::start_computer_tunnel(std::move(start.app), std::move(start.state),
                                          std::move(start.authorized_keys),
                                          std::move(start.enabled), std::move(start.ssh_server));
}

}  // namespace tw::shell
