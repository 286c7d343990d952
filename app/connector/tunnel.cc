// The agent tunnel's thread: TCP connect, the SSH client session and every forwarded channel's
// relay, all driven from one poll loop. libssh runs non-blocking from the first byte on, so a
// stop request and the set-up limit reach every step.
#include "app/connector/tunnel.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/connector/tunnel_socket.h"
#include "base/standard_streams.h"
#include "base/tcp_socket.h"
#include "base/utf8.h"
#include "base/wake_event.h"

namespace tw::connector {

Result<std::string> pinned_host_key(std::string_view host_public_key) {
  const auto words = whitespace_words(host_public_key);
  if (words.size() < 2) return make_error("Agent SSH host key is invalid");
  return std::string(words[1]);
}

void run_tunnel_task(Connection connection, SshKey key, LoopbackAddress server,
                     std::stop_token stop, const TunnelSettings& settings, const LineSink& report) {
  auto ended = connect_agent_tunnel(connection, key, server, stop, settings);
  if (!ended && !stop.stop_requested()) {
    const std::string line = std::string(kTunnelFailurePrefix) + ended.error().message;
    if (report) {
      report(line);
    } else {
      write_stderr_line(line);
    }
  }
}

}  // namespace tw::connector

namespace tw::connector {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kIdentification = "kovik_0.62.6";  // sent as "SSH-2.0-kovik_0.62.6"
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
    "diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";

// One packet's worth a read: the desktop's data goes out in whole packets, and the window the
// library gives back for each read of the agent's stays within four packets.
constexpr std::size_t kRelayBufferBytes = 32768;
// Agent data waiting for the desktop socket; beyond it the channel is not read, so the agent's
// window runs down instead of our memory.
constexpr std::size_t kMaxToDesktopBytes = 64 * 1024;
constexpr int kSessionPollsPerPass = 16;

constexpr std::string_view kUnknownServerKey = "Unknown server key";
constexpr std::string_view kKeyRejected = "Agent rejected the computer SSH client key";
constexpr std::string_view kForwardRejected = "The request was rejected by the other party";
constexpr std::string_view kKeepaliveTimeout = "Keepalive timeout";
constexpr std::string_view kInactivityTimeout = "Inactivity timeout";
constexpr std::string_view kSetupTimeout =
    "The agent endpoint did not complete the tunnel set-up in time";

// What the endpoint's requests get: its keepalives are answered as a success, the announcement
// of its host keys is read and ignored (the pin stays), everything else is refused.
enum class RequestAnswer { kForwardedChannel, kGlobalSuccess, kChannelSuccess, kNone, kRefuse };
RequestAnswer endpoint_request_answer(int type, int subtype, std::string_view name) {
  if (type == SSH_REQUEST_CHANNEL_OPEN) {
    return subtype == SSH_CHANNEL_FORWARDED_TCPIP ? RequestAnswer::kForwardedChannel
                                                  : RequestAnswer::kRefuse;
  }
  if (type == SSH_REQUEST_GLOBAL) {
    if (name.starts_with("keepalive")) return RequestAnswer::kGlobalSuccess;
    if (name == "hostkeys-00@openssh.com") return RequestAnswer::kNone;
  }
  if (type == SSH_REQUEST_CHANNEL && name == "keepalive@openssh.com") {
    return RequestAnswer::kChannelSuccess;
  }
  return RequestAnswer::kRefuse;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_tunnel_sockets();
    ssh_init();
  });
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

std::string session_error(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && text[0] != '\0' ? std::string(text) : std::string(kDisconnected);
}

struct Relay {
  ssh_channel channel = nullptr;
  OwnedTcpSocket desktop;
  OwnConnectionMark desktop_mark;  // after the socket, so it goes first
  std::string to_agent;            // read from the desktop, not yet taken by the channel
  std::size_t to_agent_offset = 0;
  std::string to_desktop;  // read from the channel, not yet taken by the socket
  std::size_t to_desktop_offset = 0;
  bool agent_eof = false;
  bool desktop_eof = false;
  bool desktop_shut = false;  // our sending side toward the desktop is shut down
  bool eof_sent = false;      // EOF sent to the agent
  // The channel was last read up to the limit, so the library may still hold data of the
  // agent's: the desktop socket's room, not another packet, is what to wait for.
  bool channel_held = false;
  bool failed = false;

