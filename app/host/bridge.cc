#include "app/host/bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "app/control/dispatch.h"
#include "base/channel.h"
#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/pipe_name.h"
#include "base/thread_name.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace tw::host {

namespace {

using protocol::Json;

constexpr const char* kControlThreadName = "tesselwick-windows-control";
constexpr const char* kConnectionThreadName = "tesselwick-control-connection";
constexpr const char* kWatchdogThreadName = "tesselwick-control-watchdog";

void record_failure(BridgeShared& shared, Error error) {
  {
    std::lock_guard lock(shared.failure_mutex);
    shared.failure = std::move(error);
  }
  shared.state.store(kBridgeFailed);
}

// Without its socket nothing reaches the application, and the cause (a runtime folder others can
// enter, say) is the user's to fix: one line each time the cause changes, however often the
// probe restarts the bridge.
void report_missing_socket(const std::string& text) {
  static std::mutex mutex;
  static std::string last;
  std::lock_guard lock(mutex);
  if (text == last) return;
  last = text;
  std::fprintf(stderr, "Tesselwick control socket could not be created: %s\n", text.c_str());
  std::fflush(stderr);
}

// Bytes the accepting thread already took off a connection come first.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(LocalStream& stream, std::string_view prefix) : stream_(stream), prefix_(prefix) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    if (prefix_.empty()) return stream_.read_some(data, size);
    const std::size_t n = std::min(size, prefix_.size());
    std::copy_n(prefix_.data(), n, data);
    prefix_.remove_prefix(n);
    return n;
  }
  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    return stream_.write_some(data, size);
  }

 private:
  LocalStream& stream_;
  std::string_view prefix_;
};

// What a new connection has sent so far, into `buffer` (the accepting thread's, kept from one
// connection to the next). A client writes its request right after it connects, so a request
// that is not whole yet is waited for, kEarlyWait at most in all, before a connection thread takes
// over: that thread's wake-up would cost the request more than the wait. Reading stops as soon
// as the request is whole or refused, so a request that came with the accept costs one read.
std::string read_arrived(LocalStream& stream, std::string& buffer) {
  constexpr std::size_t kEarlyBytes = 16'384;
  constexpr auto kEarlyWait = std::chrono::milliseconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kEarlyWait;
  buffer.resize(kEarlyBytes);
  std::size_t have = 0;
  bool woken = false;
  while (have < buffer.size()) {
    auto got = stream.read_now(buffer.data() + have, buffer.size() - have);
    if (!got) break;
    if (*got == 0) {
      // Readable, and still nothing: the end of the stream.
      if (woken) break;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !stream.wait_readable(left)) break;
      woken = true;
      continue;
    }
    woken = false;
    have += *got;
    const auto scan = protocol::scan_control_frame(std::string_view(buffer.data(), have),
                                                   protocol::MAX_CONTROL_REQUEST_BYTES);
    if (scan.state != protocol::FrameScan::State::kIncomplete) break;
  }
  return buffer.substr(0, have);
}

