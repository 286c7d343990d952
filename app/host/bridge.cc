#include "app/host/bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/control/dispatch.h"
#include "base/thread_name.h"
#include "base/channel.h"
#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/pipe_name.h"
#include "protocol/frame.h"
#include "protocol/json.h"

namespace tw::host {

namespace {

using protocol::Json;

constexpr const char* kControlThreadName = "tesselwick-windows-control";

void record_failure(BridgeShared& shared, std::string text) {
  {
    std::lock_guard lock(shared.failure_mutex);
    shared.failure = std::move(text);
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

std::string thread_error_text(const std::system_error& e) {
  return base::os_error_text(e.code().value());
}

// One request on its way to the control thread. A request that the accepting thread found whole
// brings its connection along, and the control thread writes the reply itself when the socket
// takes all of it at once; otherwise a connection thread waits for the reply in `reply`.
// A connection thread's request comes as its `body`, parsed by the control thread just before it
// runs: while requests wait their turn, each is held once, as the bytes that came.
struct BridgeJob {
  Json request;
  OneShotSender<Json> reply;
  std::unique_ptr<LocalStream> stream;
  base::PageBuffer body;
};

constexpr std::size_t kFrameHeaderBytes = 4;

std::uint32_t frame_length(const char* header) {
  const auto byte = [header](int i) { return std::uint32_t{static_cast<unsigned char>(header[i])}; };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// Header and body in one buffer, so a reply that fits the socket goes out in one write.
Result<std::string> reply_frame(const Json& reply) {
  std::string frame(kFrameHeaderBytes, '\0');
  protocol::append_json(reply, frame);
  const std::size_t length = frame.size() - kFrameHeaderBytes;
  if (length > protocol::MAX_CONTROL_RESPONSE_BYTES) {
    return make_error("control response exceeds the protocol frame limit");
  }
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) {
    frame[i] = static_cast<char>(length >> (8 * (kFrameHeaderBytes - 1 - i)));
  }
  return frame;
}

// Bytes the accepting thread already took off a connection come first.
class PrefixedStream final : public base::ByteStream {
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

// One exchange; the error texts are for the reader of this code only, nothing sees them.
// `request_read` runs once the whole request is in.
template <class RequestRead>
Status serve_control_pipe_connection(LocalStream& stream, std::string_view prefix,
                                     Sender<BridgeJob> jobs, std::stop_token stop,
                                     RequestRead request_read) {
  PrefixedStream input(stream, prefix);
  auto body = protocol::read_control_frame_pages(input, protocol::MAX_CONTROL_REQUEST_BYTES,
                                                 "control request frame size is invalid");
  if (!body) return std::move(body).error();
  request_read();

  auto [reply_tx, reply_rx] = make_oneshot<Json>();
  if (!jobs.send(BridgeJob{Json(), std::move(reply_tx), nullptr, std::move(*body)})) {
    return make_error("Windows control thread stopped");
  }
  jobs.reset();
  // No reply also when the body was no JSON value.
  auto reply = reply_rx.wait(stop);
  if (!reply) return make_error("Windows control thread stopped");

  auto frame = reply_frame(*reply);
  reply.reset();
  if (!frame) return std::move(frame).error();
  return protocol::write_all(stream, frame->data(), frame->size());
}

// What the accepting thread found on a new connection without waiting: a whole request, or the
// bytes that came so far.
struct EarlyRequest {
  std::string bytes;
  std::optional<Json> request;
  bool refused = false;  // closed without a reply, as a connection thread would
};

EarlyRequest read_early_request(LocalStream& stream) {
  constexpr std::size_t kEarlyBytes = 16'384;
  EarlyRequest early;
  early.bytes.resize(kEarlyBytes);
  std::size_t have = 0;
  for (;;) {
    auto got = stream.read_now(early.bytes.data() + have, early.bytes.size() - have);
    if (!got || *got == 0) break;
    have += *got;
    if (have == early.bytes.size()) break;
  }
  early.bytes.resize(have);
  if (have < kFrameHeaderBytes) return early;
  const std::uint32_t length = frame_length(early.bytes.data());
  if (length == 0 || length > protocol::MAX_CONTROL_REQUEST_BYTES) {
    early.refused = true;
    return early;
  }
  if (have - kFrameHeaderBytes < length) return early;
  auto request =
      protocol::decode_json(std::string_view(early.bytes).substr(kFrameHeaderBytes, length));
  if (!request) {
    early.refused = true;
    return early;
  }
  early.request = std::move(request).value();
  return early;
}

// The open connections and the threads that serve them. Each thread serves one connection at a
// time; a thread whose exchange is done waits for the next connection, so a connection costs a
// wake-up rather than a thread start. Threads beyond a few idle ones end. A watchdog closes
// connections whose request is not in by its deadline, so no peer holds a slot by stalling.
// Connections whose request went to the control thread with them count against the cap too.
class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionThreads(Sender<BridgeJob> jobs, BridgeLimits limits)
      : jobs_(std::move(jobs)), limits_(limits) {
    watchdog_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~ConnectionThreads() { stop_all(); }

  // Waits until one more connection may be accepted (false when stopped first). At the cap the
  // oldest connection still sending its request is closed: a well-behaved request is in at once,
  // so the ones that make room are those that stall.
  bool wait_for_room(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop.stop_requested() || stopping_) return false;
      if (in_use() < kMaxControlConnections) return true;
      const bool closing =
          std::any_of(open_.begin(), open_.end(), [](const Connection& c) { return c.aborted; });
      if (!closing) {
        auto oldest = std::find_if(open_.begin(), open_.end(),
                                   [](const Connection& c) { return c.reading; });
        if (oldest != open_.end()) abort(*oldest);
      }
      changed_.wait(lock, stop, [&] { return stopping_ || in_use() < kMaxControlConnections; });
    }
  }

  // A connection whose request is still to be read, after the bytes in `prefix`. False when no
  // thread could be started for it; the stream is dropped then.
  bool serve(std::unique_ptr<LocalStream> stream, std::string prefix = {}) {
    return enqueue(std::move(stream), std::move(prefix), /*reading=*/true, 0);
  }

  // A connection that has its reply `frame` still to write from `sent` on.
  bool finish_reply(std::unique_ptr<LocalStream> stream, std::string frame, std::size_t sent) {
    return enqueue(std::move(stream), std::move(frame), /*reading=*/false, sent);
  }

  // A connection that went to the control thread with its request, and its end there; a stop
  // aborts it like the others.
  void hand_to_control_thread(LocalStream* stream) {
    std::lock_guard lock(mutex_);
    with_control_thread_.insert(stream);
    if (stopping_) stream->abort();
  }
  void back_from_control_thread(LocalStream* stream) {
    bool was_full = false;
    {
      std::lock_guard lock(mutex_);
      was_full = in_use() >= kMaxControlConnections;
      with_control_thread_.erase(stream);
    }
    // Waking the idle threads and the watchdog for nothing would cost every request.
    if (was_full) changed_.notify_all();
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
      for (LocalStream* stream : with_control_thread_) stream->abort();
    }
    changed_.notify_all();
    for (auto& worker : workers_) worker.thread.request_stop();
    for (auto& worker : workers_) {
      if (worker.thread.joinable()) worker.thread.join();
    }
    workers_.clear();
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
    jobs_.reset();
  }

 private:
  static constexpr std::size_t kIdleThreads = 4;

  struct Connection {
    std::unique_ptr<LocalStream> stream;
    Clock::time_point deadline;
    // Read ahead of the request while reading; the reply otherwise, written up to `sent`.
    std::string bytes;
    std::size_t sent = 0;
    bool reading = true;
    bool aborted = false;
  };
  using Connections = std::list<Connection>;

  struct Worker {
    std::jthread thread;
    bool finished = false;
  };

  // Called with the lock held.
  std::size_t in_use() const { return open_.size() + with_control_thread_.size(); }

  bool enqueue(std::unique_ptr<LocalStream> stream, std::string bytes, bool reading,
               std::size_t sent) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    reap_finished();
    auto connection = open_.insert(
        open_.end(), Connection{std::move(stream), Clock::now() + limits_.request_deadline,
                                std::move(bytes), sent, reading});
    pending_.push_back(connection);
    ++accepted_;
    changed_.notify_all();
    if (idle_ >= pending_.size()) return true;
    try {
      Worker& worker = workers_.emplace_back();
      worker.thread = std::jthread([this, &worker](std::stop_token stop) { run(worker, stop); });
    } catch (const std::system_error&) {
      workers_.pop_back();
      pending_.pop_back();
      open_.erase(connection);
      return false;
    }
    return true;
  }

