#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctl/transport.h"
#include "protocol/os_error.h"

namespace tw::ctl {

namespace {

class SocketStream final : public protocol::ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() override { ::close(fd_); }

  Result<std::size_t> read_some(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, data, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return make_error(protocol::os_error_text(errno));
    }
  }

  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    for (;;) {
      // A peer that has gone away must be an error value, not SIGPIPE.
      const ssize_t put = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (put >= 0) return static_cast<std::size_t>(put);
      if (errno != EINTR) return make_error(protocol::os_error_text(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<protocol::ByteStream>> connect_control_endpoint(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty name would address the abstract namespace; treat it like a missing file.
  if (path.empty()) return make_error(protocol::os_error_text(ENOENT));
  if (path.size() >= sizeof address.sun_path) {
    return make_error("control socket path is too long: " + std::to_string(path.size()) +
                      " bytes, at most " + std::to_string(sizeof address.sun_path - 1) +
                      " are allowed");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(protocol::os_error_text(errno));
  auto stream = std::make_unique<SocketStream>(fd);
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return make_error(protocol::os_error_text(errno));
  return std::unique_ptr<protocol::ByteStream>(std::move(stream));
}

}  // namespace tw::ctl
