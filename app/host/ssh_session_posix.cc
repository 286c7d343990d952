// The desktop SSH server's threads: one accept loop, and one thread per connection that owns the
// libssh session, its channels and their children, and drives all of them from one poll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/ssh_login.h"
#include "app/host/ssh_relay.h"
#include "app/host/ssh_session.h"
#include "app/platform/child_reaper.h"
#include "app/platform/owned_thread.h"
#include "app/platform/process.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace tw::host {

namespace {

using Clock = std::chrono::steady_clock;
using base::os_error_text;

constexpr auto kInactivityTimeout = std::chrono::seconds(300);
// Peer data waiting for a child that does not read; beyond it the channel window is withheld.
constexpr std::size_t kStdinBufferBytes = 256 * 1024;
// Reads of one stream per wake, so one busy child cannot starve the connection's other work.
constexpr int kReadsPerWake = 8;
constexpr std::size_t kMessageBytes = 2 * kRelayBufferBytes;
// Output handed to the library while the socket is still busy with earlier output; beyond it
// the children's streams wait (the peer's window alone could allow far more).
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// Without an exit notifier, how often a running child is asked whether it has ended.
constexpr int kExitPollMs = 20;
constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One session channel as this connection sees it. The field groups follow the three tables of
// the handler: the input writer, the process id and the driver (child and its output).
struct Channel {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};

  // Input writer, with the bytes the child has not taken yet.
  UniqueFd in;
  std::string in_buffer;
  std::size_t in_offset = 0;
  bool withheld = false;     // the library still holds peer data that did not fit
  bool eof_pending = false;  // the peer's EOF, applied once the buffered input is written

  unsigned long pid = 0;  // 0: no process id registered

  bool driver = false;
  std::optional<Process> child;
  UniqueFd out, err;
  int exit_fd = -1;  // the child's, readable once its exit code is known
  std::optional<unsigned long> exit_code;
  // Output read from the child that the library has not taken yet (a key exchange was under
  // way, or the window or the socket was full); its stream is read again once this is out.
  std::string out_pending, err_pending;

  std::optional<std::string> spawn_failure;
  bool failure_pending = false;  // the failure text is out once err_pending is
  bool peer_closed = false;
  bool stop_requested = false;  // a signal arrived
  bool local_closed = false;
  bool dead = false;  // freed with the library; removed from the table at the next sweep

  std::size_t in_pending() const { return in_buffer.size() - in_offset; }
};

class Connection {
 public:
  // The accept loop has counted the connection among those not logged in yet.
  Connection(ssh_session session, std::shared_ptr<const ServerShared> shared)
      : session_(session),
        shared_(std::move(shared)),
        gate_(*shared_->keys),
        login_deadline_(Clock::now() + shared_->limits.login_grace_time) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { finish(); }

  void run();

 private:
  // Library callbacks. They only record what arrived or answer the message at hand; sending on
  // channels happens in the loop, because the library re-enters them from its own sends.
  static int on_message(ssh_session, ssh_message message, void* self) {
    try {
      return static_cast<Connection*>(self)->handle_message(message);
    } catch (...) {
      return 1;
    }
  }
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
    const std::size_t take = std::min<std::size_t>(room, len);
    ch->in_buffer.append(static_cast<const char*>(data), take);
    ch->withheld = take < len;
    return static_cast<int>(take);
  }
  static void on_eof(ssh_session, ssh_channel, void* user) {
    static_cast<Channel*>(user)->eof_pending = true;
  }
  static void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<Channel*>(user)->peer_closed = true;
  }
  static void on_signal(ssh_session, ssh_channel, const char*, void* user) {
    static_cast<Channel*>(user)->stop_requested = true;
  }

  int handle_message(ssh_message message);
  int handle_auth(ssh_message message);
  int open_session_channel(ssh_message message);
  int run_exec_request(ssh_message message);

  bool key_exchange();
  void loop();
  void service(Channel& ch);
  void pump_input(Channel& ch);
  void relay_output(Channel& ch, bool is_stderr);
  std::size_t send_some(Channel& ch, bool is_stderr, const char* data, std::size_t len);
  bool flush_pending(Channel& ch, bool is_stderr);
  void finish_driver(Channel& ch);
  void send_spawn_failure(Channel& ch);
  void stop_channel_child(Channel& ch);
  void close_input(Channel& ch);
  void release(Channel& ch);
  void sweep();
  void finish();
  bool write_pending() const { return (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0; }
  bool can_send() {
    if (!write_pending()) queued_ = 0;
    return queued_ < kMaxQueuedBytes;
  }
  void touch() { last_activity_ = Clock::now(); }
  int stop_fd() const { return static_cast<int>(shared_->stop_event.pollable()); }
  void logged_in();
  // Until the next deadline (inactivity, or the login grace while not logged in); zero once
  // one has passed.
  Clock::duration time_left() const;

  ssh_session session_;
  std::shared_ptr<const ServerShared> shared_;
  LoginGate gate_;
  bool authenticated_ = false;
  bool disconnect_requested_ = false;
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point login_deadline_;
  std::map<ssh_channel, std::unique_ptr<Channel>> channels_;
  std::size_t queued_ = 0;
  bool finished_ = false;
};

