// The desktop SSH server's threads: one accept loop, and one thread per connection that owns the
// libssh session, its channels and their children, and drives all of them from one poll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/host/ssh_connection.h"
#include "app/host/ssh_login.h"
#include "app/host/ssh_relay.h"
#include "app/host/ssh_session.h"
#include "app/platform/child_reaper.h"
#include "app/platform/own_connections.h"
#include "app/platform/process.h"
#include "base/os_error.h"
#include "base/owned_thread.h"
#include "base/tcp_socket.h"
#include "base/unique_fd.h"

namespace tw::host {

namespace {

// Reads of one stream per wake, so one busy child cannot starve the connection's other work.
constexpr int kReadsPerWake = 8;

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One session channel with the child's descriptors.
struct Channel : ChannelCore {
  // Input writer, with the bytes the child has not taken yet.
  UniqueFd in;
  std::string in_buffer;
  std::size_t in_offset = 0;

  std::optional<Process> child;
  UniqueFd out, err;
  int exit_fd = -1;  // the child's, readable once its exit code is known
  // Output read from the child that the library has not taken yet (a key exchange was under
  // way, or the window or the socket was full); its stream is read again once this is out.
  std::string out_pending, err_pending;
  bool failure_pending = false;  // the failure text is out once err_pending is

  std::size_t in_pending() const { return in_buffer.size() - in_offset; }
};

class Connection : public ConnectionCore<Connection, Channel> {
 public:
  Connection(ssh_session session, std::shared_ptr<const ServerShared> shared,
             AdmissionTicket ticket)
      : ConnectionCore(session, std::move(shared), std::move(ticket)) {}
  ~Connection() { finish(); }

  void run() { run_session(); }

 private:
  friend class ConnectionCore<Connection, Channel>;

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                     void* user) {
    auto* ch = static_cast<Channel*>(user);
    // Extended data from the peer, and data without a writer (before exec, after EOF, after
    // the child's end or a stop), are dropped.
    if (is_stderr || ch->in.get() < 0 || ch->eof_pending) return static_cast<int>(len);
    if (ch->in_offset > 0 && ch->in_offset == ch->in_buffer.size()) {
      ch->in_buffer.clear();
      ch->in_offset = 0;
    }
    const std::size_t room = kStdinBufferBytes - std::min(kStdinBufferBytes, ch->in_pending());
    const std::size_t take = std::min({room, std::size_t{len}, kPeerTakeBytes});
    ch->in_buffer.append(static_cast<const char*>(data), take);
    ch->withheld = take < len;
    return static_cast<int>(take);
  }

  int run_exec_request(Channel& ch, ssh_message message);

  Woken wait(int timeout_ms);
  void serve_ready();
  void service(Channel& ch);
  void pump_input(Channel& ch);
  void relay_output(Channel& ch, bool is_stderr);
  bool flush_pending(Channel& ch, bool is_stderr);
  void finish_driver(Channel& ch);
  void send_spawn_failure(Channel& ch);
  void stop_channel_child(Channel& ch);
  void close_input(Channel& ch);
  void sweep();
  void finish();
  int stop_fd() const { return static_cast<int>(shared_->stop_event.pollable()); }

