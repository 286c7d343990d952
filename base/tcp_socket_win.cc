#include <winsock2.h>
// Needs the types of winsock2.h.
#include <mstcpip.h>

#include "base/os_error.h"
#include "base/tcp_socket.h"

namespace tw {

void close_tcp_socket(TcpSocket socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

Status set_tcp_no_delay(TcpSocket socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return os_error(WSAGetLastError());
  }
  return {};
}

#ifndef SIO_TCP_SET_ACK_FREQUENCY
// Windows 10's ioctl; MinGW-w64's mstcpip.h does not carry it yet.
#define SIO_TCP_SET_ACK_FREQUENCY _WSAIOW(IOC_VENDOR, 23)
#endif

Status set_tcp_quick_ack(TcpSocket socket) {
  // Every segment acknowledged as it comes, for the life of the socket.
  DWORD every_segment = 1;
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &every_segment,
                 sizeof every_segment, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return os_error(WSAGetLastError());
  }
  return {};
}

}  // namespace tw
