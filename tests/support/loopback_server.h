#pragma once
// A TCP server on 127.0.0.1, at a port the system picks, standing in for a test's peer: one
// thread accepts, each connection runs the handler on a thread of its own, and every one of them
// has ended when the server stops or goes. POSIX.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tw::testing {

class LoopbackServer {
 public:
  // One accepted connection, closed when its handler returns.
  class Connection {
   public:
    explicit Connection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Bytes read; 0 at the end of the stream, which the server's stop brings too.
    long receive(char* buffer, std::size_t size);
    // What arrives until the end of the stream.
    std::string receive_to_end();
    // One HTTP request: its head and the body its Content-Length announces; what came when the
    // stream ends first.
    std::string receive_http_request();
    // False when the peer has gone first.
    bool send(std::string_view data);
    void shutdown_sending();

   private:
    int fd_;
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
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  bool stopping_ = false;  // under mutex_
  std::vector<int> open_;  // under mutex_: connections whose handler runs
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace tw::testing
