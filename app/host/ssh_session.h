#pragma once
// Inside the desktop SSH server: the accept loop and one connection's session loop.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/host/ssh_admission.h"
#include "app/host/ssh_exec.h"
#include "app/host/ssh_login.h"
#include "app/host/ssh_server.h"
#include "app/platform/authorized_keys.h"
#include "base/owned_thread.h"
#include "base/tcp_socket.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"

namespace tw::host {

// Shared by every connection of one server.
struct ServerShared {
  explicit ServerShared(const DesktopSshServerLimits& server_limits)
      : limits(server_limits), admission(server_limits) {}
  ExecContext exec;
  std::shared_ptr<AuthorizedKeySet> keys;
  DesktopSshServerLimits limits;
  // Accepted connections that have not logged in yet.
  mutable AdmissionGate admission;
  // Raised once when the server stops and never cleared, so every loop of the server polls it
  // beside its own sockets.
  WakeEvent stop_event;
};

struct BoundListener {
  OwnedTcpSocket socket;
  LoopbackAddress address;
};

// Once per process, before the first server: the library, and the process settings the server
// relies on (POSIX: no SIGPIPE, the soft limit of open descriptors up to the hard one).
void prepare_ssh_server_process();

// 127.0.0.1, port 0, non-blocking; the texts of the server's start failures.
Result<BoundListener> bind_loopback_listener();

// Takes the listener and the configured bind; accepts until a stop request or an accept that
// fails for a reason that is not a passing shortage, then ends and joins its connections.
void run_desktop_ssh_server(OwnedTcpSocket listener, ssh_bind bind,
                            std::shared_ptr<const ServerShared> shared,
                            std::stop_token stop) noexcept;

// Drives one accepted session to its end on the calling thread, then frees it. The ticket goes
// at the login or the end.
void run_ssh_connection(ssh_session session, std::shared_ptr<const ServerShared> shared,
                        AdmissionTicket ticket) noexcept;

// --- shared by the platforms' loops ---

// What one turn of the platform's accept found.
struct AcceptStep {
  enum class Kind { kConnection, kAgain, kStop, kFailed };
  Kind kind = Kind::kAgain;
  OwnedTcpSocket socket;  // kConnection: non-blocking, without send delay
  bool own = false;       // kConnection: the peer is a relay of this process's tunnel
  std::string failure;    // kFailed: the system's text

  static AcceptStep stopped() { return with(Kind::kStop); }
  static AcceptStep failed(std::string text) {
    AcceptStep step = with(Kind::kFailed);
    step.failure = std::move(text);
    return step;
  }
  static AcceptStep connection(OwnedTcpSocket socket, bool own) {
    AcceptStep step = with(Kind::kConnection);
    step.socket = std::move(socket);
    step.own = own;
    return step;
  }

 private:
  static AcceptStep with(Kind kind) {
    AcceptStep step;
    step.kind = kind;
    return step;
  }
};

// Waits on the listener and the server's stop, and takes the next connection. A passing
// shortage backs off before it answers kAgain; a failure that is not passing ends the server.
AcceptStep accept_next(const OwnedTcpSocket& listener, const ServerShared& shared);

// The session settings of an accepted connection: compression, re-keying, the method set.
void configure_accepted_session(ssh_session session, const ServerShared& shared);

// An accepted socket: turned away at once when the admission says so (like a crowd at the door,
// before any work), else handed to the library and to a thread of its own. `own`: the peer is a
// relay of this process's tunnel.
void serve_accepted(OwnedTcpSocket socket, bool own, ssh_bind bind,
                    const std::shared_ptr<const ServerShared>& shared, ThreadGroup& connections);

// Answers one authentication message through the connection's gate: the positive reply to a
// key query and the success reply are sent here; a refusal (sent by the library once the
// caller returns non-zero, after the refusal delay) and a disconnect are left to the caller.
AuthAnswer answer_auth_message(LoginGate& gate, ssh_message message);

}  // namespace tw::host