  bool to_agent_empty() const { return to_agent_offset >= to_agent.size(); }
  bool to_desktop_empty() const { return to_desktop_offset >= to_desktop.size(); }
  bool done() const { return failed || (desktop_shut && eof_sent); }
};

class Tunnel {
 public:
  Tunnel(const Connection& connection, const LoopbackAddress& server, std::stop_token stop,
         const TunnelSettings& settings)
      : connection_(connection), server_(server), stop_(std::move(stop)), settings_(settings) {}
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() { release(); }

  Result<TunnelEnd> run(const SshKey& key);

 private:
  enum class Wait { kReady, kStopped, kTimedOut };
  static Status as_status(Wait wait) {
    if (wait == Wait::kStopped) return make_error("stopped");
    if (wait == Wait::kTimedOut) return make_error(std::string(kSetupTimeout));
    return {};
  }

  // One poll of `socket` and the stop, until `deadline`.
  Wait wait_socket(TunnelSocket socket, bool read, bool write, Clock::time_point deadline);
  Wait wait_session(Clock::time_point deadline);
  Result<std::string> configure(OwnedTcpSocket socket);
  Status connect_endpoint(Clock::time_point deadline);
  // The endpoint's host key in base64, or empty.
  std::string offered_host_key();
  // Connect, key exchange, the host key's pin, login and the forward request, by `deadline`.
  Status set_up(const SshKey& key, const std::string& pin, Clock::time_point deadline);
  // Calls `attempt` until it answers other than `again`, waiting on the session in between.
  template <class Attempt>
  Result<int> until_done(Attempt attempt, int again, Clock::time_point deadline) {
    for (;;) {
      const int rc = attempt();
      if (rc != again) return rc;
      TW_TRY(as_status(wait_session(deadline)));
    }
  }
  // When the endpoint was last heard from, last asked, and when the tunnel last moved data.
  struct Liveness {
    Clock::time_point last_received;
    Clock::time_point last_keepalive;
    Clock::time_point last_activity;
    unsigned unanswered = 0;
  };
  Result<TunnelEnd> serve();
  // The session first, then the stop, then each relay's desktop socket (`owners`).
  void collect_slots(std::vector<PollSlot>& slots, std::vector<Relay*>& owners);
  // A keepalive once `due`; the failure once too many went unanswered or nothing moved for too
  // long.
  Status keep_alive(Liveness& live, Clock::time_point now, Clock::time_point due);
  // How a session that stopped being served ended.
  Result<TunnelEnd> session_end();
  bool pump(Relay& relay, const PollSlot* desktop_events);
  bool pump_to_agent(Relay& relay, bool desktop_ready, char (&buffer)[kRelayBufferBytes]);
  bool pump_to_desktop(Relay& relay, char (&buffer)[kRelayBufferBytes]);
  void close_relay(Relay& relay);
  void send_keepalive();
  // The endpoint may hold its small packets (window returns among them) until the last one is
  // acknowledged, so what the session has read is acknowledged at once, after every read.
  void acknowledge_reads() {
    (void)set_tcp_quick_ack(static_cast<TcpSocket>(ssh_get_fd(session_)));
  }
  void release();

  static int on_message(ssh_session session, ssh_message message, void* self);
  int forwarded_channel(ssh_message message);

  const Connection& connection_;
  LoopbackAddress server_;
  std::stop_token stop_;
  TunnelSettings settings_;
  WakeEvent wake_;  // raised by a stop request
  OwnedTcpSocket socket_;
  bool socket_handed_ = false;  // libssh owns `socket_` from the first ssh_connect on
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  std::vector<std::unique_ptr<Relay>> relays_;
  // Channels accepted inside a library call; they join `relays_` at the next pass.
  std::vector<std::unique_ptr<Relay>> accepted_;
};

Tunnel::Wait Tunnel::wait_socket(TunnelSocket socket, bool read, bool write,
                                 Clock::time_point deadline) {
  if (stop_.stop_requested()) return Wait::kStopped;
  std::vector<PollSlot> slots{{socket, read, write}, {wake_.pollable(), true, false}};
  const auto ready = poll_tunnel_sockets(slots, milliseconds_until(deadline));
  if (stop_.stop_requested()) return Wait::kStopped;
  if (ready && *ready == 0 && Clock::now() >= deadline) return Wait::kTimedOut;
  return Wait::kReady;
}

