#pragma once
// A TCP server on 127.0.0.1, at a port the system picks, standing in for a test's peer: one
// thread accepts, each connection runs the handler on a thread of its own, and every one of them
// has ended when the server stops or goes. POSIX and Windows.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tcp_socket.h"
#include "base/wake_event.h"

namespace tw::testing {

class LoopbackServer {
 public:
  // One accepted connection, closed when its handler returns.
  class Connection {
   public:
    // `stop`: the server's own, raised when it stops; Windows ends the reads with it.
    explicit Connection(TcpSocket socket, const WakeEvent* stop = nullptr)
        : socket_(socket), stop_(stop) {}
    TcpSocket socket() const { return socket_; }
    // Bytes read; 0 at the end of the stream, which the server's stop brings too.
    long receive(char* buffer, std::size_t size);
    // What arrives until the end of the stream.
    std::string receive_to_end();
    // `size` bytes, or fewer when the stream ends first.
    std::string receive_exactly(std::size_t size);
    // One HTTP request: its head and the body its Content-Length announces; what came when the
    // stream ends first.
    std::string receive_http_request();
    // False when the peer has gone first.
    bool send(std::string_view data);
    void shutdown_sending();

   private:
    TcpSocket socket_;
    [[maybe_unused]] const WakeEvent* stop_;  // the Windows reads watch it
  };
  using Handler = std::function<void(Connection&)>;

  // Throws std::runtime_error when it cannot listen.
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" and `path`.
  std::string url(std::string_view path) const;
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Refuses new connections, ends the open ones (their reads see the end of the stream) and waits
  // for every handler to return. From the test's thread, not from a handler.
  void stop();

 private:
  void accept_loop();
  void serve(TcpSocket socket);

  Handler handler_;
  TcpSocket listener_ = kNoTcpSocket;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  // Raised by stop. Windows waits on it beside each socket: under wine, shutting a connection
  // down neither ends a read that waits on it nor keeps what has arrived.
  WakeEvent stopping_event_;
  std::mutex mutex_;
  bool stopping_ = false;        // under mutex_
  std::vector<TcpSocket> open_;  // under mutex_: connections whose handler runs (POSIX)
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace tw::testing
