#pragma once
// The control bridge's open connections and the threads that serve them. A connection is read
// (by a connection thread, unless its request came whole with the accept), handed to the control
// thread with a reply sink, and answered from there as far as the socket takes the reply at once;
// a connection thread writes what is left, so a slow reader never holds up the desktop.
// Each connection thread serves one connection at a time and then waits for the next, so a
// connection costs a wake-up rather than a thread start; threads beyond a few idle ones end. A
// watchdog closes connections whose request is not in by its deadline, so no peer holds a slot
// by stalling. Connections with the control thread or writing their reply count against the cap
// too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <variant>

#include "app/control/dispatch.h"
#include "app/host/bridge.h"
#include "base/channel.h"
#include "base/local_socket.h"
#include "base/owned_thread.h"
#include "base/page_buffer.h"
#include "protocol/json.h"

namespace tw::host {

class ControlConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the watchdog cannot start.
  ControlConnections(Sender<control::ControlJob> jobs, BridgeLimits limits);
  ~ControlConnections() { stop_all(); }
  ControlConnections(const ControlConnections&) = delete;
  ControlConnections& operator=(const ControlConnections&) = delete;

  // Waits until one more connection may be accepted (false when stopped first). At the cap the
  // oldest connection still sending its request is closed: a well-behaved request is in at once,
  // so the ones that make room are those that stall.
  bool wait_for_room(std::stop_token stop);

  // A new connection whose request a connection thread reads, after the bytes in `arrived`.
  // False when no thread could be started for it; the connection is closed then.
  bool serve(std::unique_ptr<LocalStream> stream, std::string arrived);

  // A new connection whose whole request came with the accept: its body goes to the control
  // thread straight away, without a connection thread in between.
  void hand_over(std::unique_ptr<LocalStream> stream, std::string body);

  // Aborts every connection, joins every thread and lets go of the request channel. Replies the
  // control thread hands over afterwards are dropped.
  void stop_all();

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
    void send(const protocol::Json& reply) { passed_on_ = owner_.write_reply(connection_, reply); }

   private:
    ControlConnections& owner_;
    Connections::iterator connection_;
    bool passed_on_ = false;
  };

  // Called with the lock held: a thread for every pending connection that no idle thread takes.
  bool start_thread_if_needed();
  // Called with the lock held.
  void abort(Connection& connection);
  void close(Connections::iterator connection);
  void send_to_control_thread(Connections::iterator connection,
                              std::variant<std::string, PageBuffer> body);
  // On the control thread: as much of the reply as the socket takes without waiting, the rest
  // by a connection thread. True when the connection went on to that thread.
  bool write_reply(Connections::iterator connection, const protocol::Json& reply);
  // On a connection thread; true when the control thread has the request.
  bool read_request(Connections::iterator connection);
  // A connection thread's loop.
  void run(std::stop_token stop);
  // Deadlines are set at accept with one length, so the oldest open request is due first.
  void watch(std::stop_token stop);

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

}  // namespace tw::host
