#pragma once
// The socket calls of the agent tunnel's loop, for both systems (tunnel_posix.cc, tunnel_win.cc):
// descriptors and SOCKETs alike travel as `TunnelSocket`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/own_connections.h"
#include "base/result.h"
#include "base/tcp_socket.h"

namespace tw::connector {

// A connect to a name that yields no address, or where no attempt left an error.
inline constexpr std::string_view kNoAddress = "could not resolve to any address";

// Descriptors and SOCKETs alike.
using TunnelSocket = TcpSocket;
inline constexpr TunnelSocket kNoTunnelSocket = kNoTcpSocket;

// Once per process: the socket library.
void init_tunnel_sockets();

struct PollSlot {
  TunnelSocket socket = kNoTunnelSocket;
  bool want_read = false;
  bool want_write = false;
  // Results: readable also on hang-up or error, so the next read finds out which.
  bool readable = false;
  bool writable = false;
};

// Waits until a slot is ready or `timeout_ms` passes; the number of ready slots, or the error.
Result<int> poll_tunnel_sockets(std::vector<PollSlot>& slots, int timeout_ms);

enum class Transfer { kMoved, kWouldBlock, kClosed, kFailed };
// `moved` holds the byte count for kMoved.
Transfer receive_tunnel(TunnelSocket socket, char* buffer, std::size_t size, std::size_t& moved);
Transfer send_tunnel(TunnelSocket socket, const char* data, std::size_t size, std::size_t& moved);
bool shutdown_tunnel_sending(TunnelSocket socket);

// A connection to host:port, trying every address; the wait between the attempt and its answer
// goes through `wait` (false: stopped or out of time, the attempt is abandoned).
struct ConnectWait {
  virtual ~ConnectWait() = default;
  // Waits for `socket` to become writable; returns the abandonment's error, or nothing.
  virtual Status writable(TunnelSocket socket) = 0;
};
Result<OwnedTcpSocket> connect_tunnel_endpoint(const std::string& host, int port,
                                               ConnectWait& wait);
// A connection to the desktop SSH server, marked as this process's own while it is open.
struct DesktopSocket {
  OwnedTcpSocket socket;
  OwnConnectionMark mark;  // after the socket, so it goes first
};
// A blocking connect to the desktop SSH server, then non-blocking. Its local port is bound and
// marked before the connect, so the server knows it from its first sight of it.
Result<DesktopSocket> connect_desktop(const std::string& ip, int port);

}  // namespace tw::connector
