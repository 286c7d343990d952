// The agent tunnel's socket calls on Windows: Winsock and WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/connector/tunnel_socket.h"
#include "base/os_error.h"
#include "base/tcp_socket.h"

namespace tw::connector {

namespace {

SOCKET sock(TunnelSocket socket) {
  return static_cast<SOCKET>(socket);
}

TunnelSocket wrap(SOCKET socket) {
  return socket == INVALID_SOCKET ? kNoTunnelSocket : static_cast<TunnelSocket>(socket);
}

std::string last_error_text() {
  return os_error_text(WSAGetLastError());
}

bool set_nonblocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// WSAEINTR and WSAEINPROGRESS count as retry-later along with WSAEWOULDBLOCK, so an interrupted or
// still-pending call comes back as kWouldBlock rather than kFailed.
bool would_block(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

}  // namespace

// Winsock is started at most once per process, by whichever entry point runs first; both connect
// functions call this before creating any socket.
void init_tunnel_sockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Turns each slot's wants into WSAPOLLFD events in the same index order, polls, then writes
// readable and writable back into the same slots. Returns the ready count (0 on timeout), or the
// OS error on SOCKET_ERROR.
Result<int> poll_tunnel_sockets(std::vector<PollSlot>& slots, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    short events = 0;
    if (slots[i].want_read) events |= POLLRDNORM;
    if (slots[i].want_write) events |= POLLWRNORM;
    fds[i] = {sock(slots[i].socket), events, 0};
  }
  const int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (ready == SOCKET_ERROR) return os_error(WSAGetLastError());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Hang-up, error and invalid-handle events also mark a slot readable, so the caller's next
    // receive_tunnel call reports them as kClosed or kFailed.
    slots[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    slots[i].writable = (fds[i].revents & POLLWRNORM) != 0;
  }
  return ready;
}

Transfer receive_tunnel(TunnelSocket socket, char* buffer, std::size_t size, std::size_t& moved) {
  const int n = ::recv(sock(socket), buffer, static_cast<int>(size), 0);
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return Transfer::kMoved;
  }
  if (n == 0) return Transfer::kClosed;
  return would_block(WSAGetLastError()) ? Transfer::kWouldBlock : Transfer::kFailed;
}

Transfer send_tunnel(TunnelSocket socket, const char* data, std::size_t size, std::size_t& moved) {
  // A call sends at most 1 << 30 bytes (1073741824), so the count fits send's int length; moved
  // tells the caller how far to advance.
  const int n =
      ::send(sock(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return Transfer::kMoved;
  }
  // A return of 0, as with size 0, is reported as kFailed along with errors other than the
  // retry-later ones.
  if (n < 0 && would_block(WSAGetLastError())) return Transfer::kWouldBlock;
  return Transfer::kFailed;
}

bool shutdown_tunnel_sending(TunnelSocket socket) {
  return ::shutdown(sock(socket), SD_SEND) == 0;
}

// Resolves host and port with getaddrinfo and tries each address in order with a non-blocking
// connect. It returns the first socket that connects and keeps the error text of the last address
// that failed.
Result<OwnedTcpSocket> connect_tunnel_endpoint(const std::string& host, int port,
                                               ConnectWait& wait) {
  init_tunnel_sockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return os_error(rc);
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  if (found == nullptr) return make_error(std::string(kNoAddress));

  std::string last_error;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    OwnedTcpSocket socket(wrap(::socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP)));
    if (!socket.valid() || !set_nonblocking(sock(socket.get()))) {
      last_error = last_error_text();
      continue;
    }
    (void)set_tcp_no_delay(socket.get());
    int error = 0;
    // An immediate success leaves error at 0; a non-blocking connect normally reports
    // WSAEWOULDBLOCK and finishes later.
    if (::connect(sock(socket.get()), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        // If the wait itself fails, the whole attempt ends instead of moving to the next address.
        // Otherwise SO_ERROR gives the connect's outcome, 0 meaning connected.
        if (auto waited = wait.writable(socket.get()); !waited) return std::move(waited).error();
        int length = sizeof error;
        if (getsockopt(sock(socket.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                       &length) != 0) {
          error = WSAGetLastError();
        }
      }
    }
    if (error == 0) return socket;
    last_error = os_error_text(error);
  }
  // When no error text was captured, kNoAddress is the error.
  return make_error(last_error.empty() ? std::string(kNoAddress) : last_error);
}

// Connects a blocking IPv4 socket from a free loopback port to ip:port and records that local port
// in mark. It then makes the connected socket non-blocking. ip must be a dotted IPv4 address,
// since no name lookup is done.
Result<DesktopSocket> connect_desktop(const std::string& ip, int port) {
  init_tunnel_sockets();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    return make_error("not an IPv4 address");
  }
  DesktopSocket desktop;
  desktop.socket = OwnedTcpSocket(wrap(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!desktop.socket.valid()) return os_error(WSAGetLastError());
  const SOCKET s = sock(desktop.socket.get());
  (void)set_tcp_no_delay(desktop.socket.get());
  // The bound port stays this socket's alone while it is open: no other socket, of any user,
  // may bind it beside this one.
  BOOL exclusive = TRUE;
  // Port 0 lets bind pick a free port. getsockname then overwrites local with the assigned one,
  // for example a sin_port of htons(54012), which ntohs turns back into 54012 for the mark.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int local_length = sizeof local;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return os_error(WSAGetLastError());
  }
  desktop.mark = OwnConnectionMark(ntohs(local.sin_port));
  // connect runs while the socket is still blocking, so this call waits for the handshake; only
  // the established socket is switched to non-blocking.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !set_nonblocking(s)) {
    return os_error(WSAGetLastError());
  }
  return desktop;
}

}  // namespace tw::connector
