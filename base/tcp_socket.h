#pragma once
// Settings of the TCP sockets that carry a request and its answer.

#include <cstdint>

#include "base/result.h"

namespace tw {

// A descriptor (POSIX) or a SOCKET (Windows).
using TcpSocket = std::intptr_t;

// Small writes go out at once instead of waiting for the peer to acknowledge the previous
// one: an answer made of several small packets would otherwise stall on the peer's delayed
// acknowledgement.
Status set_tcp_no_delay(TcpSocket socket);

// What has arrived is acknowledged at once instead of after the delayed-acknowledgement timer.
// A peer that holds each small write until its last one is acknowledged (Nagle's algorithm, as
// OpenSSH's sshd keeps it on a forwarding session) otherwise waits out that timer whenever this
// side has nothing to send back, which stalls a sender that paces itself on the peer's window.
// Linux forgets it once the connection looks interactive again, so a reader sets it anew after
// each read; Windows keeps it.
Status set_tcp_quick_ack(TcpSocket socket);

}  // namespace tw