int Connection::handle_message(ssh_message message) {
  switch (ssh_message_type(message)) {
    case SSH_REQUEST_AUTH:
      return handle_auth(message);
    case SSH_REQUEST_CHANNEL_OPEN:
      if (!authenticated_ || ssh_message_subtype(message) != SSH_CHANNEL_SESSION) return 1;
      return open_session_channel(message);
    case SSH_REQUEST_CHANNEL:
      if (authenticated_ && ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_EXEC) {
        return run_exec_request(message);
      }
      return 1;  // pty, env, shell, subsystem, x11, agent, window-change, unknown: refused
    default:
      return 1;  // service requests get the library's answer; global requests are refused
  }
}

int Connection::handle_auth(ssh_message message) {
  switch (answer_auth_message(gate_, message)) {
    case AuthAnswer::kKeyAcceptable:
      touch();
      return 0;
    case AuthAnswer::kAccept:
      logged_in();
      touch();
      return 0;
    case AuthAnswer::kRefuse:
      std::this_thread::sleep_for(kAuthRefusalDelay);
      touch();
      return 1;  // the library's failure reply with the methods that can continue
    case AuthAnswer::kDisconnect:
      disconnect_requested_ = true;
      return 0;
  }
  return 1;
}

int Connection::open_session_channel(ssh_message message) {
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
  if (channel == nullptr) return 0;
  touch();
  auto ch = std::make_unique<Channel>();
  ch->channel = channel;
  ch->callbacks.userdata = ch.get();
  ch->callbacks.channel_data_function = &Connection::on_data;
  ch->callbacks.channel_eof_function = &Connection::on_eof;
  ch->callbacks.channel_close_function = &Connection::on_close;
  ch->callbacks.channel_signal_function = &Connection::on_signal;
  ssh_callbacks_init(&ch->callbacks);
  ssh_set_channel_callbacks(channel, &ch->callbacks);
  channels_[channel] = std::move(ch);
  return 0;
}

