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
#include "app/host/control_connections.h"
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

// The control thread, which runs the control loop until the last sender of its jobs is gone.
// `panicked` is set when the loop ended by an exception.
Result<OwnedThread> start_control_thread(Receiver<control::ControlJob> jobs,
                                         control::Desktop& desktop,
                                         std::shared_ptr<std::atomic<bool>> panicked) {
  try {
    return OwnedThread(
        kControlThreadName,
        [rx = std::move(jobs), &desktop, panicked = std::move(panicked)](std::stop_token) mutable {
          set_current_thread_name(kControlThreadName);
          try {
            control::run_control_loop(std::move(rx), desktop);
          } catch (...) {
            panicked->store(true);
          }
        });
  } catch (const std::system_error& e) {
    return error_code_error(e.code());
  }
}

// A client writes its request right after connecting, so it is in already or comes a moment
// later (read_arrived). Only the header is looked at here; the body is parsed on the control
// thread.
void take_connection(ControlConnections& connections, std::unique_ptr<LocalStream> stream,
                     std::string& early) {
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
        connections.hand_over(std::move(stream), std::move(arrived));
        break;
      }
      case protocol::FrameScan::State::kIncomplete:
        // Without a thread for it the client is dropped; the next one may fare better.
        (void)connections.serve(std::move(stream), std::move(arrived));
        break;
    }
  } catch (const std::bad_alloc&) {
    // The client sees the connection close.
  }
}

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
  auto started = start_control_thread(std::move(jobs_rx), desktop, panicked);
  if (!started) {
    connections.reset();
    record_failure(*shared, std::move(started).error());
    return;
  }
  OwnedThread control_thread = std::move(started).value();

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
    take_connection(*connections, std::move(**accepted), early);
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
        [shared = shared_, name = name_(), &desktop = desktop_, limits = limits_](
            std::stop_token stop) { run_control_bridge(shared, name, desktop, limits, stop); })});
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
    std::erase_if(stopping_, [](const BridgeServer& server) { return server.thread.finished(); });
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
