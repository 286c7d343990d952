#include "app/host/bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/control/dispatch.h"
#include "base/thread_name.h"
#include "app/platform/channel.h"
#include "base/local_socket.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "base/os_error.h"
#include "base/pipe_name.h"

namespace tw::host {

namespace {

using control::ControlJob;
using protocol::Json;

constexpr const char* kControlThreadName = "tesselwick-windows-control";

void record_failure(BridgeShared& shared, std::string text) {
  {
    std::lock_guard lock(shared.failure_mutex);
    shared.failure = std::move(text);
  }
  shared.state.store(kBridgeFailed);
}

std::string thread_error_text(const std::system_error& e) {
  return base::os_error_text(e.code().value());
}

// One exchange; the error texts are for the reader of this code only, nothing sees them.
// `request_read` runs once the whole request is in.
template <class RequestRead>
Status serve_control_pipe_connection(LocalStream& stream, Sender<ControlJob> jobs,
                                     std::stop_token stop, RequestRead request_read) {
  auto body = protocol::read_control_frame(stream, protocol::MAX_CONTROL_REQUEST_BYTES,
                                           "control request frame size is invalid");
  if (!body) return std::move(body).error();
  request_read();
  auto request = protocol::decode_json(*body);
  if (!request) return std::move(request).error();
  body.value() = std::string();

  auto [reply_tx, reply_rx] = make_oneshot<Json>();
  if (!jobs.send(ControlJob{std::move(*request), std::move(reply_tx)})) {
    return make_error("Windows control thread stopped");
  }
  jobs.reset();
  auto reply = reply_rx.wait(stop);
  if (!reply) return make_error("Windows control thread stopped");

  const std::string out = protocol::encode_json(*reply);
  reply.reset();
  return protocol::write_control_frame(stream, out, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                       "control response exceeds the protocol frame limit");
}

// The open connections and the threads that serve them. Each thread serves one connection at a
// time; a thread whose exchange is done waits for the next connection, so a connection costs a
// wake-up rather than a thread start. Threads beyond a few idle ones end. A watchdog closes
// connections whose request is not in by its deadline, so no peer holds a slot by stalling.
class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionThreads(Sender<ControlJob> jobs, BridgeLimits limits)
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
      if (open_.size() < kMaxControlConnections) return true;
      const bool closing =
          std::any_of(open_.begin(), open_.end(), [](const Connection& c) { return c.aborted; });
      if (!closing) {
        auto oldest = std::find_if(open_.begin(), open_.end(),
                                   [](const Connection& c) { return c.reading; });
        if (oldest != open_.end()) abort(*oldest);
      }
      changed_.wait(lock, stop, [&] { return stopping_ || open_.size() < kMaxControlConnections; });
    }
  }

  // False when no thread could be started for it; the stream is dropped then.
  bool serve(std::unique_ptr<LocalStream> stream) {
    std::lock_guard lock(mutex_);
    reap_finished();
    auto connection = open_.insert(
        open_.end(), Connection{std::move(stream), Clock::now() + limits_.request_deadline});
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

  // Aborts every connection, joins every thread and lets go of the request channel.
  void stop_all() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (auto connection : pending_) open_.erase(connection);
      pending_.clear();
      for (auto& connection : open_) connection.stream->abort();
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
    bool reading = true;
    bool aborted = false;
  };
  using Connections = std::list<Connection>;

  struct Worker {
    std::jthread thread;
    bool finished = false;
  };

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
      Sender<ControlJob> jobs = jobs_;
      lock.unlock();
      try {
        (void)serve_control_pipe_connection(stream, std::move(jobs), stop, [&] {
          std::lock_guard read_lock(mutex_);
          connection->reading = false;
        });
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
  std::uint64_t accepted_ = 0;
  bool stopping_ = false;
  Sender<ControlJob> jobs_;
  BridgeLimits limits_;
  std::jthread watchdog_;
};

void run_windows_control_bridge(const std::shared_ptr<BridgeShared>& shared,
                                const std::string& name, control::Desktop& desktop,
                                BridgeLimits limits, std::stop_token stop) {
  auto [jobs, jobs_rx] = make_channel<ControlJob>();

  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // Joined on every road out: it ends once the last sender of its jobs is gone.
  std::jthread control_thread;
  try {
    control_thread = std::jthread([rx = std::move(jobs_rx), &desktop, panicked]() mutable {
      base::set_current_thread_name(kControlThreadName);
      try {
        control::run_windows_control_thread(std::move(rx), desktop);
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    record_failure(*shared, thread_error_text(e));
    return;
  }

  std::unique_ptr<ConnectionThreads> connections;
  try {
    connections = std::make_unique<ConnectionThreads>(jobs, limits);
  } catch (const std::system_error& e) {
    // No request was ever sent, so with its one sender gone the control thread ends at once.
    jobs.reset();
    control_thread.join();
    record_failure(*shared, thread_error_text(e));
    return;
  }
  jobs.reset();
  std::unique_ptr<LocalServer> listener;
  // Everything is let go, and the control thread has ended, before the failure shows.
  auto fail = [&](std::string text) {
    connections.reset();
    listener.reset();
    control_thread.join();
    record_failure(*shared, std::move(text));
  };

  auto created = create_local_server(name);
  if (!created) return fail(std::move(created).error().message);
  listener = std::move(created).value();
  mark_bridge_ready(shared->state);

  for (;;) {
    if (!connections->wait_for_room(stop)) break;
    auto accepted = listener->accept(stop);
    if (!accepted) return fail(std::move(accepted).error().message);
    if (!accepted->has_value()) break;
    // Without a thread for it the client is dropped; the next one may fare better.
    (void)connections->serve(std::move(**accepted));
  }

  connections.reset();
  control_thread.join();
  std::optional<std::string> failure;
  if (panicked->load()) failure = "Windows control thread panicked";
  listener.reset();
  if (failure) record_failure(*shared, std::move(*failure));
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
