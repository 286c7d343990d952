#include <winsock2.h>

#include <mutex>
#include <stdexcept>

#include "base/os_error.h"
#include "tests/support/loopback_server.h"

namespace tw::testing {

namespace {

SOCKET as_socket(TcpSocket socket) {
  return static_cast<SOCKET>(socket);
}

// True once `socket` has something to read (or its end or an error to tell); false when `stop`
// is raised first or the wait fails. What has arrived is still read after a stop, as on Linux.
bool wait_readable(SOCKET socket, const WakeEvent& stop) {
  WSAPOLLFD waiting[] = {{socket, POLLRDNORM, 0},
                         {static_cast<SOCKET>(stop.pollable()), POLLRDNORM, 0}};
  return WSAPoll(waiting, 2, -1) > 0 && waiting[0].revents != 0;
}

}  // namespace

long LoopbackServer::Connection::receive(char* buffer, std::size_t size) {
  if (stop_ != nullptr && !wait_readable(as_socket(socket_), *stop_)) return 0;
  return ::recv(as_socket(socket_), buffer, static_cast<int>(size), 0);
}

bool LoopbackServer::Connection::send(std::string_view data) {
  while (!data.empty()) {
    const int sent = ::send(as_socket(socket_), data.data(), static_cast<int>(data.size()), 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void LoopbackServer::Connection::shutdown_sending() {
  ::shutdown(as_socket(socket_), SD_SEND);
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  auto stop = WakeEvent::create();
  if (!stop) throw std::runtime_error("no wake event: " + stop.error().message);
  stopping_event_ = std::move(*stop);
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int error = WSAGetLastError();
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    throw std::runtime_error("no loopback listener: " + os_error_text(error));
  }
  listener_ = static_cast<TcpSocket>(listener);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackServer::accept_loop() {
  while (wait_readable(as_socket(listener_), stopping_event_)) {
    const SOCKET peer = ::accept(as_socket(listener_), nullptr, nullptr);
    if (peer == INVALID_SOCKET) {
      if (WSAGetLastError() == WSAECONNRESET) continue;  // gone again before the accept
      return;
    }
    const auto socket = static_cast<TcpSocket>(peer);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::closesocket(peer);
      return;
    }
    ++accepted_;
    handlers_.emplace_back([this, socket] { serve(socket); });
  }
}

void LoopbackServer::serve(TcpSocket socket) {
  Connection connection(socket, &stopping_event_);
  handler_(connection);
  ::closesocket(as_socket(socket));
}

void LoopbackServer::stop() {
  if (listener_ == kNoTcpSocket) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Ends the wait for the next connection and every read of the open ones. They are not shut
  // down: under wine that drops what has arrived and not yet been read.
  stopping_event_.raise();
  acceptor_.join();
  ::closesocket(as_socket(listener_));
  listener_ = kNoTcpSocket;
  for (std::thread& handler : handlers_) handler.join();
}

}  // namespace tw::testing