Tunnel::Wait Tunnel::wait_session(Clock::time_point deadline) {
  // Reading is always wanted; writing only while the library has output pending.
  const bool write = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  return wait_socket(static_cast<TunnelSocket>(ssh_get_fd(session_)), true, write, deadline);
}

Result<std::string> Tunnel::configure(OwnedTcpSocket socket) {
  session_ = ssh_new();
  if (session_ == nullptr) return make_error("The SSH client session could not be created.");
  int verbosity = SSH_LOG_NOLOG;
  int no = 0;
  int port = connection_.port;
  std::uint64_t rekey_bytes = settings_.rekey_bytes;
  std::uint32_t rekey_time = kTunnelRekeySeconds;  // libssh takes seconds here
  ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Nothing from the user's or the system's SSH set-up: no configuration files, no known
  // hosts (the service pins the key), no agent and no identities but the one given.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_IDENTITY_AGENT, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_PASSWORD_AUTH, &no);
  ssh_options_set(session_, SSH_OPTIONS_KBDINT_AUTH, &no);
  ssh_options_set(session_, SSH_OPTIONS_GSSAPI_AUTH, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, connection_.host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  if (ssh_options_set(session_, SSH_OPTIONS_USER, connection_.username.c_str()) != SSH_OK) {
    return make_error(session_error(session_));
  }
  ssh_options_set(session_, SSH_OPTIONS_IDENTIFICATION, kIdentification);
  ssh_options_set(session_, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange);
  ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms);
  ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  ssh_options_set(session_, SSH_OPTIONS_HMAC_C_S, kMacs);
  ssh_options_set(session_, SSH_OPTIONS_HMAC_S_C, kMacs);
  ssh_options_set(session_, SSH_OPTIONS_COMPRESSION_C_S, kCompression);
  ssh_options_set(session_, SSH_OPTIONS_COMPRESSION_S_C, kCompression);
  ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  socket_t fd = static_cast<socket_t>(socket.get());
  if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return make_error(session_error(session_));
  }
  socket_ = std::move(socket);  // ours until ssh_connect takes it (see release)
  ssh_set_blocking(session_, 0);
  ssh_set_message_callback(session_, &Tunnel::on_message, this);
  return std::string();
}

int Tunnel::on_message(ssh_session, ssh_message message, void* self) {
  auto* tunnel = static_cast<Tunnel*>(self);
  const char* name = ssh_message_name(message);
  switch (endpoint_request_answer(ssh_message_type(message), ssh_message_subtype(message),
                                  name ? std::string_view(name) : std::string_view())) {
    case RequestAnswer::kForwardedChannel:
      return tunnel->forwarded_channel(message);
    case RequestAnswer::kGlobalSuccess:
      ssh_message_global_request_reply_success(message, 0);  // only when a reply is wanted
      return 0;
    case RequestAnswer::kChannelSuccess:
      ssh_message_channel_request_reply_success(message);  // only when a reply is wanted
      return 0;
    case RequestAnswer::kNone:
      return 0;
    case RequestAnswer::kRefuse:
      break;
  }
  return 1;  // the library's refusal, a failure when a reply is wanted
}

// The desktop connection comes first: a channel that cannot reach the desktop SSH server is
// refused rather than confirmed and closed.
int Tunnel::forwarded_channel(ssh_message message) {
  auto desktop = connect_desktop(server_.ip, server_.port);
  if (!desktop) return 1;
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
  if (channel == nullptr) return 0;  // the session is failing; the loop sees it
  auto relay = std::make_unique<Relay>();
  relay->channel = channel;
  relay->desktop = std::move(desktop->socket);
  relay->desktop_mark = std::move(desktop->mark);
  relay->to_agent.reserve(kRelayBufferBytes);
  accepted_.push_back(std::move(relay));
  return 0;
}

// Moves what can move on one channel; true when anything did.
bool Tunnel::pump(Relay& r, const PollSlot* desktop_events) {
  char buffer[kRelayBufferBytes];
  const bool desktop_ready = desktop_events != nullptr && desktop_events->readable;
  const bool worked = pump_to_agent(r, desktop_ready, buffer);
  if (r.failed) return true;
  return pump_to_desktop(r, buffer) || worked;
}