  // The child's stream or exit descriptor behind each polled descriptor after the first two.
  enum class Stream { kOut, kErr, kIn, kExit };
  struct Watched {
    Channel* ch;
    Stream what;
  };
  std::vector<pollfd> fds_;
  std::vector<Watched> watched_;
  bool finished_ = false;
};

int Connection::run_exec_request(Channel& ch, ssh_message message) {
  const char* command = ssh_message_channel_request_command(message);
  const ProcessOptions options =
      exec_process_options(command ? std::string_view(command) : std::string_view(), shared_->exec);
  if (auto refusal = exec_refusal(options)) {
    // Accepted, then failed: a client that is refused the request ends before it would show
    // the reason.
    ssh_message_channel_request_reply_success(message);
    touch();
    ch.err_pending = std::move(*refusal);
    ch.failure_pending = true;
    return 0;
  }
  auto spawned = Process::spawn(options);
  if (!spawned) {
    // The failure answer goes out first (the library's reply), the rest from the loop.
    ch.spawn_failure = spawned.error().message;
    return 1;
  }
  Process child = std::move(*spawned);
  const unsigned long pid = child.pid();
  UniqueFd in(child.take_stdin());
  UniqueFd out(child.take_stdout());
  UniqueFd err(child.take_stderr());
  if (in.get() < 0 || out.get() < 0 || err.get() < 0 || !set_nonblocking(in.get()) ||
      !set_nonblocking(out.get()) || !set_nonblocking(err.get())) {
    return 1;  // the child goes with `child`
  }
  ssh_message_channel_request_reply_success(message);
  touch();
  ch.in = std::move(in);
  ch.in_buffer.clear();
  ch.in_offset = 0;
  ch.withheld = false;
  ch.eof_pending = false;
  ch.pid = pid;
  ch.exit_fd = child.exit_notifier();
  ch.out = std::move(out);
  ch.err = std::move(err);
  ch.exit_code.reset();
  ch.child = std::move(child);
  ch.driver = true;
  return 0;
}

Connection::Woken Connection::wait(int timeout_ms) {
  fds_.clear();
  watched_.clear();
  fds_.push_back(
      {ssh_get_fd(session_), static_cast<short>(POLLIN | (write_pending() ? POLLOUT : 0)), 0});
  // The server's stop: readable for good once set.
  fds_.push_back({stop_fd(), POLLIN, 0});
  const auto watch = [this](int fd, short events, Channel& ch, Stream what) {
    fds_.push_back({fd, events, 0});
    watched_.push_back({&ch, what});
  };
  bool exit_polling = false;
  const bool socket_free = can_send();
  for (auto& [key, owned] : channels_) {
    Channel& ch = *owned;
    if (ch.dead) continue;
    const bool open = !ch.peer_closed && socket_free && sendable(ch) > 0;
    if (ch.out.get() >= 0 && open && ch.out_pending.empty())
      watch(ch.out.get(), POLLIN, ch, Stream::kOut);
    if (ch.err.get() >= 0 && open && ch.err_pending.empty())
      watch(ch.err.get(), POLLIN, ch, Stream::kErr);
    if (ch.in.get() >= 0 && ch.in_pending() > 0) watch(ch.in.get(), POLLOUT, ch, Stream::kIn);
    if (ch.driver && !ch.exit_code) {
      if (ch.exit_fd >= 0) {
        watch(ch.exit_fd, POLLIN, ch, Stream::kExit);
      } else {
        exit_polling = true;
      }
    }
  }
  if (exit_polling) timeout_ms = std::min(timeout_ms, kExitPollMs);
  if (poll(fds_.data(), fds_.size(), timeout_ms) < 0 && errno != EINTR) return {.stop = true};
  return {.stop = fds_[1].revents != 0, .session = fds_[0].revents != 0};
}

void Connection::serve_ready() {
  for (std::size_t i = 0; i < watched_.size(); ++i) {
    if (fds_[i + 2].revents == 0) continue;
    Channel& ch = *watched_[i].ch;
    if (ch.dead) continue;
    switch (watched_[i].what) {
      case Stream::kOut:
        relay_output(ch, false);
        break;
      case Stream::kErr:
        relay_output(ch, true);
        break;
      case Stream::kIn:
        pump_input(ch);
        break;
      case Stream::kExit:
        if (auto code = ch.child ? ch.child->try_wait() : std::nullopt) ch.exit_code = *code;
        break;
    }
  }
}

void Connection::service(Channel& ch) {
  if (ch.spawn_failure) send_spawn_failure(ch);
  if (ch.peer_closed) {
    close_for_peer(ch);
    stop_channel_child(ch);
    ch.out.reset();
    ch.err.reset();
    ch.out_pending.clear();
    ch.err_pending.clear();
    release(ch);
    return;
  }
  flush_pending(ch, false);
  flush_pending(ch, true);
  if (ch.failure_pending && ch.err_pending.empty()) {
    ch.failure_pending = false;
    send_failure_end(ch);
  }
  if (ch.stop_requested) {
    ch.stop_requested = false;
    stop_channel_child(ch);
  }
  if (ch.in.get() >= 0) pump_input(ch);
  if (ch.driver && !ch.exit_code && ch.exit_fd < 0 && ch.child) {
    if (auto code = ch.child->try_wait()) ch.exit_code = *code;
  }
  if (ch.driver && ch.exit_code && ch.out.get() < 0 && ch.err.get() < 0 && ch.out_pending.empty() &&
      ch.err_pending.empty()) {
    finish_driver(ch);
  }
}

void Connection::pump_input(Channel& ch) {
  if (ch.in.get() < 0) return;
  for (;;) {
    if (ch.withheld && ch.in_pending() < kStdinBufferBytes) {
      if (ch.in_offset > 0) {
        ch.in_buffer.erase(0, ch.in_offset);
        ch.in_offset = 0;
      }
      ch.withheld =
          take_withheld(ch.channel, kStdinBufferBytes - ch.in_buffer.size(),
                        [&ch](const char* piece, std::size_t n) { ch.in_buffer.append(piece, n); });
    }
    if (ch.in_pending() == 0) break;
    const ssize_t w = ::write(ch.in.get(), ch.in_buffer.data() + ch.in_offset, ch.in_pending());
    if (w > 0) {
      ch.in_offset += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // A failed write loses the rest of these bytes; the writer stays for later data.
    ch.in_buffer.clear();
    ch.in_offset = 0;
    break;
  }
  if (ch.in_pending() == 0) {
    ch.in_buffer.clear();
    ch.in_offset = 0;
    if (ch.eof_pending && !ch.withheld) close_input(ch);
  }
}

void Connection::relay_output(Channel& ch, bool is_stderr) {
  UniqueFd& fd = is_stderr ? ch.err : ch.out;
  std::string& pending = is_stderr ? ch.err_pending : ch.out_pending;
  // Reads of kRelayBufferBytes; those that follow each other at once share one message of up
  // to the largest packet the peer takes, so a fast child's output costs half the packets.
  char buffer[kMessageBytes];
  for (int round = 0; round < kReadsPerWake && fd.get() >= 0; ++round) {
    if (!flush_pending(ch, is_stderr)) return;
    const std::size_t window = sendable(ch);
    if (window == 0 || ch.peer_closed || !can_send()) return;
    const std::size_t limit = std::min<std::size_t>(sizeof buffer, window);
    std::size_t len = 0;
    bool drained = false;
    while (len < limit) {
      const ssize_t n = ::read(fd.get(), buffer + len, std::min(kRelayBufferBytes, limit - len));
      if (n > 0) {
        len += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        drained = true;
      } else {
        fd.reset();  // end of the stream, or a read error: either ends its relay
      }
      break;
    }
    if (len > 0) {
      const std::size_t taken = send_some(ch, is_stderr, buffer, len);
      if (taken == kSendFailed) {
        fd.reset();  // the connection has gone: the rest of this stream is not relayed
        return;
      }
      if (taken < len) {
        pending.assign(buffer + taken, len - taken);
        return;
      }
    }
    if (drained) return;
  }
}

bool Connection::flush_pending(Channel& ch, bool is_stderr) {
  std::string& pending = is_stderr ? ch.err_pending : ch.out_pending;
  if (pending.empty()) return true;
  if (ch.peer_closed) return false;
  const std::size_t taken = send_some(ch, is_stderr, pending.data(), pending.size());
  if (taken == kSendFailed) {
    pending.clear();
    (is_stderr ? ch.err : ch.out).reset();
    return false;
  }
  pending.erase(0, taken);
  return pending.empty();
}

void Connection::finish_driver(Channel& ch) {
  close_input(ch);
  ch.pid = 0;
  send_exit(ch, *ch.exit_code);
  ch.exit_fd = -1;
  ch.child.reset();
  ch.driver = false;
}

void Connection::send_spawn_failure(Channel& ch) {
  ch.err_pending = std::move(*ch.spawn_failure);
  ch.spawn_failure.reset();
  ch.failure_pending = true;
  touch();
}

void Connection::close_input(Channel& ch) {
  ch.in.reset();
  ch.in_buffer.clear();
  ch.in_offset = 0;
  ch.withheld = false;
  ch.eof_pending = false;
}

void Connection::stop_channel_child(Channel& ch) {
  close_input(ch);
  if (ch.pid != 0) {
    // Through the child's supervisor, which knows every descendant and never meets a reused
    // id; dropping the child below waits until the tree is gone.
    if (ch.child) ch.child->kill_tree();
    ch.pid = 0;
  }
  if (ch.driver) {
    // Dropping the child kills it if it still runs; its streams drain on their own.
    ch.driver = false;
    ch.child.reset();
    ch.exit_fd = -1;
    ch.exit_code.reset();
  }
}

void Connection::sweep() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    it = it->second->dead ? channels_.erase(it) : std::next(it);
  }
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  // Children of channels that were never closed or signalled keep running to their end; their
  // streams are closed here, so their output goes nowhere.
  std::vector<Process> orphans;
  for (auto& [key, owned] : channels_) {
    Channel& ch = *owned;
    close_input(ch);
    ch.out.reset();
    ch.err.reset();
    ch.exit_fd = -1;
    if (ch.child) orphans.push_back(std::move(*ch.child));
    ch.child.reset();
  }
  free_session();
  channels_.clear();
  for (auto& child : orphans) reap_when_done(std::move(child));
}

}  // namespace

