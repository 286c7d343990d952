#pragma once
// Settings of the TCP sockets that carry a request and its answer.

#include <cstdint>
#include <utility>

#include "base/result.h"

namespace tw {

// A descriptor (POSIX) or a SOCKET (Windows).
using TcpSocket = std::intptr_t;
inline constexpr TcpSocket kNoTcpSocket = -1;

void close_tcp_socket(TcpSocket socket);

// A socket closed when dropped.
class OwnedTcpSocket {
 public:
  OwnedTcpSocket() = default;
  explicit OwnedTcpSocket(TcpSocket s) : s_(s) {}
  OwnedTcpSocket(OwnedTcpSocket&& other) noexcept : s_(other.release()) {}
  OwnedTcpSocket& operator=(OwnedTcpSocket&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = other.release();
    }
    return *this;
  }
  OwnedTcpSocket(const OwnedTcpSocket&) = delete;
  OwnedTcpSocket& operator=(const OwnedTcpSocket&) = delete;
  ~OwnedTcpSocket() { reset(); }
  TcpSocket get() const { return s_; }
  bool valid() const { return s_ != kNoTcpSocket; }
  TcpSocket release() { return std::exchange(s_, kNoTcpSocket); }
  void reset() {
    if (s_ != kNoTcpSocket) close_tcp_socket(release());
  }

 private:
  TcpSocket s_ = kNoTcpSocket;
};

// Small writes go out at once instead of waiting for the peer to acknowledge the previous
// one: an answer made of several small packets would otherwise stall on the peer's delayed
// acknowledgement.
Status set_tcp_no_delay(TcpSocket socket);

// What has arrived is acknowledged at once instead of after the delayed-acknowledgement timer.
// A peer that holds each small write until its last one is acknowledged (Nagle's algorithm, as
// OpenSSH's sshd keeps it on a forwarding session) otherwise waits out that timer whenever this
// side has nothing to send back, which stalls a sender that paces itself on the peer's window.
// Linux forgets it once the connection looks interactive again, so a reader sets it anew after
// each read; Windows keeps it.
Status set_tcp_quick_ack(TcpSocket socket);

}  // namespace tw
