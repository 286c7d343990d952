#include <winsock2.h>

#include "base/os_error.h"
#include "base/tcp_socket.h"

namespace tw {

Status set_tcp_no_delay(TcpSocket socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return os_error(WSAGetLastError());
  }
  return {};
}

}  // namespace tw
