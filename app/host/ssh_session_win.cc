// The desktop SSH server's threads on Windows: one accept loop, and one thread per connection
// that owns the libssh session, its channels and their children.
//
// Anonymous pipes cannot be polled beside a socket, so each child stream has a thread of its
// own that moves bytes between the pipe and a buffer shared with the connection, and wakes the
// connection through a socket it polls. The connection thread alone touches libssh.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it would otherwise stand in for with the older winsock.h.
#include <windows.h>

#include <libssh/callbacks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/host/ssh_connection.h"
#include "app/host/ssh_relay.h"
#include "app/host/ssh_session.h"
#include "app/platform/own_connections.h"
#include "app/platform/process.h"
#include "base/os_error.h"
#include "base/owned_thread.h"
#include "base/tcp_socket.h"
#include "base/wake_event.h"

namespace tw::host {

namespace {

// Output a stream's reader holds before it waits for the connection to send it.
constexpr std::size_t kOutputBufferBytes = 256 * 1024;
// How often a connection that has ended looks whether its children left running are done.
constexpr int kOrphanPollMs = 100;

SOCKET as_socket(std::intptr_t s) {
  return static_cast<SOCKET>(s);
}

bool set_nonblocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// What a child's stream threads and its connection share.
struct ChildStreams {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;  // read from the child, not yet sent
  bool out_ended = false, err_ended = false;
  bool out_dropped = false, err_dropped = false;  // the connection takes no more of it
  std::string input;                              // for the child, not yet written
  bool input_closed = false;  // the child's input closes once `input` is written
  std::shared_ptr<CoalescingWake> waker;
};

void read_stream(HANDLE pipe, bool is_stderr, const std::shared_ptr<ChildStreams>& io) {
  char buffer[kRelayBufferBytes];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) break;  // the end, or a failure
    if (n == 0) continue;
    {
      std::unique_lock lock(io->mutex);
      std::string& queue = is_stderr ? io->err : io->out;
      const bool& dropped = is_stderr ? io->err_dropped : io->out_dropped;
      if (!dropped) queue.append(buffer, n);
      io->changed.wait(lock, [&] { return dropped || queue.size() < kOutputBufferBytes; });
    }
    io->waker->raise();
  }
  CloseHandle(pipe);
  {
    const std::lock_guard lock(io->mutex);
    (is_stderr ? io->err_ended : io->out_ended) = true;
  }
  io->waker->raise();
}

void write_input(HANDLE pipe, const std::shared_ptr<ChildStreams>& io) {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(io->mutex);
      io->changed.wait(lock, [&] { return !io->input.empty() || io->input_closed; });
      if (io->input.empty()) break;
      chunk.swap(io->input);
    }
    io->waker->raise();  // room for more of the peer's data
    std::size_t done = 0;
    while (done < chunk.size()) {
      DWORD n = 0;
      const auto len = static_cast<DWORD>(std::min<std::size_t>(chunk.size() - done, 1 << 20));
      // A failed write loses the rest of these bytes; the writer stays for later data.
      if (!WriteFile(pipe, chunk.data() + done, len, &n, nullptr) || n == 0) break;
      done += n;
    }
  }
  CloseHandle(pipe);
}

// A child's threads and the child itself, kept until the threads have ended.
struct ChildRun {
  std::shared_ptr<ChildStreams> io;
  std::vector<OwnedThread> threads;
  std::optional<Process> child;

  bool finished() const {
    return std::all_of(threads.begin(), threads.end(),
                       [](const OwnedThread& t) { return t.finished(); });
  }
};

// One session channel with the child's stream threads.
struct Channel : ChannelCore {
  std::optional<ChildRun> run;
  bool has_input = false;        // the writer is registered
  std::string failure_text;      // still to go out as extended data
  bool failure_pending = false;  // exit status, EOF and close follow the text
};

class Connection : public ConnectionCore<Connection, Channel> {
 public:
  Connection(ssh_session session, std::shared_ptr<const ServerShared> shared,
             AdmissionTicket ticket, std::shared_ptr<CoalescingWake> waker)
      : ConnectionCore(session, std::move(shared), std::move(ticket)), waker_(std::move(waker)) {}
  ~Connection() { finish(); }

  void run() { run_session(); }