int Connection::run_exec_request(ssh_message message) {
  const auto found = channels_.find(ssh_message_channel_request_channel(message));
  if (found == channels_.end() || found->second->dead) return 1;
  Channel& ch = *found->second;
  if (ch.driver) return 1;  // one command per channel while its driver runs

  const char* command = ssh_message_channel_request_command(message);
  const ProcessOptions options =
      exec_process_options(command ? std::string_view(command) : std::string_view(), shared_->exec);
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

void Connection::logged_in() {
  if (authenticated_) return;
  authenticated_ = true;
  shared_->unauthenticated.fetch_sub(1);
}

Clock::duration Connection::time_left() const {
  const auto now = Clock::now();
  auto left = kInactivityTimeout - (now - last_activity_);
  if (!authenticated_) left = std::min(left, login_deadline_ - now);
  return std::max(left, Clock::duration::zero());
}

bool Connection::key_exchange() {
  for (;;) {
    const int rc = ssh_handle_key_exchange(session_);
    if (rc == SSH_OK) return true;
    if (rc != SSH_AGAIN) return false;
    const auto left = time_left();
    if (left <= Clock::duration::zero()) return false;
    pollfd p[2] = {{ssh_get_fd(session_), POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) p[0].events |= POLLOUT;
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    const int ready = poll(p, 2, ms);
    if (ready < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) touch();
  }
}

void Connection::run() {
  ssh_set_blocking(session_, 0);
  ssh_set_message_callback(session_, &Connection::on_message, this);
  if (!key_exchange()) return;
  loop();
}

void Connection::loop() {
  ssh_event event = ssh_event_new();
  if (event == nullptr) return;
  if (ssh_event_add_session(event, session_) != SSH_OK) {
    ssh_event_free(event);
    return;
  }
  struct Watched {
    Channel* ch;
    int what;  // 0 out, 1 err, 2 in, 3 exit
  };
  std::vector<pollfd> fds;
  std::vector<Watched> owners;
  while (!disconnect_requested_) {
    fds.clear();
    owners.clear();
    const int session_fd = ssh_get_fd(session_);
    fds.push_back({session_fd, static_cast<short>(POLLIN | (write_pending() ? POLLOUT : 0)), 0});
    owners.push_back({nullptr, -1});
    // The server's stop: readable for good once set.
    fds.push_back({stop_fd(), POLLIN, 0});
    owners.push_back({nullptr, -1});
    bool exit_polling = false;
    const bool sendable = can_send();
    for (auto& [key, owned] : channels_) {
      Channel& ch = *owned;
      if (ch.dead) continue;
      const bool open = !ch.peer_closed && sendable && ssh_channel_window_size(ch.channel) > 0;
      if (ch.out.get() >= 0 && open && ch.out_pending.empty()) {
        fds.push_back({ch.out.get(), POLLIN, 0});
        owners.push_back({&ch, 0});
      }
      if (ch.err.get() >= 0 && open && ch.err_pending.empty()) {
        fds.push_back({ch.err.get(), POLLIN, 0});
        owners.push_back({&ch, 1});
      }
      if (ch.in.get() >= 0 && ch.in_pending() > 0) {
        fds.push_back({ch.in.get(), POLLOUT, 0});
        owners.push_back({&ch, 2});
      }
      if (ch.driver && !ch.exit_code) {
        if (ch.exit_fd >= 0) {
          fds.push_back({ch.exit_fd, POLLIN, 0});
          owners.push_back({&ch, 3});
        } else {
          exit_polling = true;
        }
      }
    }
    const auto left = time_left();
    if (left <= Clock::duration::zero()) break;
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (exit_polling) timeout = std::min(timeout, kExitPollMs);
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;

    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) touch();
    if (ssh_event_dopoll(event, 0) == SSH_ERROR) break;

    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Channel& ch = *owners[i].ch;
      if (ch.dead) continue;
      switch (owners[i].what) {
        case 0:
          relay_output(ch, false);
          break;
        case 1:
          relay_output(ch, true);
          break;
        case 2:
          pump_input(ch);
          break;
        default:
          if (auto code = ch.child ? ch.child->try_wait() : std::nullopt) ch.exit_code = *code;
          break;
      }
    }
    for (auto& [key, owned] : channels_) {
      if (!owned->dead) service(*owned);
    }
    sweep();
    if (!ssh_is_connected(session_) ||
        (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      break;
    }
  }
  if (disconnect_requested_) {
    ssh_session_set_disconnect_message(session_, std::string(kTooManyAuthAttemptsText).c_str());
  }
  ssh_event_remove_session(event, session_);
  ssh_event_free(event);
}

void Connection::service(Channel& ch) {
  if (ch.spawn_failure) send_spawn_failure(ch);
  if (ch.peer_closed) {
    // The library's own close goes first, behind any data it still holds; then the child stops.
    if (!ch.local_closed) {
      ssh_channel_close(ch.channel);
      ch.local_closed = true;
      touch();
    }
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
    if (ssh_channel_request_send_exit_status(ch.channel, 1) == SSH_OK &&
        ssh_channel_send_eof(ch.channel) == SSH_OK && ssh_channel_close(ch.channel) == SSH_OK) {
      ch.local_closed = true;
    }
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
      const std::size_t room = kStdinBufferBytes - ch.in_buffer.size();
      const std::size_t before = ch.in_buffer.size();
      ch.in_buffer.resize(before + room);
      const int n = ssh_channel_read_nonblocking(ch.channel, ch.in_buffer.data() + before,
                                                 static_cast<uint32_t>(room), 0);
      ch.in_buffer.resize(before + static_cast<std::size_t>(std::max(n, 0)));
      if (n < static_cast<int>(room)) ch.withheld = false;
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
    const uint32_t window = ssh_channel_window_size(ch.channel);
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

std::size_t Connection::send_some(Channel& ch, bool is_stderr, const char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len && can_send()) {
    const uint32_t window = ssh_channel_window_size(ch.channel);
    if (window == 0) break;
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(len - done, window));
    // During a key exchange the library takes nothing (or only part) and says so by the count.
    const int sent = is_stderr ? ssh_channel_write_stderr(ch.channel, data + done, n)
                               : ssh_channel_write(ch.channel, data + done, n);
    if (sent == SSH_ERROR) return kSendFailed;
    if (sent <= 0) break;
    done += static_cast<std::size_t>(sent);
    queued_ += static_cast<std::size_t>(sent);
  }
  if (done > 0) touch();
  return done;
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
  const auto code = static_cast<std::uint32_t>(*ch.exit_code);
  ssh_channel_request_send_exit_status(ch.channel, static_cast<int>(code));
  ssh_channel_send_eof(ch.channel);
  ssh_channel_close(ch.channel);
  ch.local_closed = true;
  touch();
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

void Connection::release(Channel& ch) {
  if (ch.dead) return;
  ssh_remove_channel_callbacks(ch.channel, &ch.callbacks);
  ssh_channel_free(ch.channel);
  ch.dead = true;
}

void Connection::sweep() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    it = it->second->dead ? channels_.erase(it) : std::next(it);
  }
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  logged_in();  // no longer among those waiting to log in
  // Children of channels that were never closed or signalled keep running to their end; their
  // streams are closed here, so their output goes nowhere.
  std::vector<Process> orphans;
  for (auto& [key, owned] : channels_) {
    Channel& ch = *owned;
    if (!ch.dead) ssh_remove_channel_callbacks(ch.channel, &ch.callbacks);
    close_input(ch);
    ch.out.reset();
    ch.err.reset();
    ch.exit_fd = -1;
    if (ch.child) orphans.push_back(std::move(*ch.child));
    ch.child.reset();
  }
  ssh_set_message_callback(session_, nullptr, nullptr);
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  channels_.clear();
  for (auto& child : orphans) reap_when_done(std::move(child));
}

}  // namespace