  // Called with the lock held.
  void abort(Connection& connection) {
    connection.aborted = true;
    connection.stream->abort();
  }

  void run(Worker& self, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = changed_.wait(lock, stop, [&] { return stopping_ || !pending_.empty(); });
      --idle_;
      if (!woken || stopping_) break;
      const Connections::iterator connection = pending_.front();
      pending_.pop_front();
      LocalStream& stream = *connection->stream;
      const bool reading = connection->reading;
      const std::string& bytes = connection->bytes;
      const std::size_t sent = connection->sent;
      Sender<BridgeJob> jobs = reading ? jobs_ : Sender<BridgeJob>();
      lock.unlock();
      try {
        if (reading) {
          (void)serve_control_pipe_connection(stream, bytes, std::move(jobs), stop, [&] {
            std::lock_guard read_lock(mutex_);
            connection->reading = false;
          });
        } else {
          (void)protocol::write_all(stream, bytes.data() + sent, bytes.size() - sent);
        }
      } catch (...) {
        // Out of memory for a body, for instance: the client sees the connection close.
      }
      lock.lock();
      open_.erase(connection);
      changed_.notify_all();
      if (idle_ >= kIdleThreads) break;
    }
    self.finished = true;
  }

  // Deadlines are set at accept with one length, so the oldest open request is due first.
  void watch(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested() && !stopping_) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& connection : open_) {
        if (!connection.reading || connection.aborted) continue;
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

  // Called with the lock held; a finished thread has nothing left to do but end.
  void reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  Connections open_;
  std::deque<Connections::iterator> pending_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::set<LocalStream*> with_control_thread_;
  std::uint64_t accepted_ = 0;
  bool stopping_ = false;
  Sender<BridgeJob> jobs_;
  BridgeLimits limits_;
  std::jthread watchdog_;
};

