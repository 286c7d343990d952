// The guard is an flock on "<name>.lock"; its holder listens on "<name>.sock". A later launch
// that cannot take the lock connects and writes one JSON line with its arguments and working
// directory; the holder answers "ok" once the launch is queued for the main thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/runtime/single_instance.h"
#include "base/os_error.h"
#include "base/owned_thread.h"
#include "base/pipe_name.h"
#include "base/unique_fd.h"
#include "base/wake_event.h"

namespace tw::runtime {

namespace {

// read_line gives up once its buffer holds more than 262144 bytes with no line feed; one read can
// add up to 4096 bytes past that before the check.
constexpr std::size_t kMaxMessage = 256 * 1024;
// The holder's wait for each chunk of a peer's line; the timeout restarts on every poll, and the
// single serving thread serves nobody else while it waits.
constexpr int kPeerTimeoutMs = 2000;
// The forwarder's wait for "ok". The holder answers only after its handler returns, so this also
// bounds how long the handler may take.
constexpr int kAckTimeoutMs = 5000;

Error os_error(const std::string& action, int code) {
  return tw::os_error(code).with_context(action);
}

// The runtime folder: $XDG_RUNTIME_DIR, or a private folder of ours under /tmp.
Result<std::filesystem::path> runtime_folder() {
  const std::filesystem::path folder = control_pipe_folder();
  // The ownership and mode checks run only when XDG_RUNTIME_DIR is unset or not absolute;
  // otherwise the folder is returned without them.
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr || std::getenv("XDG_RUNTIME_DIR")[0] != '/') {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return os_error("Could not create the runtime folder " + folder.string(), errno);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      return os_error("Could not read the runtime folder " + folder.string(), errno);
    }
    // lstat does not follow links, so a symlink fails S_ISDIR. Any group or other bit also fails:
    // for example, 0755 & 077 is 055.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
      return make_error("The runtime folder " + folder.string() +
                        " is not a private folder of this user.");
    }
  }
  return folder;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The check uses >= so a terminating zero still fits; memcpy does not write it, but address was
  // zero-filled.
  if (text.size() >= sizeof address.sun_path) {
    return os_error("The single-instance socket path is too long", ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// Waits for `events` on `fd`; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    // After EINTR the poll starts again with the full timeout.
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE failure instead of a SIGPIPE that ends the
    // process. A send of 0 bytes also counts as failure.
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Reads up to a line feed (not included); nothing on timeout, end, overflow or error.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    // Bytes after the first line feed in the same chunk are dropped, since each connection carries
    // one line.
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > kMaxMessage) return std::nullopt;
  }
}

}  // namespace

// The public methods share this state under mutex, and the serving thread reads from it. A valid
// lock descriptor means this guard is the holder.
struct SingleInstanceGuard::Impl {
  SingleInstanceOptions options;
  Handler handler;
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  // It is mutable so the const getters can lock it too.
  mutable std::mutex mutex;
  UniqueFd lock;
  UniqueFd listener;
  WakeEvent wake;
  OwnedThread thread;

  // Paths are computed once and reused by later calls. For example, name "tesselwick-test" gives
  // "<folder>/tesselwick-test.lock" and "<folder>/tesselwick-test.sock".
  Status resolve_paths() {
    if (!lock_path.empty()) return {};
    std::filesystem::path folder = options.folder;
    if (folder.empty()) {
      auto found = runtime_folder();
      if (!found) return found.error();
      folder = *found;
    }
    lock_path = folder / (options.name + ".lock");
    socket_path = folder / (options.name + ".sock");
    return {};
  }

  // True when this call took the lock.
  Result<bool> try_lock() {
    // O_NOFOLLOW refuses a symlink at the lock path. The file itself is never deleted; only the
    // flock on an open descriptor marks the holder.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return os_error("Could not open " + lock_path.string(), errno);
    int rc;
    do {
      // LOCK_NB returns EWOULDBLOCK at once when another descriptor holds the lock, so a second
      // launch does not block here.
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return false;
      return os_error("Could not lock " + lock_path.string(), errno);
    }
    // The flock lasts as long as this descriptor stays open. If fd went out of scope instead, the
    // lock would drop.
    lock = std::move(fd);
    return true;
  }

