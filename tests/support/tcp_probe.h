#pragma once
// What a test reads back from the TCP sockets this very process holds, whoever opened them:
// the sockets connected to a given peer port, found through /proc/self/fd. POSIX, header-only.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tw::testing {

// Descriptors of IPv4 sockets whose peer is 127.0.0.1:`port`.
inline std::vector<int> sockets_with_peer_port(std::uint16_t port) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    // Through the path, not the descriptor: another thread owns it, and a thread sanitizer takes
    // fstat for a use that races with that owner's.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    found.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return found;
}

// The local port of a socket, 0 when it has none.
inline std::uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// -1 when the option cannot be read.
inline int tcp_no_delay(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return -1;
  return on != 0 ? 1 : 0;
}

// Whether the socket acknowledges at once (1) or after the delayed-acknowledgement timer (0);
// -1 when the option cannot be read. Linux only.
inline int tcp_quick_ack(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, &length) != 0) return -1;
  return on != 0 ? 1 : 0;
}

// Puts the socket in the delayed mode Linux picks for a connection that answers what it reads
// (until its owner or the system takes it out again).
inline bool delay_tcp_acks(int fd) {
  const int off = 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) == 0;
}

}  // namespace tw::testing
