/*
 * POSIX versions of the test socket helpers. They provide a loopback listener on a kernel-chosen
 * port, an accept with a time limit, and thin receive, send, shutdown and close wrappers over
 * descriptors carried as TestSocket.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/platform/http_test_socket.h"

namespace tw::testing {

// Port 0 lets the kernel choose. *port is written only on success, and a half-made listener is
// closed before kNoTestSocket is returned.
TestSocket listen_loopback(int* port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    return kNoTestSocket;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// Waits up to timeout_ms for a connection. A timeout, poll error or failed accept gives
// kNoTestSocket.
TestSocket accept_within(TestSocket listener, int timeout_ms) {
  pollfd waiting{static_cast<int>(listener), POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) != 1) return kNoTestSocket;
  const int peer = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return peer < 0 ? kNoTestSocket : peer;
}

// recv's own count: 0 once the peer stops sending, and negative on error.
long receive_some(TestSocket socket, char* buffer, std::size_t size) {
  return ::recv(static_cast<int>(socket), buffer, size, 0);
}

long send_some(TestSocket socket, const char* data, std::size_t size) {
  // The client may hang up early (a refused body): no SIGPIPE.
  return ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
}

void shutdown_sending(TestSocket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
}

void close_test_socket(TestSocket socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace tw::testing