 private:
  friend class ConnectionCore<Connection, Channel>;

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                     void* user) {
    auto* ch = static_cast<Channel*>(user);
    if (is_stderr || !ch->has_input || ch->eof_pending || !ch->run) return static_cast<int>(len);
    ChildStreams& io = *ch->run->io;
    std::size_t take = 0;
    {
      const std::lock_guard lock(io.mutex);
      const std::size_t room = kStdinBufferBytes - std::min(kStdinBufferBytes, io.input.size());
      take = std::min({room, std::size_t{len}, kPeerTakeBytes});
      io.input.append(static_cast<const char*>(data), take);
    }
    io.changed.notify_all();
    ch->withheld = take < len;
    return static_cast<int>(take);
  }
  int run_exec_request(Channel& ch, ssh_message message);

  Woken wait(int timeout_ms);
  void serve_ready() {}  // the stream threads have already moved their bytes
  void service(Channel& ch);
  void pump_input(Channel& ch);
  void relay_output(Channel& ch, bool is_stderr);
  void finish_driver(Channel& ch);
  void stop_channel_child(Channel& ch);
  void close_input(Channel& ch);
  void retire(Channel& ch);
  void sweep();
  void finish();
  bool stop_signalled(int timeout_ms) const;

  std::shared_ptr<CoalescingWake> waker_;
  // Children whose channel is done with them, until their stream threads have ended.
  std::vector<ChildRun> retired_;
  bool finished_ = false;
};

int Connection::run_exec_request(Channel& ch, ssh_message message) {
  const char* command = ssh_message_channel_request_command(message);
  const ProcessOptions options =
      exec_process_options(command ? std::string_view(command) : std::string_view(), shared_->exec);
  auto spawned = Process::spawn(options);
  if (!spawned) {
    ch.spawn_failure = spawned.error().message;
    return 1;
  }
  ChildRun run;
  run.child = std::move(*spawned);
  const unsigned long pid = run.child->pid();
  HANDLE in = run.child->take_stdin();
  HANDLE out = run.child->take_stdout();
  HANDLE err = run.child->take_stderr();
  run.io = std::make_shared<ChildStreams>();
  run.io->waker = waker_;
  if (in == kInvalidHandle || out == kInvalidHandle || err == kInvalidHandle) {
    for (HANDLE h : {in, out, err}) {
      if (h != kInvalidHandle) CloseHandle(h);
    }
    return 1;  // the child goes with `run`
  }
  // Each pipe end belongs to its thread once that has started.
  std::vector<HANDLE> unowned{in, out, err};
  try {
    run.threads.emplace_back("tesselwick-ssh-stdin",
                             [in, io = run.io](std::stop_token) { write_input(in, io); });
    unowned[0] = kInvalidHandle;
    run.threads.emplace_back("tesselwick-ssh-stdout",
                             [out, io = run.io](std::stop_token) { read_stream(out, false, io); });
    unowned[1] = kInvalidHandle;
    run.threads.emplace_back("tesselwick-ssh-stderr",
                             [err, io = run.io](std::stop_token) { read_stream(err, true, io); });
    unowned[2] = kInvalidHandle;
  } catch (const std::system_error&) {
    for (HANDLE h : unowned) {
      if (h != kInvalidHandle) CloseHandle(h);
    }
    // The threads that did start end once the child's tree is gone and its input closes.
    run.child->kill_tree();
    {
      const std::lock_guard lock(run.io->mutex);
      run.io->input_closed = run.io->out_dropped = run.io->err_dropped = true;
    }
    run.io->changed.notify_all();
    return 1;
  }
  ssh_message_channel_request_reply_success(message);
  touch();
  ch.run = std::move(run);
  ch.has_input = true;
  ch.withheld = false;
  ch.eof_pending = false;
  ch.pid = pid;
  ch.exit_code.reset();
  ch.driver = true;
  return 0;
}

