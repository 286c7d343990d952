/*
 * Keeps every open control connection in one list under one mutex and moves each from reading, to
 * the control thread, to writing. serve queues a connection for a pool thread, while hand_over
 * sends its body on at once. run takes queued iterators from pending_, reads the request or
 * finishes a reply, and erases the connection unless a ReplyRoute took it. write_reply, on the
 * control thread, writes what the socket takes at once and queues the rest. The watchdog aborts
 * readers past their deadline, and wait_for_room aborts the oldest reader at the cap.
 */
#include "app/host/control_connections.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "protocol/frame.h"

namespace tw::host {

namespace {

using protocol::Json;

constexpr const char* kConnectionThreadName = "tesselwick-control-connection";
constexpr const char* kWatchdogThreadName = "tesselwick-control-watchdog";

// Bytes the accepting thread already took off a connection come first.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(LocalStream& stream, std::string_view prefix) : stream_(stream), prefix_(prefix) {}
  // E.g. a 3-byte prefix and a size of 8 return those 3 bytes; only the next call reads the
  // stream.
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

}  // namespace

ControlConnections::ControlConnections(Sender<control::ControlJob> jobs, BridgeLimits limits)
    : jobs_(std::move(jobs)), limits_(limits) {
  watchdog_ = OwnedThread(kWatchdogThreadName, [this](std::stop_token stop) { watch(stop); });
}

bool ControlConnections::wait_for_room(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop.stop_requested() || stopping_) return false;
    if (open_.size() < kMaxControlConnections) return true;
    // open_ grows in accept order, so find_if finds the oldest reader; while an aborted connection
    // is still leaving, no second one is aborted.
    const bool closing =
        std::any_of(open_.begin(), open_.end(), [](const Connection& c) { return c.aborted; });
    if (!closing) {
      auto oldest = std::find_if(open_.begin(), open_.end(),
                                 [](const Connection& c) { return c.stage == Stage::kReading; });
      if (oldest != open_.end()) abort(*oldest);
    }
    // Rechecks after each wake, since the cap may still be reached or no reader may be left to
    // abort, in which case it only waits.
    changed_.wait(lock, stop, [&] { return stopping_ || open_.size() < kMaxControlConnections; });
  }
}

bool ControlConnections::serve(std::unique_ptr<LocalStream> stream, std::string arrived) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  // If no thread can start, the list and queue entries are both undone and the stream goes with
  // the node.
  auto connection = open_.insert(
      open_.end(), Connection{std::move(stream), Clock::now() + limits_.request_deadline,
                              std::move(arrived), 0, Stage::kReading});
  // Wakes the watchdog when it has no deadline to wait for.
  ++accepted_;
  pending_.push_back(connection);
  changed_.notify_all();
  if (start_thread_if_needed()) return true;
  pending_.pop_back();
  open_.erase(connection);
  return false;
}

void ControlConnections::hand_over(std::unique_ptr<LocalStream> stream, std::string body) {
  Connections::iterator connection;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Has no deadline and is never kReading, so neither the watchdog nor wait_for_room aborts it.
    // The lock is dropped before sending because a dropped job's route calls close, which locks.
    connection = open_.insert(open_.end(),
                              Connection{std::move(stream), {}, {}, 0, Stage::kWithControlThread});
  }
  send_to_control_thread(connection, std::move(body));
}

void ControlConnections::stop_all() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Pending entries have no thread yet, so they are erased here; the rest are aborted so their
    // threads and the control thread see failing streams.
    for (auto connection : pending_) open_.erase(connection);
    pending_.clear();
    for (auto& connection : open_) connection.stream->abort();
  }
  changed_.notify_all();
  (void)threads_.stop_and_join(ThreadDeadline::max());
  (void)watchdog_.stop_and_join(ThreadDeadline::max());
  jobs_.reset();
}

