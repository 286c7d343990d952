#pragma once
// What one connection's session loop does alike on every platform: the loop itself, the
// library's messages (authentication, session channels, the hand-off of exec requests), the
// deadlines, and the sends on a channel. A platform's connection derives from ConnectionCore
// with its own channel type (derived from ChannelCore) and supplies `run_exec_request`,
// `on_data` and the loop's hooks (see `run_session`).

#include <libssh/callbacks.h>
#include <libssh/ssh2.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/host/ssh_pacing.h"
#include "app/host/ssh_relay.h"
#include "app/host/ssh_session.h"

namespace tw::host {

inline constexpr auto kInactivityTimeout = std::chrono::seconds(300);
// Peer data waiting for a child that does not read; beyond it the channel window is withheld.
inline constexpr std::size_t kStdinBufferBytes = 256 * 1024;
// The library gives window back once more than three packets' worth of the peer's data has been
// taken; takes of at most one packet keep each step within four, so the window never runs dry.
inline constexpr std::size_t kPeerTakeBytes = 32 * 1024;
inline constexpr std::size_t kMessageBytes = 2 * kRelayBufferBytes;
// Output handed to the library while the socket is still busy with earlier output; beyond it
// the children's streams wait (the peer's window alone could allow far more).
inline constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// The library reads its socket 4 KiB a poll: while more has come, it reads on, this many times,
// before the channels are served, so a fast peer costs fewer passes of the loop.
inline constexpr int kSessionPollsPerPass = 16;
// When a child's end cannot be waited for otherwise, how often it is asked whether it exited.
inline constexpr int kExitPollMs = 20;
inline constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);

// How a channel open of a type other than "session" is refused: the library's own refusal for
// the types it knows, a reason of ours for the rest.
struct ChannelOpenRefusal {
  std::uint32_t reason = 0;
  std::string_view description;
};
inline constexpr std::string_view kRefusalLanguage = "en";
inline std::optional<ChannelOpenRefusal> channel_open_refusal(std::string_view type) {
  for (const std::string_view known :
       {"x11", "direct-tcpip", "forwarded-tcpip", "direct-streamlocal@openssh.com"}) {
    if (type == known) return std::nullopt;
  }
  if (type == "forwarded-streamlocal@openssh.com" || type == "auth-agent@openssh.com") {
    return ChannelOpenRefusal{SSH2_OPEN_ADMINISTRATIVELY_PROHIBITED, "Unsupported channel type"};
  }
  return ChannelOpenRefusal{SSH2_OPEN_UNKNOWN_CHANNEL_TYPE, "Unknown channel type"};
}

// One session channel: what every platform keeps of it. The field groups follow the three
// tables of the handler: the input writer, the process id and the driver.
struct ChannelCore {
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  SendPacer pacer;  // the output's lead over the peer

  bool withheld = false;     // the library still holds peer data that did not fit
  bool eof_pending = false;  // the peer's EOF, applied once the buffered input is written

  unsigned long pid = 0;  // 0: no process id registered

  bool driver = false;
  std::optional<unsigned long> exit_code;

  std::optional<std::string> spawn_failure;
  bool peer_closed = false;
  bool stop_requested = false;  // a signal arrived
  bool local_closed = false;
  bool dead = false;  // freed with the library; removed from the table at the next sweep
};

// Takes what the library holds of the peer's data, up to `room` bytes, one packet's worth per
// read, handing each piece to `sink`; true while the library may hold more.
template <class Sink>
bool take_withheld(ssh_channel channel, std::size_t room, Sink&& sink) {
  char piece[kPeerTakeBytes];
  while (room > 0) {
    const std::size_t want = std::min(room, sizeof piece);
    const int n = ssh_channel_read_nonblocking(channel, piece, static_cast<uint32_t>(want), 0);
    if (n > 0) {
      sink(piece, static_cast<std::size_t>(n));
      room -= static_cast<std::size_t>(n);
    }
    if (n < static_cast<int>(want)) return false;
  }
  return true;
}

template <class Derived, class Channel>
class ConnectionCore {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

 protected:
  // `ticket` counts the connection among those not logged in yet.
  ConnectionCore(ssh_session session, std::shared_ptr<const ServerShared> shared,
                 AdmissionTicket ticket)
      : session_(session),
        shared_(std::move(shared)),
        ticket_(std::move(ticket)),
        gate_(*shared_->keys),
        login_deadline_(Clock::now() + shared_->limits.login_grace_time) {}
  ~ConnectionCore() = default;

