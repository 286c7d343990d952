#pragma once
// Loopback connections this process opens to its own servers, known by their local port. The
// port is bound before the connection is made and stays ours until the mark goes, so a server
// that sees a peer 127.0.0.1 on a marked port knows the peer is this process: the agents' road
// is let in past the caps that hold back other local programs.

#include <cstdint>

namespace tw {

class OwnConnectionMark {
 public:
  OwnConnectionMark() = default;
  explicit OwnConnectionMark(std::uint16_t port);
  OwnConnectionMark(OwnConnectionMark&& other) noexcept;
  OwnConnectionMark& operator=(OwnConnectionMark&& other) noexcept;
  OwnConnectionMark(const OwnConnectionMark&) = delete;
  OwnConnectionMark& operator=(const OwnConnectionMark&) = delete;
  // Goes before the socket closes, so the port is never ours on paper and free in fact.
  ~OwnConnectionMark() { reset(); }
  void reset();

 private:
  std::uint16_t port_ = 0;  // 0: no mark
};

// Whether a loopback peer with this source port is a connection of this process.
bool is_own_connection(std::uint16_t peer_port);

}  // namespace tw
