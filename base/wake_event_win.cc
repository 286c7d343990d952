#include <winsock2.h>

#include <cstdint>
#include <mutex>

#include "base/os_error.h"
#include "base/wake_event.h"

namespace tw {

namespace {

SOCKET as_socket(std::intptr_t native) {
  return static_cast<SOCKET>(native);
}

Error socket_error() {
  return os_error(WSAGetLastError());
}

}  // namespace

// A loopback UDP socket connected to itself: each raise is a datagram that keeps it readable
// until a clear reads them all.
Result<WakeEvent> WakeEvent::create() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return socket_error();
  WakeEvent wake(static_cast<std::intptr_t>(s));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    return socket_error();
  }
  return wake;
}

void WakeEvent::raise() const {
  if (!valid()) return;
  const SOCKET s = as_socket(native_);
  const char byte = 1;
  // A full receive buffer refuses the datagram, and then the event is raised already. The send
  // is also refused for a moment while another thread waits on the socket (wine does this), and
  // such a raise would be lost: it is sent again until it goes or the event shows raised.
  while (::send(s, &byte, 1, 0) != 1 && WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD fd{s, POLLRDNORM, 0};
    if (WSAPoll(&fd, 1, 0) == 1 && (fd.revents & POLLRDNORM) != 0) return;
    SwitchToThread();
  }
}

void WakeEvent::clear() const {
  if (!valid()) return;
  char buffer[64];
  while (::recv(as_socket(native_), buffer, sizeof buffer, 0) > 0) {
  }
}

bool WakeEvent::wait(int timeout_ms) const {
  if (!valid()) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return false;
  }
  WSAPOLLFD fd{as_socket(native_), POLLRDNORM, 0};
  return WSAPoll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLRDNORM) != 0;
}

void WakeEvent::close() {
  if (valid()) ::closesocket(as_socket(native_));
  native_ = kNone;
}

}  // namespace tw