// Desktop to agent, within the agent's window. True when something moved or failed.
bool Tunnel::pump_to_agent(Relay& r, bool desktop_ready, char (&buffer)[kRelayBufferBytes]) {
  bool worked = false;
  if (!r.desktop_eof && r.to_agent_empty() && desktop_ready &&
      ssh_channel_window_size(r.channel) > 0) {
    std::size_t n = 0;
    const Transfer got = receive_tunnel(r.desktop.get(), buffer, sizeof buffer, n);
    if (got == Transfer::kMoved) {
      r.to_agent.assign(buffer, n);
      r.to_agent_offset = 0;
      worked = true;
    } else if (got == Transfer::kClosed) {
      r.desktop_eof = true;
      worked = true;
    } else if (got == Transfer::kFailed) {
      r.failed = true;
      return true;
    }
  }
  while (!r.to_agent_empty()) {
    const std::uint32_t window = ssh_channel_window_size(r.channel);
    if (window == 0) break;
    const std::size_t size = std::min<std::size_t>(r.to_agent.size() - r.to_agent_offset, window);
    const int n = ssh_channel_write(r.channel, r.to_agent.data() + r.to_agent_offset,
                                    static_cast<std::uint32_t>(size));
    if (n < 0) {
      r.failed = true;
      return true;
    }
    if (n == 0) break;
    r.to_agent_offset += static_cast<std::size_t>(n);
    worked = true;
  }
  if (r.desktop_eof && r.to_agent_empty() && !r.eof_sent) {
    if (ssh_channel_send_eof(r.channel) != SSH_OK) {
      r.failed = true;
      return true;
    }
    r.eof_sent = true;
    worked = true;
  }
  return worked;
}

// Agent to desktop. A channel read may read the session socket itself. True when something
// moved or failed.
bool Tunnel::pump_to_desktop(Relay& r, char (&buffer)[kRelayBufferBytes]) {
  bool worked = false;
  bool read_channel = false;
  r.channel_held = false;
  while (!r.agent_eof) {
    if (r.to_desktop.size() - r.to_desktop_offset >= kMaxToDesktopBytes) {
      r.channel_held = true;
      break;
    }
    const int n = ssh_channel_read_nonblocking(r.channel, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (r.to_desktop_empty()) {
        r.to_desktop.clear();
        r.to_desktop_offset = 0;
      }
      r.to_desktop.append(buffer, static_cast<std::size_t>(n));
      worked = true;
      read_channel = true;
      continue;
    }
    if (n == SSH_EOF) {
      r.agent_eof = true;
      worked = true;
    } else if (n < 0) {
      r.failed = true;
      return true;
    }
    break;
  }
  if (read_channel) acknowledge_reads();
  while (!r.to_desktop_empty()) {
    std::size_t n = 0;
    const Transfer sent = send_tunnel(r.desktop.get(), r.to_desktop.data() + r.to_desktop_offset,
                                      r.to_desktop.size() - r.to_desktop_offset, n);
    if (sent == Transfer::kMoved) {
      r.to_desktop_offset += n;
      worked = true;
      continue;
    }
    if (sent == Transfer::kWouldBlock) break;
    r.failed = true;
    return true;
  }
  if (r.agent_eof && r.to_desktop_empty() && !r.desktop_shut) {
    if (!shutdown_tunnel_sending(r.desktop.get())) {
      r.failed = true;
      return true;
    }
    r.desktop_shut = true;
    worked = true;
  }
  return worked;
}

void Tunnel::close_relay(Relay& r) {
  if (r.channel != nullptr) {
    // The library sends the close and frees the channel once the agent's close has come.
    ssh_channel_close(r.channel);
    ssh_channel_free(r.channel);
    r.channel = nullptr;
  }
  r.desktop_mark.reset();
  r.desktop.reset();
}

// libssh keeps the state of the last global request until the next one is made, and then only
// clears it; the first call settles an answered keepalive, so the second one goes out.
void Tunnel::send_keepalive() {
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
}

