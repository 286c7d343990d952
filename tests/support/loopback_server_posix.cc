/*
 * The POSIX side of the server, where sockets are plain file descriptors. The constructor binds
 * port 0 on loopback so the kernel picks the port, then reads it back with getsockname. The accept
 * thread records each connection in open_ under mutex_ and starts a handler thread for it. stop
 * raises stopping_, shuts the listener down to wake accept, joins that thread, then shuts the open
 * connections down and joins every handler.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tw::testing {

long LoopbackServer::Connection::receive(char* buffer, std::size_t size) {
  for (;;) {
    const long got = ::recv(static_cast<int>(socket_), buffer, size, 0);
    // EINTR is retried; 0 means end of stream and -1 any other error.
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool LoopbackServer::Connection::send(std::string_view data) {
  while (!data.empty()) {
    // The peer may hang up first: no SIGPIPE.
    const long sent = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send of 0 bytes counts as failure, so the loop cannot spin.
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackServer::Connection::shutdown_sending() {
  ::shutdown(static_cast<int>(socket_), SHUT_WR);
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, so the system picks a free port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // errno is saved before close can change it.
    const int error = errno;
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("no loopback listener: " + std::string(std::strerror(error)));
  }
  listener_ = listener;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(static_cast<int>(listener_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted connections are retried; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // The stopping_ check and the push happen under one lock, so stop cannot miss a connection
    // accepted between them.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_.push_back(fd);
    // handlers_ only grows on this thread, and stop joins that thread before it walks the vector.
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(TcpSocket fd) {
  // No stop event is needed here: on POSIX, stop's shutdown makes the reads return 0.
  Connection connection(fd);
  handler_(connection);
  std::lock_guard lock(mutex_);
  // The fd leaves open_ under the lock before it is closed, so stop never shuts down a number that
  // was reused.
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(static_cast<int>(fd));
}

void LoopbackServer::stop() {
  // A second stop, such as the destructor's after an explicit call, returns here.
  if (listener_ == kNoTcpSocket) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes the blocked accept.
  ::shutdown(static_cast<int>(listener_), SHUT_RDWR);
  acceptor_.join();
  ::close(static_cast<int>(listener_));
  listener_ = kNoTcpSocket;
  {
    // A connection is closed only under the lock, so none of these is another file by now.
    std::lock_guard lock(mutex_);
    // SHUT_RDWR makes a blocked recv return 0, so the handlers come back.
    for (const TcpSocket fd : open_) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  // The joins happen outside the lock, because each serve takes mutex_ to remove its fd.
  for (std::thread& handler : handlers_) handler.join();
}

}  // namespace tw::testing