// The control thread's loop: one request at a time, in arrival order. A connection that came
// along is answered here as far as the socket takes the reply without waiting; a connection
// thread writes what is left, so a slow reader never holds up the desktop.
void serve_control_jobs(Receiver<BridgeJob> jobs, control::Desktop& desktop,
                        ConnectionThreads& connections) {
  while (auto job = jobs.receive()) {
    if (!job->body.empty()) {
      // A body that is no JSON value, or no memory to parse it, closes the connection without
      // a reply: the job and its reply's sender go.
      try {
        auto request = protocol::decode_json(job->body.view());
        job->body = base::PageBuffer();
        if (!request) continue;
        job->request = std::move(*request);
      } catch (const std::bad_alloc&) {
        continue;
      }
    }
    Json reply = control::dispatch_control_request(job->request, desktop);
    job->request = Json();
    if (!job->stream) {
      // A requester that has gone away no longer wants its reply; it is dropped.
      (void)job->reply.send(std::move(reply));
      continue;
    }
    LocalStream* const stream = job->stream.get();
    try {
      auto frame = reply_frame(reply);
      reply = Json();
      if (frame) {
        std::size_t done = 0;
        bool broken = false;
        while (done < frame->size()) {
          auto put = job->stream->write_now(frame->data() + done, frame->size() - done);
          if (!put) broken = true;
          if (!put || *put == 0) break;
          done += *put;
        }
        connections.back_from_control_thread(stream);
        if (!broken && done < frame->size()) {
          (void)connections.finish_reply(std::move(job->stream), std::move(*frame), done);
        }
      }
    } catch (...) {
      // Out of memory for the reply: the client sees the connection close.
    }
    // Once more for the roads that did not get there; the stream goes only after it.
    connections.back_from_control_thread(stream);
    job->stream.reset();
  }
}

