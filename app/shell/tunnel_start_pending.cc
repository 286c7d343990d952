// Placeholder until the tunnel supervisor exists: set-up goes on without tunnels.

#include "app/shell/tunnel_start.h"

namespace tw::shell {

void start_computer_tunnel(TunnelStart start) {
  static_cast<void>(start);
}

}  // namespace tw::shell
