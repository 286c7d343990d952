#pragma once
// Inside the desktop SSH server: the accept loop and one connection's session loop.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <memory>
#include <stop_token>

#include "app/platform/authorized_keys.h"
#include "app/host/ssh_exec.h"
#include "app/host/ssh_server.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"

namespace tw::host {

// Shared by every connection of one server.
struct ServerShared {
  ExecContext exec;
  std::shared_ptr<AuthorizedKeySet> keys;
  DesktopSshServerLimits limits;
  // Accepted connections that have not logged in yet.
  mutable std::atomic<std::size_t> unauthenticated{0};
  // Set once when the server stops; every connection polls it and ends.
  base::WakeEvent stop_event;
};

struct BoundListener {
  UniqueFd fd;
  LoopbackAddress address;
};

// 127.0.0.1, port 0, non-blocking; the texts of the server's start failures.
Result<BoundListener> bind_loopback_listener();

// The soft limit of open descriptors up to the hard one, so a crowd of peers meets the
// server's own caps before the system's.
void raise_open_file_limit();

// Takes the listener and the configured bind; accepts until a stop request or an accept that
// fails for a reason that is not a passing shortage, then ends and joins its connections.
void run_desktop_ssh_server(UniqueFd listener, ssh_bind bind,
                            std::shared_ptr<const ServerShared> shared,
                            std::stop_token stop) noexcept;

// Drives one accepted session to its end on the calling thread, then frees it.
void run_ssh_connection(ssh_session session, std::shared_ptr<const ServerShared> shared) noexcept;

}  // namespace tw::host