void OwnedSocket::reset() {
  if (s_ >= 0) ::close(static_cast<int>(s_));
  s_ = kInvalid;
}

Result<StopEvent> StopEvent::make() {
  StopEvent event;
  event.readable_ = OwnedSocket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event.readable_.valid()) {
    return make_error("Tesselwick desktop SSH server could not start: " + os_error_text(errno));
  }
  return event;
}

void StopEvent::set() const {
  const std::uint64_t one = 1;
  (void)!::write(static_cast<int>(readable_.get()), &one, sizeof one);
}

Result<BoundListener> bind_loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return make_error("Tesselwick desktop SSH server could not bind: " + os_error_text(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1024) != 0) {
    return make_error("Tesselwick desktop SSH server could not bind: " + os_error_text(errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return make_error(os_error_text(errno));
  }
  if (!set_nonblocking(fd.get())) return make_error(os_error_text(errno));
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  return BoundListener{OwnedSocket(fd.release()), LoopbackAddress{ip, ntohs(bound.sin_port)}};
}

void run_ssh_connection(ssh_session session, std::shared_ptr<const ServerShared> shared) noexcept {
  try {
    Connection connection(session, std::move(shared));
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

void run_desktop_ssh_server(OwnedSocket listener_socket, ssh_bind bind,
                            std::shared_ptr<const ServerShared> shared,
                            std::stop_token stop) noexcept {
  std::string failure;
  const UniqueFd listener(static_cast<int>(listener_socket.release()));
  const std::stop_callback wake(stop, [&shared] { shared->stop_event.set(); });
  // Declared after the callback, so the connections are joined before it goes.
  ThreadGroup connections;
  for (;;) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {static_cast<int>(shared->stop_event.pollable()), POLLIN, 0}};
    const int ready = poll(p, 2, -1);
    if (p[1].revents != 0 || stop.stop_requested()) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOMEM) {
        poll(nullptr, 0, kAcceptBackOffMs);
        continue;
      }
      failure = os_error_text(errno);
      break;
    }
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      const AcceptFailure kind = classify_accept_failure(error);
      if (kind == AcceptFailure::kFatal) {
        failure = os_error_text(error);
        break;
      }
      // The pending connection stays in the backlog, so polling again at once would spin.
      if (kind == AcceptFailure::kBackOff) poll(nullptr, 0, kAcceptBackOffMs);
      continue;
    }
    // Like a crowd at the door: beyond the cap the newest is turned away before any work.
    if (shared->unauthenticated.load() >= shared->limits.max_unauthenticated) {
      ::close(fd);
      continue;
    }
    ssh_session session = ssh_new();
    if (session == nullptr) {
      ::close(fd);
      continue;
    }
    if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
      const bool taken = ssh_get_fd(session) == fd;  // then freeing the session closes it
      ssh_free(session);
      if (!taken) ::close(fd);
      continue;
    }
    configure_accepted_session(session, *shared);
    shared->unauthenticated.fetch_add(1);
    try {
      connections.spawn("tesselwick-ssh-connection",
                        [session, shared](std::stop_token) { run_ssh_connection(session, shared); });
    } catch (const std::system_error&) {
      shared->unauthenticated.fetch_sub(1);
      ssh_free(session);
    }
  }
  if (!stop.stop_requested()) {
    std::fprintf(stderr, "Tesselwick desktop SSH server stopped: %s\n", failure.c_str());
  }
  (void)connections.stop_and_join(ThreadDeadline::max());
  ssh_bind_free(bind);
}

}  // namespace tw::host