bool ControlConnections::start_thread_if_needed() {
  // E.g. 2 idle threads and 3 pending connections spawn one; a failed spawn reports false.
  if (idle_ >= pending_.size()) return true;
  try {
    threads_.spawn(kConnectionThreadName, [this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ControlConnections::abort(Connection& connection) {
  connection.aborted = true;
  connection.stream->abort();
}

void ControlConnections::close(Connections::iterator connection) {
  std::unique_ptr<LocalStream> stream;
  bool was_full = false;
  {
    std::lock_guard lock(mutex_);
    was_full = open_.size() >= kMaxControlConnections;
    // Moved out so the stream is destroyed after the lock is released.
    stream = std::move(connection->stream);
    open_.erase(connection);
  }
  // Waking the idle threads and the watchdog for nothing would cost every request.
  if (was_full) changed_.notify_all();
}

void ControlConnections::send_to_control_thread(Connections::iterator connection,
                                                std::variant<std::string, PageBuffer> body) {
  auto route = std::make_shared<ReplyRoute>(*this, connection);
  // A channel that is gone drops the job, and the route closes the connection.
  (void)jobs_.send(control::ControlJob{
      std::move(body), [route = std::move(route)](Json reply) { route->send(reply); }});
}

bool ControlConnections::write_reply(Connections::iterator connection, const Json& reply) {
  try {
    auto frame = protocol::encode_json_frame(reply, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                             "control response exceeds the protocol frame limit");
    if (!frame) return false;
    LocalStream& stream = *connection->stream;
    std::size_t done = 0;
    while (done < frame->size()) {
      auto put = stream.write_now(frame->data() + done, frame->size() - done);
      if (!put) return false;
      // A zero-byte write means the socket takes no more now; the rest goes to a connection
      // thread.
      if (*put == 0) break;
      done += *put;
    }
    // Sent whole, so false lets the route close the connection.
    if (done == frame->size()) return false;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    connection->bytes = std::move(*frame);
    connection->sent = done;
    connection->stage = Stage::kWriting;
    pending_.push_back(connection);
    changed_.notify_all();
    if (start_thread_if_needed()) return true;
    // Only the queue entry is undone; the route closes the connection on false.
    pending_.pop_back();
    return false;
  } catch (...) {
    // Out of memory for the reply: the client sees the connection close.
    return false;
  }
}

bool ControlConnections::read_request(Connections::iterator connection) {
  auto body = [&] {
    // The prefix views connection->bytes, which is cleared only after the read returns.
    PrefixedStream input(*connection->stream, connection->bytes);
    return protocol::read_control_frame_pages(input, protocol::MAX_CONTROL_REQUEST_BYTES,
                                              "control request frame size is invalid");
  }();
  if (!body) return false;
  {
    std::lock_guard lock(mutex_);
    // Changed under the lock so the watchdog and wait_for_room stop treating it as a reader.
    connection->stage = Stage::kWithControlThread;
    connection->bytes = std::string();
  }
  send_to_control_thread(connection, std::move(*body));
  return true;
}

void ControlConnections::run(std::stop_token stop) {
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
    // A request the control thread holds belongs to its ReplyRoute; a failed read or a finished or
    // failed write ends here.
    if (!passed_on) open_.erase(connection);
    changed_.notify_all();
    // With kIdleThreads (4) other threads already idle, this thread ends instead of waiting.
    if (idle_ >= kIdleThreads) break;
  }
}

void ControlConnections::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested() && !stopping_) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& connection : open_) {
      // Reader deadlines rise with list order, so the first one not yet due is the next wake-up,
      // and each due reader before it is aborted.
      if (connection.stage != Stage::kReading || connection.aborted) continue;
      if (connection.deadline > now) {
        next = connection.deadline;
        break;
      }
      abort(connection);
    }
    const std::uint64_t seen = accepted_;
    // Wakes at that deadline; without one, only when serve counts a new connection or on stop.
    if (next) {
      changed_.wait_until(lock, stop, *next, [&] { return stopping_; });
    } else {
      changed_.wait(lock, stop, [&] { return stopping_ || accepted_ != seen; });
    }
  }
}

}  // namespace tw::host