  // Library callbacks. They only record what arrived or answer the message at hand; sending on
  // channels happens in the loop, because the library re-enters them from its own sends.
  static int on_message(ssh_session, ssh_message message, void* self) {
    try {
      return static_cast<ConnectionCore*>(self)->handle_message(message);
    } catch (...) {
      return 1;
    }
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

  // What ended a platform's wait: the session's socket, the server's stop (or a failed wait),
  // else the time ran out or the platform's own streams woke it.
  struct Woken {
    bool stop = false;
    bool session = false;
  };

  // The key exchange, then the loop that serves the session and its channels. The platform
  // supplies `wait(ms)` (the session's socket, the server's stop and its own streams),
  // `serve_ready()` (what its streams brought, after the library's turn), `service(channel)`
  // and `sweep()`.
  void run_session() {
    ssh_set_blocking(session_, 0);
    ssh_set_message_callback(session_, &ConnectionCore::on_message, this);
    if (!key_exchange()) return;
    ssh_event event = ssh_event_new();
    if (event == nullptr) return;
    if (ssh_event_add_session(event, session_) != SSH_OK) {
      ssh_event_free(event);
      return;
    }
    serve(event);
    if (disconnect_requested_) {
      ssh_session_set_disconnect_message(session_, std::string(kTooManyAuthAttemptsText).c_str());
      ssh_session_set_disconnect_reason(session_, SSH2_DISCONNECT_NO_MORE_AUTH_METHODS_AVAILABLE);
    }
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }

  bool key_exchange() {
    for (;;) {
      const int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_OK) return true;
      if (rc != SSH_AGAIN || time_left() <= Clock::duration::zero()) return false;
      const Woken woken = derived().wait(milliseconds_left());
      if (woken.stop) return false;
      if (woken.session) touch();
    }
  }

  void serve(ssh_event event) {
    while (!disconnect_requested_) {
      if (time_left() <= Clock::duration::zero()) break;
      const Woken woken = derived().wait(std::min(milliseconds_left(), pacing_milliseconds()));
      if (woken.stop) break;
      if (woken.session) touch();
      int polled = SSH_OK;
      for (int i = 0; i < kSessionPollsPerPass && polled == SSH_OK; ++i) {
        polled = ssh_event_dopoll(event, 0);
      }
      if (polled == SSH_ERROR) break;
      derived().serve_ready();
      for (auto& [key, owned] : channels_) {
        if (!owned->dead) derived().service(*owned);
      }
      derived().sweep();
      if (session_ended()) break;
    }
  }

  Derived& derived() { return static_cast<Derived&>(*this); }

  int handle_message(ssh_message message) {
    switch (ssh_message_type(message)) {
      case SSH_REQUEST_AUTH:
        return handle_auth(message);
      case SSH_REQUEST_CHANNEL_OPEN:
        if (!authenticated_) return 1;
        if (ssh_message_subtype(message) == SSH_CHANNEL_SESSION) {
          return open_session_channel(message);
        }
        return refuse_channel_open(message);
      case SSH_REQUEST_CHANNEL:
        if (authenticated_ && ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_EXEC) {
          Channel* ch = exec_channel(message);
          return ch == nullptr ? 1 : derived().run_exec_request(*ch, message);
        }
        return 1;  // pty, env, shell, subsystem, x11, agent, window-change, unknown: refused
      default:
        return 1;  // service requests get the library's answer; global requests are refused
    }
  }