void run_windows_control_bridge(const std::shared_ptr<BridgeShared>& shared,
                                const std::string& name, control::Desktop& desktop,
                                BridgeLimits limits, std::stop_token stop) {
  // Named variables, not a structured binding: the lambdas below capture `jobs`.
  auto channel = make_channel<BridgeJob>();
  Sender<BridgeJob> jobs = std::move(channel.first);
  Receiver<BridgeJob> jobs_rx = std::move(channel.second);

  std::unique_ptr<ConnectionThreads> connections;
  try {
    connections = std::make_unique<ConnectionThreads>(jobs, limits);
  } catch (const std::system_error& e) {
    record_failure(*shared, thread_error_text(e));
    return;
  }

  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // Joined on every road out: it ends once the last sender of its jobs is gone. The connection
  // threads outlive it, since it hands them the replies it could not finish.
  std::jthread control_thread;
  try {
    control_thread = std::jthread([rx = std::move(jobs_rx), &desktop, panicked,
                                   &threads = *connections]() mutable {
      base::set_current_thread_name(kControlThreadName);
      try {
        serve_control_jobs(std::move(rx), desktop, threads);
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    jobs.reset();
    connections.reset();
    record_failure(*shared, thread_error_text(e));
    return;
  }

  std::unique_ptr<LocalServer> listener;
  // Everything is let go, and the control thread has ended, before the failure shows.
  auto finish = [&] {
    jobs.reset();
    connections->stop_all();
    control_thread.join();
    connections.reset();
    listener.reset();
  };
  auto fail = [&](std::string text) {
    finish();
    record_failure(*shared, std::move(text));
  };

  auto created = create_local_server(name);
  if (!created) {
    report_missing_socket(created.error().message);
    return fail(std::move(created).error().message);
  }
  listener = std::move(created).value();
  mark_bridge_ready(shared->state);

  for (;;) {
    if (!connections->wait_for_room(stop)) break;
    auto accepted = listener->accept(stop);
    if (!accepted) return fail(std::move(accepted).error().message);
    if (!accepted->has_value()) break;
    std::unique_ptr<LocalStream> stream = std::move(**accepted);
    // A client writes its request right after connecting, so it is mostly in already: then it
    // goes to the control thread straight away, without a connection thread in between.
    EarlyRequest early;
    try {
      early = read_early_request(*stream);
    } catch (const std::bad_alloc&) {
      continue;
    }
    if (early.refused) continue;
    if (early.request) {
      LocalStream* const handed = stream.get();
      connections->hand_to_control_thread(handed);
      if (!jobs.send(BridgeJob{std::move(*early.request), {}, std::move(stream), {}})) {
        connections->back_from_control_thread(handed);
      }
      continue;
    }
    // Without a thread for it the client is dropped; the next one may fare better.
    (void)connections->serve(std::move(stream), std::move(early.bytes));
  }

  finish();
  if (panicked->load()) record_failure(*shared, "Windows control thread panicked");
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
          run_windows_control_bridge(shared, name, desktop, limits, stop);
        })});
  } catch (const std::system_error& e) {
    std::string text = thread_error_text(e);
    record_failure(*shared_, text);
    return make_error(std::move(text));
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

std::optional<std::string> ControlBridge::error_message() {
  std::lock_guard lock(shared_->failure_mutex);
  return shared_->failure;
}

ControlBridge& process_bridge() {
  static ControlBridge bridge([] { return base::control_pipe_name(); },
                              control::platform_desktop());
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

std::optional<std::string> bridge_error_message() {
  return process_bridge().error_message();
}

}  // namespace tw::host