bool Connection::stop_signalled(int timeout_ms) const {
  WSAPOLLFD p{as_socket(shared_->stop_event.pollable()), POLLIN, 0};
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

Connection::Woken Connection::wait(int timeout_ms) {
  WSAPOLLFD fds[3] = {
      {ssh_get_fd(session_), static_cast<SHORT>(POLLIN | (write_pending() ? POLLOUT : 0)), 0},
      {as_socket(shared_->stop_event.pollable()), POLLIN, 0},
      {as_socket(waker_->pollable()), POLLIN, 0}};
  bool exit_polling = false;
  for (auto& [key, owned] : channels_) {
    const Channel& ch = *owned;
    if (ch.dead || !ch.driver || ch.exit_code || !ch.run) continue;
    const std::lock_guard lock(ch.run->io->mutex);
    if (ch.run->io->out_ended && ch.run->io->err_ended) exit_polling = true;
  }
  if (exit_polling) timeout_ms = std::min(timeout_ms, kExitPollMs);
  if (WSAPoll(fds, 3, timeout_ms) == SOCKET_ERROR) return {.stop = true};
  if (fds[2].revents != 0) waker_->drain();
  return {.stop = fds[1].revents != 0, .session = fds[0].revents != 0};
}

void Connection::service(Channel& ch) {
  if (ch.spawn_failure) {
    ch.failure_text = std::move(*ch.spawn_failure);
    ch.spawn_failure.reset();
    ch.failure_pending = true;
    touch();
  }
  if (ch.peer_closed) {
    close_for_peer(ch);
    stop_channel_child(ch);
    release(ch);
    return;
  }
  if (!ch.failure_text.empty()) {
    const std::size_t taken = send_some(ch, true, ch.failure_text.data(), ch.failure_text.size());
    if (taken == kSendFailed) {
      ch.failure_text.clear();
      ch.failure_pending = false;
    } else {
      ch.failure_text.erase(0, taken);
    }
  }
  if (ch.failure_pending && ch.failure_text.empty()) {
    ch.failure_pending = false;
    send_failure_end(ch);
  }
  if (ch.stop_requested) {
    ch.stop_requested = false;
    stop_channel_child(ch);
  }
  if (!ch.run) return;
  pump_input(ch);
  relay_output(ch, false);
  relay_output(ch, true);
  if (!ch.driver) return;
  bool drained = false;
  {
    ChildStreams& io = *ch.run->io;
    const std::lock_guard lock(io.mutex);
    drained = io.out_ended && io.err_ended && io.out.empty() && io.err.empty();
  }
  if (!drained) return;
  if (!ch.exit_code) {
    if (auto code = ch.run->child->try_wait()) ch.exit_code = *code;
  }
  if (ch.exit_code) finish_driver(ch);
}

void Connection::pump_input(Channel& ch) {
  if (!ch.has_input) return;
  ChildStreams& io = *ch.run->io;
  if (ch.withheld) {
    std::size_t room = 0;
    {
      const std::lock_guard lock(io.mutex);
      room = kStdinBufferBytes - std::min(kStdinBufferBytes, io.input.size());
    }
    if (room > 0) {
      // Read outside the lock: the library may call back into on_data from here.
      ch.withheld = take_withheld(ch.channel, room, [&io](const char* piece, std::size_t n) {
        {
          const std::lock_guard lock(io.mutex);
          io.input.append(piece, n);
        }
        io.changed.notify_all();
      });
    }
  }
  if (ch.eof_pending && !ch.withheld) close_input(ch);
}

void Connection::relay_output(Channel& ch, bool is_stderr) {
  ChildStreams& io = *ch.run->io;
  for (;;) {
    if (ch.peer_closed || !can_send() || sendable(ch) == 0) return;
    std::string chunk;
    {
      const std::lock_guard lock(io.mutex);
      const std::string& queue = is_stderr ? io.err : io.out;
      chunk.assign(queue, 0, std::min(queue.size(), kMessageBytes));
    }
    if (chunk.empty()) return;
    // Sent outside the lock: a send may run the library's poll and its callbacks.
    const std::size_t taken = send_some(ch, is_stderr, chunk.data(), chunk.size());
    {
      const std::lock_guard lock(io.mutex);
      std::string& queue = is_stderr ? io.err : io.out;
      if (taken == kSendFailed) {
        // The connection has gone: the rest of this stream is not relayed.
        queue.clear();
        (is_stderr ? io.err_dropped : io.out_dropped) = true;
      } else {
        queue.erase(0, taken);
      }
    }
    io.changed.notify_all();
    if (taken == kSendFailed || taken < chunk.size()) return;
  }
}

void Connection::finish_driver(Channel& ch) {
  close_input(ch);
  ch.pid = 0;
  send_exit(ch, *ch.exit_code);
  ch.driver = false;
  // What is left of the child's tree goes with its job.
  retire(ch);
}

void Connection::close_input(Channel& ch) {
  ch.withheld = false;
  ch.eof_pending = false;
  if (!ch.has_input) return;
  ch.has_input = false;
  ChildStreams& io = *ch.run->io;
  {
    const std::lock_guard lock(io.mutex);
    io.input_closed = true;
  }
  io.changed.notify_all();
}

void Connection::stop_channel_child(Channel& ch) {
  close_input(ch);
  if (ch.pid != 0) {
    // The job holds every process the child started; ending it never meets a reused id.
    if (ch.run && ch.run->child) ch.run->child->kill_tree();
    ch.pid = 0;
  }
  if (ch.driver) {
    ch.driver = false;
    ch.exit_code.reset();
    retire(ch);
  }
}

void Connection::retire(Channel& ch) {
  if (!ch.run) return;
  ChildStreams& io = *ch.run->io;
  {
    const std::lock_guard lock(io.mutex);
    io.input_closed = io.out_dropped = io.err_dropped = true;
    io.out.clear();
    io.err.clear();
  }
  io.changed.notify_all();
  retired_.push_back(std::move(*ch.run));
  ch.run.reset();
  ch.has_input = false;
}

void Connection::sweep() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    it = it->second->dead && !it->second->run ? channels_.erase(it) : std::next(it);
  }
  std::erase_if(retired_, [](const ChildRun& run) { return run.finished(); });
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  // Children of channels that were never closed or signalled keep running to their end; their
  // output goes nowhere. The connection's thread stays with them, so their stream threads
  // are joined, and ends them only when the server stops.
  for (auto& [key, owned] : channels_) {
    close_input(*owned);
    retire(*owned);
  }
  free_session();
  channels_.clear();
  while (!retired_.empty()) {
    std::erase_if(retired_, [](const ChildRun& run) { return run.finished(); });
    if (retired_.empty()) break;
    if (stop_signalled(kOrphanPollMs)) {
      for (auto& run : retired_) {
        if (run.child) run.child->kill_tree();
      }
      retired_.clear();  // joins the threads, which end with the killed children
    }
  }
}

}  // namespace