  int handle_auth(ssh_message message) {
    switch (answer_auth_message(gate_, message)) {
      case AuthAnswer::kKeyAcceptable:
        touch();
        return 0;
      case AuthAnswer::kAccept:
        logged_in();
        touch();
        return 0;
      case AuthAnswer::kRefuse:
        // The server's stop ends the delay: a stopping server does not hold its connections.
        (void)shared_->stop_event.wait(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kAuthRefusalDelay).count()));
        touch();
        return 1;  // the library's failure reply with the methods that can continue
      case AuthAnswer::kDisconnect:
        disconnect_requested_ = true;
        return 0;
    }
    return 1;
  }

  int open_session_channel(ssh_message message) {
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
    if (channel == nullptr) return 0;
    touch();
    auto ch = std::make_unique<Channel>();
    ch->channel = channel;
    ch->callbacks.userdata = ch.get();
    ch->callbacks.channel_data_function = &Derived::on_data;
    ch->callbacks.channel_eof_function = &ConnectionCore::on_eof;
    ch->callbacks.channel_close_function = &ConnectionCore::on_close;
    ch->callbacks.channel_signal_function = &ConnectionCore::on_signal;
    ssh_callbacks_init(&ch->callbacks);
    ssh_set_channel_callbacks(channel, &ch->callbacks);
    channels_[channel] = std::move(ch);
    return 0;
  }

  int refuse_channel_open(ssh_message message) {
    const char* type = ssh_message_name(message);
    const auto refusal = channel_open_refusal(type ? std::string_view(type) : std::string_view());
    if (!refusal) return 1;
    ssh_message_channel_request_open_reply_refuse(message, refusal->reason,
                                                  std::string(refusal->description).c_str(),
                                                  std::string(kRefusalLanguage).c_str());
    return 0;
  }

  // The channel an exec request names, when it may run one: one command per channel while its
  // driver runs.
  Channel* exec_channel(ssh_message message) {
    const auto found = channels_.find(ssh_message_channel_request_channel(message));
    if (found == channels_.end() || found->second->dead || found->second->driver) return nullptr;
    return found->second.get();
  }

  bool write_pending() const { return (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0; }
  bool can_send() {
    if (!write_pending()) queued_ = 0;
    return queued_ < kMaxQueuedBytes;
  }
  void touch() { last_activity_ = Clock::now(); }

  void logged_in() {
    if (authenticated_) return;
    authenticated_ = true;
    ticket_.reset();
  }

  // Until the next deadline (inactivity, or the login grace while not logged in); zero once
  // one has passed.
  Clock::duration time_left() const {
    const auto now = Clock::now();
    auto left = kInactivityTimeout - (now - last_activity_);
    if (!authenticated_) left = std::min(left, login_deadline_ - now);
    return std::max(left, Clock::duration::zero());
  }
  int milliseconds_left() const {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(time_left()).count());
  }

  // What may go out on the channel now: the peer's window, as far as the pacer lets it run.
  static std::size_t sendable(ChannelCore& ch) {
    return ch.pacer.allowance(ssh_channel_window_size(ch.channel), Clock::now());
  }
  // Until a pacer that holds output back has to look again.
  int pacing_milliseconds() {
    auto next = Clock::time_point::max();
    for (auto& [key, owned] : channels_) {
      if (owned->dead) continue;
      (void)sendable(*owned);  // brings the pacer up to date with the window
      next = std::min(next, owned->pacer.deadline());
    }
    if (next == Clock::time_point::max()) return std::numeric_limits<int>::max();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }

  // As much as the window, the pacer and the socket take now; kSendFailed once the connection
  // has gone.
  std::size_t send_some(ChannelCore& ch, bool is_stderr, const char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len && can_send()) {
      const std::size_t window = sendable(ch);
      if (window == 0) break;
      const auto n = static_cast<uint32_t>(std::min<std::size_t>(len - done, window));
      // During a key exchange the library takes nothing (or only part) and says so by the count.
      const int sent = is_stderr ? ssh_channel_write_stderr(ch.channel, data + done, n)
                                 : ssh_channel_write(ch.channel, data + done, n);
      if (sent == SSH_ERROR) return kSendFailed;
      if (sent <= 0) break;
      ch.pacer.sent(static_cast<std::size_t>(sent), Clock::now());
      done += static_cast<std::size_t>(sent);
      queued_ += static_cast<std::size_t>(sent);
    }
    if (done > 0) touch();
    return done;
  }

  // The driver's last sends; failures are ignored, each step is still taken.
  void send_exit(ChannelCore& ch, unsigned long code) {
    ssh_channel_request_send_exit_status(ch.channel,
                                         static_cast<int>(static_cast<std::uint32_t>(code)));
    ssh_channel_send_eof(ch.channel);
    ssh_channel_close(ch.channel);
    ch.local_closed = true;
    touch();
  }

  // A spawn failure's end, once its text is out: each step only after the one before it.
  void send_failure_end(ChannelCore& ch) {
    if (ssh_channel_request_send_exit_status(ch.channel, 1) == SSH_OK &&
        ssh_channel_send_eof(ch.channel) == SSH_OK && ssh_channel_close(ch.channel) == SSH_OK) {
      ch.local_closed = true;
    }
  }

  // The library's own close goes first, behind any data it still holds.
  void close_for_peer(ChannelCore& ch) {
    if (ch.local_closed) return;
    ssh_channel_close(ch.channel);
    ch.local_closed = true;
    touch();
  }

  void release(ChannelCore& ch) {
    if (ch.dead) return;
    ssh_remove_channel_callbacks(ch.channel, &ch.callbacks);
    ssh_channel_free(ch.channel);
    ch.dead = true;
  }

  bool session_ended() const {
    return !ssh_is_connected(session_) ||
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  // The session is disconnected and freed; the channels' callbacks are gone before that.
  void free_session() {
    logged_in();  // no longer among those waiting to log in
    for (auto& [key, owned] : channels_) {
      if (!owned->dead) ssh_remove_channel_callbacks(owned->channel, &owned->callbacks);
    }
    ssh_set_message_callback(session_, nullptr, nullptr);
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }

  ssh_session session_;
  std::shared_ptr<const ServerShared> shared_;
  AdmissionTicket ticket_;
  LoginGate gate_;
  bool authenticated_ = false;
  bool disconnect_requested_ = false;
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point login_deadline_;
  std::map<ssh_channel, std::unique_ptr<Channel>> channels_;
  std::size_t queued_ = 0;
};

}  // namespace tw::host