void Tunnel::collect_slots(std::vector<PollSlot>& slots, std::vector<Relay*>& owners) {
  for (auto& relay : accepted_) relays_.push_back(std::move(relay));
  accepted_.clear();
  slots.clear();
  owners.clear();
  const bool session_write = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  slots.push_back({static_cast<TunnelSocket>(ssh_get_fd(session_)), true, session_write});
  slots.push_back({wake_.pollable(), true, false});
  for (auto& owned : relays_) {
    Relay& r = *owned;
    const bool read =
        !r.desktop_eof && r.to_agent_empty() && ssh_channel_window_size(r.channel) > 0;
    slots.push_back({r.desktop.get(), read, !r.to_desktop_empty() || r.channel_held});
    owners.push_back(&r);
  }
}

Status Tunnel::keep_alive(Liveness& live, Clock::time_point now, Clock::time_point due) {
  if (now >= due) {
    if (live.unanswered < std::numeric_limits<unsigned>::max()) ++live.unanswered;
    if (settings_.keepalive_limit != 0 && live.unanswered > settings_.keepalive_limit) {
      return make_error(std::string(kKeepaliveTimeout));
    }
    send_keepalive();
    live.last_keepalive = now;
  }
  if (now - live.last_activity >= settings_.inactivity_timeout) {
    return make_error(std::string(kInactivityTimeout));
  }
  return {};
}

Result<TunnelEnd> Tunnel::serve() {
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) {
    return make_error("The SSH client session could not be served.");
  }
  const auto started = Clock::now();
  Liveness live{started, started, started};
  std::vector<PollSlot> slots;
  std::vector<Relay*> owners;
  for (;;) {
    collect_slots(slots, owners);
    const auto keepalive_due =
        std::max(live.last_received, live.last_keepalive) + settings_.keepalive_interval;
    const auto inactive_at = live.last_activity + settings_.inactivity_timeout;
    const auto ready =
        poll_tunnel_sockets(slots, milliseconds_until(std::min(keepalive_due, inactive_at)));
    if (!ready) return std::move(ready).error();
    if (stop_.stop_requested()) return TunnelEnd::kAborted;

    const auto now = Clock::now();
    bool worked = false;
    if (slots[0].readable || slots[0].writable) {
      live.last_received = now;
      live.unanswered = 0;
      worked = true;
    }
    // The library reads its socket 4 KiB a poll: while more has come, it reads on before the
    // relays are pumped. A session the library failed is not polled again, not even within the
    // pass: its socket's end would replace the failure's text.
    bool failed = false;
    for (int i = 0; i < kSessionPollsPerPass && !failed; ++i) {
      const int polled = ssh_event_dopoll(event_, 0);
      failed = polled == SSH_ERROR || !ssh_is_connected(session_) ||
               (ssh_get_status(session_) & SSH_CLOSED_ERROR) != 0;
      if (polled != SSH_OK) break;
    }
    if (failed) break;
    acknowledge_reads();

    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (pump(*owners[i], &slots[i + 2])) worked = true;
    }
    if (!ssh_is_connected(session_)) break;
    std::erase_if(relays_, [this](std::unique_ptr<Relay>& r) {
      if (!r->done()) return false;
      close_relay(*r);
      return true;
    });
    if (worked) live.last_activity = now;
    TW_TRY(keep_alive(live, now, keepalive_due));
  }
  return session_end();
}

Result<TunnelEnd> Tunnel::session_end() {
  const std::string error = session_error(session_);
  const char* disconnect = ssh_get_disconnect_message(session_);
  if ((disconnect != nullptr && ssh_get_error_code(session_) == SSH_NO_ERROR) ||
      error.rfind("Received SSH_MSG_DISCONNECT", 0) == 0) {
    return TunnelEnd::kAgentDisconnected;
  }
  return make_error(error);
}

