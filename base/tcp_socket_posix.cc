/*
 * POSIX TCP socket settings: each setter turns on one option with setsockopt and turns a failure
 * into an error carrying errno.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/tcp_socket.h"

namespace tw {

// The handle is held as an intptr_t and narrowed back to the int descriptor here.
void close_tcp_socket(TcpSocket socket) {
  ::close(static_cast<int>(socket));
}

Status set_tcp_no_delay(TcpSocket socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return os_error(errno);
  }
  return {};
}

Status set_tcp_quick_ack(TcpSocket socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) {
    return os_error(errno);
  }
  return {};
}

}  // namespace tw
