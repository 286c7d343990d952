// Unix stream socket at a path, private to the current user: a 0700 folder of ours, a 0600
// socket file, and every accepted peer's uid checked.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"

namespace tw {

namespace {

using Fd = UniqueFd;

constexpr int kShortageBackoffMs = 100;

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return os_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Result<Fd> new_socket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return os_error(errno);
  return fd;
}

Result<Fd> connect_to(const sockaddr_un& address) {
  TW_ASSIGN_OR_RETURN(Fd fd, new_socket());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno);
  return fd;
}

class PosixStream final : public LocalStream {
 public:
  explicit PosixStream(Fd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> read_some(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), data, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return os_error(errno);
    }
  }

  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    for (;;) {
      const ssize_t put = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
      if (put >= 0) return static_cast<std::size_t>(put);
      if (errno != EINTR) return os_error(errno);
    }
  }

  void abort() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  Result<std::size_t> read_now(char* data, std::size_t size) override {
    return without_waiting(::recv(fd_.get(), data, size, MSG_DONTWAIT));
  }

  bool wait_readable(std::chrono::microseconds wait) override {
    pollfd fd{fd_.get(), POLLIN, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((wait - seconds).count() * 1000)};
    return ppoll(&fd, 1, &timeout, nullptr) == 1;
  }

  Result<std::size_t> write_now(const char* data, std::size_t size) override {
    return without_waiting(::send(fd_.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL));
  }

 private:
  static Result<std::size_t> without_waiting(ssize_t moved) {
    if (moved >= 0) return static_cast<std::size_t>(moved);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
    return os_error(errno);
  }

  Fd fd_;
};

class PosixServer final : public LocalServer {
 public:
  PosixServer(Fd listener, WakeEvent wake, std::string path, dev_t dev, ino_t ino)
      : listener_(std::move(listener)),
        wake_(std::move(wake)),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino) {}

  ~PosixServer() override {
    // Only our own file: a later server may have replaced it after we were stopped.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

  Result<std::optional<std::unique_ptr<LocalStream>>> accept(std::stop_token stop) override {
    std::stop_callback on_stop(stop, [this] { wake_.raise(); });
    bool backing_off = false;
    for (;;) {
      if (stop.stop_requested()) return std::optional<std::unique_ptr<LocalStream>>{};
      // While short of descriptors or memory the listener stays readable: only the wake
      // descriptor is watched until the pause is over.
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, backing_off ? 1 : 2, backing_off ? kShortageBackoffMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (fds[0].revents != 0) {
        wake_.clear();
        continue;
      }
      if (backing_off) {
        backing_off = false;
        continue;
      }
      if (fds[1].revents == 0) continue;
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) {
        const int error = errno;
        // The peer may have gone between poll and accept; that is its problem, not ours.
        if (error == EINTR || error == EAGAIN || error == EPROTO || error == ECONNABORTED) {
          continue;
        }
        // Shortages pass: whoever filled the descriptor table must not stop the server.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          backing_off = true;
          continue;
        }
        return os_error(error);
      }
      ucred cred{};
      socklen_t length = sizeof cred;
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
          cred.uid != ::geteuid()) {
        continue;  // closed without a word
      }
      return std::optional<std::unique_ptr<LocalStream>>(
          std::make_unique<PosixStream>(std::move(peer)));
    }
  }

 private:
  Fd listener_;
  WakeEvent wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

std::string parent_folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder must be ours alone: created 0700 when missing, refused when shared.
Status private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return os_error(errno).with_context("Cannot create the control socket folder " + folder);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return os_error(errno).with_context("Cannot inspect the control socket folder " + folder);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return os_error(EACCES).with_context("The control socket folder " + folder +
                                         " must be a directory owned by this user with mode 0700");
  }
  return {};
}

// A socket file at the path that nobody answers on belongs to a dead server.
Status claim_path(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return os_error(errno);
  }
  if (!S_ISSOCK(st.st_mode)) return os_error(EADDRINUSE);
  auto probe = connect_to(address);
  if (probe) return os_error(EACCES);
  if (probe.error().os_code == ENOENT) return {};
  if (probe.error().os_code != ECONNREFUSED) return std::move(probe).error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

}  // namespace

Result<std::unique_ptr<LocalServer>> create_local_server(const std::string& name,
                                                         LocalServerOptions) {
  auto address = socket_address(name);
  if (!address) return std::move(address).error();
  TW_TRY(private_folder(parent_folder(name)));
  TW_TRY(claim_path(name, *address));

  auto listener = new_socket();
  if (!listener) return std::move(listener).error();
  if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // Another server bound the name since we looked: it is live or about to be.
    return os_error(errno == EADDRINUSE ? EACCES : errno);
  }
  struct stat st {};
  // Linux takes a socket file's mode from the path, not from fchmod on the descriptor. The
  // folder already keeps others out until the mode is set.
  if (::chmod(name.c_str(), 0600) != 0 || ::lstat(name.c_str(), &st) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    return os_error(error);
  }
  if (::listen(listener->get(), SOMAXCONN) != 0) {
    const int error = errno;
    ::unlink(name.c_str());
    return os_error(error);
  }
  auto wake = WakeEvent::create();
  if (!wake) {
    ::unlink(name.c_str());
    return std::move(wake).error();
  }
  return std::unique_ptr<LocalServer>(std::make_unique<PosixServer>(
      std::move(listener).value(), std::move(*wake), name, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<LocalStream>> connect_local(const std::string& name) {
  // An empty name would address the abstract namespace: like a missing file to a client.
  if (name.empty()) return os_error(ENOENT);
  if (name.size() >= sizeof(sockaddr_un::sun_path)) {
    return make_error("control socket path is too long: " + std::to_string(name.size()) +
                      " bytes, at most " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                      " are allowed");
  }
  TW_ASSIGN_OR_RETURN(auto address, socket_address(name));
  TW_ASSIGN_OR_RETURN(auto fd, connect_to(address));
  return std::unique_ptr<LocalStream>(std::make_unique<PosixStream>(std::move(fd)));
}

}  // namespace tw