void Tunnel::release() {
  for (auto& r : accepted_) relays_.push_back(std::move(r));
  accepted_.clear();
  for (auto& r : relays_) close_relay(*r);
  relays_.clear();
  if (event_ != nullptr) {
    if (session_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_ != nullptr) {
    if (socket_handed_) {
      // From ssh_connect on, libssh closes the socket itself: on a failed read or write and in
      // ssh_free. Only ssh_disconnect forgets, unclosed, a socket given as an option, so the
      // option is withdrawn and libssh closes it then. The withdrawal passes no value: libssh
      // takes a value for "no socket" only below 0, which a Windows SOCKET never is.
      ssh_options_set(session_, SSH_OPTIONS_FD, nullptr);
      (void)socket_.release();
    }
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  socket_.reset();
}

Result<TunnelEnd> Tunnel::run(const SshKey& key) {
  auto pin = pinned_host_key(connection_.hostPublicKey);
  if (!pin) return std::move(pin).error();
  library_init();

  auto wake = WakeEvent::create();
  if (!wake) return std::move(wake).error();
  wake_ = std::move(*wake);
  std::stop_callback wake_on_stop(stop_, [this] { wake_.raise(); });
  if (stop_.stop_requested()) return TunnelEnd::kAborted;

  // Connect, key exchange, login and the forward request share one limit, so a stalled endpoint
  // ends the attempt and the next cycle can try again.
  Status ready = set_up(key, *pin, Clock::now() + settings_.setup_limit);
  if (stop_.stop_requested()) return TunnelEnd::kAborted;
  if (!ready) return std::move(ready).error();
  return serve();
}

Status Tunnel::connect_endpoint(Clock::time_point deadline) {
  struct Waiter : ConnectWait {
    Tunnel& tunnel;
    Clock::time_point deadline;
    Waiter(Tunnel& t, Clock::time_point d) : tunnel(t), deadline(d) {}
    Status writable(TunnelSocket socket) override {
      return as_status(tunnel.wait_socket(socket, false, true, deadline));
    }
  } waiter(*this, deadline);
  auto socket = connect_tunnel_endpoint(connection_.host, connection_.port, waiter);
  if (stop_.stop_requested()) return as_status(Wait::kStopped);
  if (!socket) return std::move(socket).error();
  if (auto configured = configure(std::move(*socket)); !configured) {
    return std::move(configured).error();
  }
  return {};
}

std::string Tunnel::offered_host_key() {
  std::string text;
  ssh_key offered = nullptr;
  if (ssh_get_server_publickey(session_, &offered) == SSH_OK && offered != nullptr) {
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(offered, &b64) == SSH_OK && b64 != nullptr) {
      text = b64;
      ssh_string_free_char(b64);
    }
    ssh_key_free(offered);
  }
  return text;
}

Status Tunnel::set_up(const SshKey& key, const std::string& pin, Clock::time_point deadline) {
  TW_TRY(connect_endpoint(deadline));
  socket_handed_ = true;
  TW_ASSIGN_OR_RETURN(const int connected,
                      until_done([&] { return ssh_connect(session_); }, SSH_AGAIN, deadline));
  if (stop_.stop_requested()) return as_status(Wait::kStopped);
  if (connected != SSH_OK) return make_error(session_error(session_));

  // The pin is compared before any login: a wrong key never sees our client key.
  const std::string offered = offered_host_key();
  if (offered.empty() || offered != pin) return make_error(std::string(kUnknownServerKey));

  TW_ASSIGN_OR_RETURN(
      const int authenticated,
      until_done([&] { return ssh_userauth_publickey(session_, nullptr, key.get()); },
                 SSH_AUTH_AGAIN, deadline));
  if (stop_.stop_requested()) return as_status(Wait::kStopped);
  if (authenticated == SSH_AUTH_ERROR) return make_error(session_error(session_));
  if (authenticated != SSH_AUTH_SUCCESS) return make_error(std::string(kKeyRejected));

  if (!ssh_is_connected(session_)) return make_error(std::string(kChannelSendError));
  TW_ASSIGN_OR_RETURN(const int forwarded, until_done(
                                               [&] {
                                                 return ssh_channel_listen_forward(
                                                     session_, "localhost", connection_.remotePort,
                                                     nullptr);
                                               },
                                               SSH_AGAIN, deadline));
  if (stop_.stop_requested()) return as_status(Wait::kStopped);
  if (forwarded != SSH_OK) {
    if (!ssh_is_connected(session_)) return make_error(std::string(kDisconnected));
    return make_error(std::string(kForwardRejected));
  }
  return {};
}

}  // namespace

Result<TunnelEnd> connect_agent_tunnel(const Connection& connection, const SshKey& key,
                                       const LoopbackAddress& server, std::stop_token stop,
                                       const TunnelSettings& settings) {
  Tunnel tunnel(connection, server, std::move(stop), settings);
  return tunnel.run(key);
}

}  // namespace tw::connector