// The open connections and the threads that serve them. A connection is read (by a connection
// thread, unless its request came whole with the accept), handed to the control thread with a
// reply sink, and answered from there as far as the socket takes the reply at once; a connection
// thread writes what is left, so a slow reader never holds up the desktop.
// Each connection thread serves one connection at a time and then waits for the next, so a
// connection costs a wake-up rather than a thread start; threads beyond a few idle ones end. A
// watchdog closes connections whose request is not in by its deadline, so no peer holds a slot
// by stalling. Connections with the control thread or writing their reply count against the cap
// too.
class ControlConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the watchdog cannot start.
  ControlConnections(Sender<control::ControlJob> jobs, BridgeLimits limits)
      : jobs_(std::move(jobs)), limits_(limits) {
    watchdog_ = OwnedThread(kWatchdogThreadName, [this](std::stop_token stop) { watch(stop); });
  }
  ~ControlConnections() { stop_all(); }
  ControlConnections(const ControlConnections&) = delete;
  ControlConnections& operator=(const ControlConnections&) = delete;

  // Waits until one more connection may be accepted (false when stopped first). At the cap the
  // oldest connection still sending its request is closed: a well-behaved request is in at once,
  // so the ones that make room are those that stall.
  bool wait_for_room(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop.stop_requested() || stopping_) return false;
      if (open_.size() < kMaxControlConnections) return true;
      const bool closing =
          std::any_of(open_.begin(), open_.end(), [](const Connection& c) { return c.aborted; });
      if (!closing) {
        auto oldest = std::find_if(open_.begin(), open_.end(),
                                   [](const Connection& c) { return c.stage == Stage::kReading; });
        if (oldest != open_.end()) abort(*oldest);
      }
      changed_.wait(lock, stop,
                    [&] { return stopping_ || open_.size() < kMaxControlConnections; });
    }
  }

  // A new connection whose request a connection thread reads, after the bytes in `arrived`.
  // False when no thread could be started for it; the connection is closed then.
  bool serve(std::unique_ptr<LocalStream> stream, std::string arrived) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    auto connection = open_.insert(
        open_.end(), Connection{std::move(stream), Clock::now() + limits_.request_deadline,
                                std::move(arrived), 0, Stage::kReading});
    ++accepted_;
    pending_.push_back(connection);
    changed_.notify_all();
    if (start_thread_if_needed()) return true;
    pending_.pop_back();
    open_.erase(connection);
    return false;
  }

  // A new connection whose whole request came with the accept: its body goes to the control
  // thread straight away, without a connection thread in between.
  void hand_over(std::unique_ptr<LocalStream> stream, std::string body) {
    Connections::iterator connection;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      connection = open_.insert(
          open_.end(), Connection{std::move(stream), {}, {}, 0, Stage::kWithControlThread});
    }
    send_to_control_thread(connection, std::move(body));
  }

  // Aborts every connection, joins every thread and lets go of the request channel. Replies the
  // control thread hands over afterwards are dropped.
  void stop_all() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto connection : pending_) open_.erase(connection);
      pending_.clear();
      for (auto& connection : open_) connection.stream->abort();
    }
    changed_.notify_all();
    (void)threads_.stop_and_join(ThreadDeadline::max());
    (void)watchdog_.stop_and_join(ThreadDeadline::max());
    jobs_.reset();
  }

 private:
  static constexpr std::size_t kIdleThreads = 4;

  enum class Stage { kReading, kWithControlThread, kWriting };

  struct Connection {
    std::unique_ptr<LocalStream> stream;
    Clock::time_point deadline;  // for its request, while reading
    // Read ahead of the request while reading; the reply while writing, written up to `sent`.
    std::string bytes;
    std::size_t sent = 0;
    Stage stage = Stage::kReading;
    bool aborted = false;
  };
  using Connections = std::list<Connection>;

  // Owns a connection once its request went to the control thread: the reply goes out through
  // it, and the connection closes when it goes, answered or not.
  class ReplyRoute {
   public:
    ReplyRoute(ControlConnections& owner, Connections::iterator connection)
        : owner_(owner), connection_(connection) {}
    ReplyRoute(const ReplyRoute&) = delete;
    ReplyRoute& operator=(const ReplyRoute&) = delete;
    ~ReplyRoute() {
      if (!passed_on_) owner_.close(connection_);
    }
    void send(const Json& reply) { passed_on_ = owner_.write_reply(connection_, reply); }

   private:
    ControlConnections& owner_;
    Connections::iterator connection_;
    bool passed_on_ = false;
  };

  // Called with the lock held: a thread for every pending connection that no idle thread takes.
  bool start_thread_if_needed() {
    if (idle_ >= pending_.size()) return true;
    try {
      threads_.spawn(kConnectionThreadName, [this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Called with the lock held.
  void abort(Connection& connection) {
    connection.aborted = true;
    connection.stream->abort();
  }

  void close(Connections::iterator connection) {
    std::unique_ptr<LocalStream> stream;
    bool was_full = false;
    {
      std::lock_guard lock(mutex_);
      was_full = open_.size() >= kMaxControlConnections;
      stream = std::move(connection->stream);
      open_.erase(connection);
    }
    // Waking the idle threads and the watchdog for nothing would cost every request.
    if (was_full) changed_.notify_all();
  }

  void send_to_control_thread(Connections::iterator connection,
                              std::variant<std::string, PageBuffer> body) {
    auto route = std::make_shared<ReplyRoute>(*this, connection);
    // A channel that is gone drops the job, and the route closes the connection.
    (void)jobs_.send(control::ControlJob{
        std::move(body), [route = std::move(route)](Json reply) { route->send(reply); }});
  }

  // On the control thread: as much of the reply as the socket takes without waiting, the rest
  // by a connection thread. True when the connection went on to that thread.
  bool write_reply(Connections::iterator connection, const Json& reply) {
    try {
      auto frame = protocol::encode_json_frame(reply, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                               "control response exceeds the protocol frame limit");
      if (!frame) return false;
      LocalStream& stream = *connection->stream;
      std::size_t done = 0;
      while (done < frame->size()) {
        auto put = stream.write_now(frame->data() + done, frame->size() - done);
        if (!put) return false;
        if (*put == 0) break;
        done += *put;
      }
      if (done == frame->size()) return false;
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      connection->bytes = std::move(*frame);
      connection->sent = done;
      connection->stage = Stage::kWriting;
      pending_.push_back(connection);
      changed_.notify_all();
      if (start_thread_if_needed()) return true;
      pending_.pop_back();
      return false;
    } catch (...) {
      // Out of memory for the reply: the client sees the connection close.
      return false;
    }
  }

  // On a connection thread; true when the control thread has the request.
  bool read_request(Connections::iterator connection) {
    auto body = [&] {
      PrefixedStream input(*connection->stream, connection->bytes);
      return protocol::read_control_frame_pages(input, protocol::MAX_CONTROL_REQUEST_BYTES,
                                                "control request frame size is invalid");
    }();
    if (!body) return false;
    {
      std::lock_guard lock(mutex_);
      connection->stage = Stage::kWithControlThread;
      connection->bytes = std::string();
    }
    send_to_control_thread(connection, std::move(*body));
    return true;
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = changed_.wait(lock, stop, [&] { return stopping_ || !pending_.empty(); });
      --idle_;
      if (!woken || stopping_) break;
      const Connections::iterator connection = pending_.front();
      pending_.pop_front();
      const Stage stage = connection->stage;
      lock.unlock();
      bool passed_on = false;
      try {
        if (stage == Stage::kReading) {
          passed_on = read_request(connection);
        } else {
          const std::string& reply = connection->bytes;
          (void)write_all(*connection->stream, reply.data() + connection->sent,
                                    reply.size() - connection->sent);
        }
      } catch (...) {
        // Out of memory for a body, for instance: the client sees the connection close.
      }
      lock.lock();
      if (!passed_on) open_.erase(connection);
      changed_.notify_all();
      if (idle_ >= kIdleThreads) break;
    }
  }

  // Deadlines are set at accept with one length, so the oldest open request is due first.
  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !stopping_) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& connection : open_) {
        if (connection.stage != Stage::kReading || connection.aborted) continue;
        if (connection.deadline > now) {
          next = connection.deadline;
          break;
        }
        abort(connection);
      }
      const std::uint64_t seen = accepted_;
      if (next) {
        changed_.wait_until(lock, stop, *next, [&] { return stopping_; });
      } else {
        changed_.wait(lock, stop, [&] { return stopping_ || accepted_ != seen; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  Connections open_;
  std::deque<Connections::iterator> pending_;
  std::size_t idle_ = 0;
  std::uint64_t accepted_ = 0;
  bool stopping_ = false;
  Sender<control::ControlJob> jobs_;
  BridgeLimits limits_;
  // Last, so they end before what they use goes.
  ThreadGroup threads_;
  OwnedThread watchdog_;
};

void run_control_bridge(const std::shared_ptr<BridgeShared>& shared, const std::string& name,
                        control::Desktop& desktop, BridgeLimits limits, std::stop_token stop) {
  auto [jobs, jobs_rx] = make_channel<control::ControlJob>();
  std::unique_ptr<ControlConnections> connections;
  try {
    connections = std::make_unique<ControlConnections>(std::move(jobs), limits);
  } catch (const std::system_error& e) {
    record_failure(*shared, error_code_error(e.code()));
    return;
  }

  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // Joined on every road out: it ends once the last sender of its jobs is gone. The connections
  // outlive it, since the replies it writes go through them.
  OwnedThread control_thread;
  try {
    control_thread = OwnedThread(
        kControlThreadName, [rx = std::move(jobs_rx), &desktop, panicked](std::stop_token) mutable {
          set_current_thread_name(kControlThreadName);
          try {
            control::run_control_loop(std::move(rx), desktop);
          } catch (...) {
            panicked->store(true);
          }
        });
  } catch (const std::system_error& e) {
    connections.reset();
    record_failure(*shared, error_code_error(e.code()));
    return;
  }

  std::unique_ptr<LocalServer> listener;
  // Everything is let go, and the control thread has ended, before the failure shows.
  auto finish = [&] {
    connections->stop_all();
    (void)control_thread.stop_and_join(ThreadDeadline::max());
    connections.reset();
    listener.reset();
  };
  auto fail = [&](Error error) {
    finish();
    record_failure(*shared, std::move(error));
  };

  auto created = create_local_server(name);
  if (!created) {
    report_missing_socket(created.error().message);
    return fail(std::move(created).error());
  }
  listener = std::move(created).value();
  mark_bridge_ready(shared->state);

  std::string early;
  for (;;) {
    if (!connections->wait_for_room(stop)) break;
    auto accepted = listener->accept(stop);
    if (!accepted) return fail(std::move(accepted).error());
    if (!accepted->has_value()) break;
    std::unique_ptr<LocalStream> stream = std::move(**accepted);
    // A client writes its request right after connecting, so it is in already or comes a moment
    // later (read_arrived). Only the header is looked at here; the body is parsed on the control
    // thread.
    try {
      std::string arrived = read_arrived(*stream, early);
      const protocol::FrameScan scan =
          protocol::scan_control_frame(arrived, protocol::MAX_CONTROL_REQUEST_BYTES);
      switch (scan.state) {
        case protocol::FrameScan::State::kInvalid:
          break;  // closed without a reply, as a connection thread would
        case protocol::FrameScan::State::kComplete: {
          const std::size_t length = scan.body.size();
          arrived.erase(0, protocol::kFrameHeaderBytes);
          arrived.resize(length);
          connections->hand_over(std::move(stream), std::move(arrived));
          break;
        }
        case protocol::FrameScan::State::kIncomplete:
          // Without a thread for it the client is dropped; the next one may fare better.
          (void)connections->serve(std::move(stream), std::move(arrived));
          break;
      }
    } catch (const std::bad_alloc&) {
      // The client sees the connection close.
    }
  }

  finish();
  if (panicked->load()) record_failure(*shared, make_error("Windows control thread panicked"));
}

}  // namespace

void mark_bridge_ready(BridgeState& state) {
  std::uint32_t expected = kBridgeStarting;
  state.compare_exchange_strong(expected, kBridgeReady);
}

ControlBridge::ControlBridge(std::function<std::string()> name, control::Desktop& desktop,
                             BridgeLimits limits)
    : name_(std::move(name)),
      desktop_(desktop),
      limits_(limits),
      shared_(std::make_shared<BridgeShared>()) {}

// A server still in the slot, and those still stopping, are stopped and joined here.
ControlBridge::~ControlBridge() = default;

Status ControlBridge::start() {
  std::lock_guard slot_lock(slot_mutex_);
  if (slot_) return {};
  {
    std::lock_guard lock(shared_->failure_mutex);
    shared_->failure.reset();
  }
  shared_->state.store(kBridgeStarting);
  std::erase_if(stopping_, [](const BridgeServer& server) { return server.thread.finished(); });
  try {
    slot_.emplace(BridgeServer{OwnedThread(
        "tesselwick-control-bridge",
        [shared = shared_, name = name_(), &desktop = desktop_,
         limits = limits_](std::stop_token stop) {
          run_control_bridge(shared, name, desktop, limits, stop);
        })});
  } catch (const std::system_error& e) {
    Error error = error_code_error(e.code());
    record_failure(*shared_, error);
    return error;
  }
  return {};
}

void ControlBridge::stop() {
  {
    std::lock_guard lock(slot_mutex_);
    std::erase_if(stopping_,
                  [](const BridgeServer& server) { return server.thread.finished(); });
    if (slot_) {
      slot_->thread.request_stop();
      stopping_.push_back(std::move(*slot_));
      slot_.reset();
    }
  }
  shared_->state.store(kBridgeStopped);
}

std::optional<BridgeServer> ControlBridge::take_server() {
  std::optional<BridgeServer> server;
  std::lock_guard lock(slot_mutex_);
  server.swap(slot_);
  return server;
}

Status ControlBridge::failure() {
  std::lock_guard lock(shared_->failure_mutex);
  if (shared_->failure) return *shared_->failure;
  return {};
}

// Destroyed at a normal exit, which joins the servers a stop left ending. The application
// leaves through _exit once its exit road has joined the running server against the deadline.
ControlBridge& process_bridge() {
  static ControlBridge bridge([] { return control_pipe_name(); }, control::platform_desktop());
  return bridge;
}

BridgeState& bridge_state() {
  return process_bridge().state();
}

Status start_bridge() {
  return process_bridge().start();
}

void stop_bridge() {
  process_bridge().stop();
}

std::optional<BridgeServer> take_bridge_server() {
  return process_bridge().take_server();
}

Status bridge_failure() {
  return process_bridge().failure();
}

}  // namespace tw::host
