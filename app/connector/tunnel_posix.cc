// The agent tunnel's socket calls on POSIX: descriptors and poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/connector/tunnel_socket.h"
#include "base/os_error.h"
#include "base/tcp_socket.h"

namespace tw::connector {

namespace {

// TunnelSocket is a TcpSocket whose value on POSIX is the descriptor itself, so the cast yields
// the fd for system calls.
int fd_of(TunnelSocket socket) {
  return static_cast<int>(socket);
}

// Adds O_NONBLOCK to the existing flags instead of replacing them; false if either fcntl fails,
// and the caller then reports errno.
bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// EINTR counts with the would-block codes, so an interrupted recv or send is reported as
// kWouldBlock, to be retried, and not as kFailed.
bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

// POSIX sockets need no per-process library setup, so this hook does nothing here.
void init_tunnel_sockets() {}

// The pollfd array runs parallel to slots, index for index; a slot that wants neither direction
// can still report hang-up or error.
Result<int> poll_tunnel_sockets(std::vector<PollSlot>& slots, int timeout_ms) {
  std::vector<pollfd> fds(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    short events = 0;
    if (slots[i].want_read) events |= POLLIN;
    if (slots[i].want_write) events |= POLLOUT;
    fds[i] = {fd_of(slots[i].socket), events, 0};
  }
  const int ready = poll(fds.data(), fds.size(), timeout_ms);
  if (ready < 0) {
    // An interrupted poll is returned as zero ready slots, like a timeout, so a signal is not
    // turned into an error.
    if (errno == EINTR) return 0;
    return os_error(errno);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // POLLHUP and POLLERR set readable even when no read was wanted, so the next recv returns 0 or
    // an error and shows which one happened.
    slots[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    slots[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return ready;
}

Transfer receive_tunnel(TunnelSocket socket, char* buffer, std::size_t size, std::size_t& moved) {
  const ssize_t n = ::recv(fd_of(socket), buffer, size, 0);
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return Transfer::kMoved;
  }
  if (n == 0) return Transfer::kClosed;
  return would_block(errno) ? Transfer::kWouldBlock : Transfer::kFailed;
}

Transfer send_tunnel(TunnelSocket socket, const char* data, std::size_t size, std::size_t& moved) {
  // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE; the call fails with EPIPE
  // instead and ends as kFailed.
  const ssize_t n = ::send(fd_of(socket), data, size, MSG_NOSIGNAL);
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return Transfer::kMoved;
  }
  if (n < 0 && would_block(errno)) return Transfer::kWouldBlock;
  return Transfer::kFailed;
}

bool shutdown_tunnel_sending(TunnelSocket socket) {
  // Half-close: the peer sees end of stream, while this side can still receive.
  return ::shutdown(fd_of(socket), SHUT_WR) == 0;
}

Result<OwnedTcpSocket> connect_tunnel_endpoint(const std::string& host, int port,
                                               ConnectWait& wait) {
  addrinfo hints{};
  // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses, which are tried in the order
  // given.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM puts the real cause in errno; every other code is turned into text by
    // gai_strerror.
    if (rc == EAI_SYSTEM) return os_error(errno);
    return make_error(gai_strerror(rc));
  }
  // Frees the address list on every return below, including the return of a connected socket.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  if (found == nullptr) return make_error(std::string(kNoAddress));

  std::string last_error;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking from creation, so connect returns EINPROGRESS and the wait can be bounded
    // through ConnectWait; CLOEXEC keeps the socket out of child processes.
    OwnedTcpSocket fd(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last_error = os_error_text(errno);
      continue;
    }
    (void)set_tcp_no_delay(fd.get());
    int error = 0;
    if (::connect(fd_of(fd.get()), a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        // A failed wait (stop or timeout) ends the whole connect without trying further addresses;
        // fd's destructor closes the socket.
        if (auto waited = wait.writable(fd.get()); !waited) return std::move(waited).error();
        socklen_t length = sizeof error;
        // Once the socket is writable, SO_ERROR holds the connect's outcome: 0 for success,
        // otherwise the failure's errno code.
        if (getsockopt(fd_of(fd.get()), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
          error = errno;
        }
      }
    }
    // On success the socket is returned still non-blocking; on failure its error text is kept and
    // the next address is tried, so the final message is the last address's error.
    if (error == 0) return fd;
    last_error = os_error_text(error);
  }
  return make_error(last_error.empty() ? std::string(kNoAddress) : last_error);
}

Result<DesktopSocket> connect_desktop(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    return make_error("not an IPv4 address");
  }
  DesktopSocket desktop;
  desktop.socket = OwnedTcpSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!desktop.socket.valid()) return os_error(errno);
  const int fd = fd_of(desktop.socket.get());
  (void)set_tcp_no_delay(desktop.socket.get());
  // A port taken by bind stays this socket's alone: no other socket binds it or is given it by
  // a connect while this one holds it.
  sockaddr_in local{};
  // sin_port stays zero, so bind lets the kernel pick a free loopback port, and getsockname reads
  // that port back.
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t local_length = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return os_error(errno);
  }
  // The mark is made before the connect, so the port is already registered as this process's own
  // when the server first sees the connection.
  desktop.mark = OwnConnectionMark(ntohs(local.sin_port));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // The socket becomes non-blocking only after the blocking connect has finished; on failure,
  // dropping desktop closes the socket and releases the mark.
  if (rc != 0 || !set_nonblocking(fd)) return os_error(errno);
  return desktop;
}

}  // namespace tw::connector