void prepare_ssh_server_process() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  ssh_init();
}

Result<BoundListener> bind_loopback_listener() {
  const SOCKET raw = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (raw == INVALID_SOCKET) {
    return os_error(WSAGetLastError()).with_context("Tesselwick desktop SSH server could not bind");
  }
  OwnedTcpSocket s(static_cast<std::intptr_t>(raw));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No other program may take over the port while the server holds it.
  BOOL exclusive = TRUE;
  setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(raw, SOMAXCONN) != 0) {
    return os_error(WSAGetLastError()).with_context("Tesselwick desktop SSH server could not bind");
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return os_error(WSAGetLastError());
  }
  if (!set_nonblocking(raw)) return os_error(WSAGetLastError());
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
  return BoundListener{std::move(s), LoopbackAddress{ip, ntohs(bound.sin_port)}};
}

void run_ssh_connection(ssh_session session, std::shared_ptr<const ServerShared> shared,
                        AdmissionTicket ticket) noexcept {
  try {
    auto wake = WakeEvent::create();
    if (!wake) {
      ssh_free(session);
      return;
    }
    Connection connection(session, std::move(shared), std::move(ticket),
                          std::make_shared<CoalescingWake>(std::move(*wake)));
    connection.run();
  } catch (...) {
    // The connection ends; the server goes on.
  }
}

namespace {

enum class AcceptFailure { kRetry, kBackOff, kFatal };

AcceptFailure classify_accept_failure(int error) {
  switch (error) {
    case WSAEMFILE:
    case WSAENOBUFS:
      return AcceptFailure::kBackOff;
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENETDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return AcceptFailure::kRetry;
    default:
      return AcceptFailure::kFatal;
  }
}

constexpr int kAcceptBackOffMs = 100;

}  // namespace

AcceptStep accept_next(const OwnedTcpSocket& listener, const ServerShared& shared) {
  WSAPOLLFD p[2] = {{as_socket(listener.get()), POLLIN, 0},
                    {as_socket(shared.stop_event.pollable()), POLLIN, 0}};
  const int ready = WSAPoll(p, 2, -1);
  if (p[1].revents != 0) return AcceptStep::stopped();
  if (ready == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error == WSAEINTR) return {};
    if (error == WSAENOBUFS) {
      Sleep(kAcceptBackOffMs);
      return {};
    }
    return AcceptStep::failed(os_error_text(error));
  }
  sockaddr_in peer{};
  int peer_length = sizeof peer;
  const SOCKET s =
      ::accept(as_socket(listener.get()), reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    const AcceptFailure kind = classify_accept_failure(error);
    if (kind == AcceptFailure::kFatal) {
      return AcceptStep::failed(os_error_text(error));
    }
    if (kind == AcceptFailure::kBackOff) Sleep(kAcceptBackOffMs);
    return {};
  }
  OwnedTcpSocket accepted(static_cast<std::intptr_t>(s));
  if (!set_nonblocking(s)) return {};
  (void)set_tcp_no_delay(static_cast<TcpSocket>(s));
  const bool own = peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                   is_own_connection(ntohs(peer.sin_port));
  return AcceptStep::connection(std::move(accepted), own);
}

}  // namespace tw::host