Result<BoundListener> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return os_error(errno).with_context("Tesselwick desktop SSH server could not bind");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1024) != 0) {
    return os_error(errno).with_context("Tesselwick desktop SSH server could not bind");
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return os_error(errno);
  }
  if (!set_nonblocking(fd.get())) return os_error(errno);
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  return BoundListener{OwnedTcpSocket(fd.release()), LoopbackAddress{ip, ntohs(bound.sin_port)}};
}

void run_ssh_connection(ssh_session session, std::shared_ptr<const ServerShared> shared,
                        AdmissionTicket ticket) noexcept {
  try {
    Connection connection(session, std::move(shared), std::move(ticket));
    connection.run();
  } catch (...) {
    // The connection ends; the server goes on.
  }
}

namespace {

enum class AcceptFailure { kRetry, kBackOff, kFatal };

// Shortages pass (other connections end, memory comes back) and the errors of a connection
// that broke before it was taken concern only that connection: neither ends the server.
AcceptFailure classify_accept_failure(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kBackOff;
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::kRetry;
    default:
      return AcceptFailure::kFatal;
  }
}

constexpr int kAcceptBackOffMs = 100;

}  // namespace

void prepare_ssh_server_process() {
  ssh_init();
  // A child that closes its input must not end the application through a write to it.
  ::signal(SIGPIPE, SIG_IGN);
  // The soft limit of open descriptors up to the hard one, so a crowd of peers meets the
  // server's own caps before the system's.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

AcceptStep accept_next(const OwnedTcpSocket& listener, const ServerShared& shared) {
  const int listener_fd = static_cast<int>(listener.get());
  pollfd p[2] = {{listener_fd, POLLIN, 0},
                 {static_cast<int>(shared.stop_event.pollable()), POLLIN, 0}};
  const int ready = poll(p, 2, -1);
  if (p[1].revents != 0) return AcceptStep::stopped();
  if (ready < 0) {
    if (errno == EINTR) return {};
    if (errno == ENOMEM) {
      poll(nullptr, 0, kAcceptBackOffMs);
      return {};
    }
    return AcceptStep::failed(os_error_text(errno));
  }
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    const AcceptFailure kind = classify_accept_failure(error);
    if (kind == AcceptFailure::kFatal) {
      return AcceptStep::failed(os_error_text(error));
    }
    // The pending connection stays in the backlog, so polling again at once would spin.
    if (kind == AcceptFailure::kBackOff) poll(nullptr, 0, kAcceptBackOffMs);
    return {};
  }
  (void)set_tcp_no_delay(fd);
  const bool own = peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                   is_own_connection(ntohs(peer.sin_port));
  return AcceptStep::connection(OwnedTcpSocket(fd), own);
}

}  // namespace tw::host