  // Holding the lock: a socket left by an instance that died is ours to replace.
  Status listen_now() {
    auto address = address_of(socket_path);
    if (!address) return address.error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return os_error("Could not create the single-instance socket", errno);
    ::unlink(socket_path.c_str());
    // With umask 077 the socket file that bind creates is owner-only. errno is saved first so the
    // error reported is bind's.
    const mode_t old_mask = ::umask(077);
    const int bound =
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) return os_error("Could not bind " + socket_path.string(), bind_errno);
    if (::listen(fd.get(), 8) != 0)
      return os_error("Could not listen on " + socket_path.string(), errno);
    auto stop = WakeEvent::create();
    if (!stop) return std::move(stop).error().with_context("Could not create an event descriptor");
    listener = std::move(fd);
    wake = std::move(*stop);
    // The thread captures raw descriptors, so release must stop and join it before closing the
    // listener and wake.
    thread = OwnedThread("tesselwick-single-instance",
                         [this, l = listener.get(), w = wake.fd()](std::stop_token token) {
                           // Stopping the OwnedThread raises wake, which ends the blocking poll in
                           // serve.
                           std::stop_callback on_stop(token, [this] { wake.raise(); });
                           serve(l, w);
                         });
    return {};
  }

  void serve(int listen_fd, int wake_fd) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A raised wake ends the loop even when connections are pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      ucred cred{};
      socklen_t length = sizeof cred;
      // Only peers running as this uid are served. Any skipped peer is closed with no reply, which
      // the forwarder reads as end of stream, so forward fails and acquire retries.
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
          cred.uid != ::getuid()) {
        continue;
      }
      const auto line = read_line(peer.get(), kPeerTimeoutMs);
      if (!line) continue;
      auto launch = parse_launch_message(*line);
      if (!launch) continue;
      try {
        // The handler runs on this serving thread; the plug-in's handler only posts the launch to
        // the main thread.
        handler(std::move(*launch));
      } catch (...) {
        // A forwarded launch must never end the guard.
      }
      // "ok" is written even when the handler threw, and a failed write is ignored.
      write_all(peer.get(), "ok\n");
    }
  }

  // Forwarded when the holder acknowledged; nothing when it could not be reached.
  bool forward(const SecondLaunch& ours) {
    // Every failure returns false so acquire sleeps and tries again. connect fails when the socket
    // file is missing or nobody listens on it.
    auto address = address_of(socket_path);
    if (!address) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    if (!write_all(fd.get(), launch_message(ours))) return false;
    const auto ack = read_line(fd.get(), kAckTimeoutMs);
    return ack && *ack == "ok";
  }

  // Order matters: stop the thread while wake is still open, and unlink the socket before dropping
  // the flock. Otherwise a new holder could bind its socket and then lose it to this unlink.
  bool release() {
    if (lock.get() < 0) return false;
    thread = OwnedThread();  // stopped and joined
    listener.reset();
    wake = WakeEvent();
    ::unlink(socket_path.c_str());
    lock.reset();  // closing the only descriptor drops the flock
    return true;
  }
};

// Only stores options and handler; nothing touches the OS until acquire or try_take.
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  release();
}

Result<InstanceRole> SingleInstanceGuard::acquire(const SecondLaunch& ours) {
  std::lock_guard lock(impl_->mutex);
  // Already holding: return kPrimary without forwarding.
  if (impl_->lock.get() >= 0) return InstanceRole::kPrimary;
  TW_TRY(impl_->resolve_paths());
  // For example, attempts 3 and retry 10 ms give three lock tries, each followed by a failed
  // forward and a 10 ms sleep, before the error below.
  for (int attempt = 0; attempt < impl_->options.attempts; ++attempt) {
    auto taken = impl_->try_lock();
    if (!taken) return taken.error();
    if (*taken) {
      if (auto listening = impl_->listen_now(); !listening) {
        // Dropping the lock when listening fails lets another launch become the holder.
        impl_->lock.reset();
        return listening.error();
      }
      return InstanceRole::kPrimary;
    }
    // The lock may be held by an instance that has not started listening yet or is releasing; the
    // next attempt covers both cases.
    if (impl_->forward(ours)) return InstanceRole::kForwarded;
    std::this_thread::sleep_for(impl_->options.retry);
  }
  return make_error("Another Tesselwick instance holds " + impl_->lock_path.string() +
                    " but does not answer on " + impl_->socket_path.string() + ".");
}

// Like acquire, but it makes one attempt and never forwards. It returns false while someone else
// holds the lock.
Result<bool> SingleInstanceGuard::try_take() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->lock.get() >= 0) return true;
  TW_TRY(impl_->resolve_paths());
  auto taken = impl_->try_lock();
  if (!taken || !*taken) return taken;
  if (auto listening = impl_->listen_now(); !listening) {
    impl_->lock.reset();
    return listening.error();
  }
  return true;
}

bool SingleInstanceGuard::release() {
  std::lock_guard lock(impl_->mutex);
  return impl_->release();
}

bool SingleInstanceGuard::held() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lock.get() >= 0;
}

// This is empty until acquire or try_take has resolved the paths.
std::filesystem::path SingleInstanceGuard::lock_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lock_path;
}

std::filesystem::path SingleInstanceGuard::socket_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->socket_path;
}

}  // namespace tw::runtime
