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

}  // namespace tw
