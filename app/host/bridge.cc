#include "app/host/bridge.h"

#include <exception>
#include <list>
#include <system_error>
#include <utility>

#include "app/control/dispatch.h"
#include "app/host/thread_name.h"
#include "app/platform/channel.h"
#include "app/platform/local_socket.h"
#include "protocol/frame.h"
#include "protocol/json.h"
#include "protocol/os_error.h"
#include "protocol/pipe_name.h"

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
  return protocol::os_error_text(e.code().value());
}

// One exchange; the error texts are for the reader of this code only, nothing sees them.
Status serve_control_pipe_connection(std::shared_ptr<LocalStream> stream, Sender<ControlJob> jobs,
                                     std::stop_token stop) {
  auto body = protocol::read_control_frame(*stream, protocol::MAX_CONTROL_REQUEST_BYTES,
                                           "control request frame size is invalid");
  if (!body) return std::move(body).error();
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
  return protocol::write_control_frame(*stream, out, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                       "control response exceeds the protocol frame limit");
}

// A connection thread; the stream is closed when its thread lets go of it.
struct Connection {
  std::jthread thread;
  std::weak_ptr<LocalStream> stream;
};

void abort_connections(std::list<Connection>& connections) {
  for (auto& c : connections) {
    c.thread.request_stop();
    if (auto stream = c.stream.lock()) stream->abort();
  }
  for (auto& c : connections) {
    if (c.thread.joinable()) c.thread.join();
  }
  connections.clear();
}

void reap_finished(std::list<Connection>& connections) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->stream.expired()) {
      if (it->thread.joinable()) it->thread.join();  // past its last step already
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void run_windows_control_bridge(const std::shared_ptr<BridgeShared>& shared,
                                const std::string& name, control::Desktop& desktop,
                                std::stop_token stop) {
  auto [jobs, jobs_rx] = make_channel<ControlJob>();

  auto panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread control_thread;
  try {
    control_thread = std::thread([rx = std::move(jobs_rx), &desktop, panicked]() mutable {
      set_current_thread_name(kControlThreadName);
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

  std::list<Connection> connections;
  // The control thread is left to end alone once the last sender is gone.
  auto fail = [&](std::string text) {
    abort_connections(connections);
    control_thread.detach();
    jobs.reset();
    record_failure(*shared, std::move(text));
  };

  auto server = create_local_server(name);
  if (!server) return fail(std::move(server).error().message);
  mark_bridge_ready(shared->state);

  for (;;) {
    auto accepted = (*server)->accept(stop);
    if (!accepted) return fail(std::move(accepted).error().message);
    if (!accepted->has_value()) break;
    reap_finished(connections);
    std::shared_ptr<LocalStream> stream = std::move(**accepted);
    std::weak_ptr<LocalStream> watch = stream;
    try {
      connections.push_back(
          Connection{std::jthread([stream = std::move(stream), jobs](std::stop_token s) mutable {
                       try {
                         (void)serve_control_pipe_connection(std::move(stream), std::move(jobs), s);
                       } catch (...) {
                         // Out of memory for a body, for instance: the client sees the connection
                         // close.
                       }
                     }),
                     std::move(watch)});
    } catch (const std::system_error&) {
      // No thread for this client: it is dropped, the next one may fare better.
    }
  }

  abort_connections(connections);
  jobs.reset();
  try {
    control_thread.join();
  } catch (const std::system_error& e) {
    control_thread.detach();
    return record_failure(*shared, thread_error_text(e));
  }
  if (panicked->load()) record_failure(*shared, "Windows control thread panicked");
}

}  // namespace

void mark_bridge_ready(BridgeState& state) {
  std::uint32_t expected = kBridgeStarting;
  state.compare_exchange_strong(expected, kBridgeReady);
}

ControlBridge::ControlBridge(std::function<std::string()> name, control::Desktop& desktop)
    : name_(std::move(name)), desktop_(desktop), shared_(std::make_shared<BridgeShared>()) {}

// A server still in the slot is stopped and joined here.
ControlBridge::~ControlBridge() = default;

Status ControlBridge::start() {
  std::lock_guard slot_lock(slot_mutex_);
  if (slot_) return {};
  {
    std::lock_guard lock(shared_->failure_mutex);
    shared_->failure.reset();
  }
  shared_->state.store(kBridgeStarting);
  try {
    std::jthread thread(
        [shared = shared_, name = name_(), &desktop = desktop_](std::stop_token stop) {
          run_windows_control_bridge(shared, name, desktop, stop);
        });
    std::stop_source source = thread.get_stop_source();
    slot_.emplace(BridgeServer{std::move(thread), std::move(source)});
  } catch (const std::system_error& e) {
    std::string text = thread_error_text(e);
    record_failure(*shared_, text);
    return make_error(std::move(text));
  }
  return {};
}

void ControlBridge::stop() {
  std::optional<BridgeServer> server;
  {
    std::lock_guard lock(slot_mutex_);
    server.swap(slot_);
  }
  if (server) {
    server->stop.request_stop();
    server->thread.detach();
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
  static ControlBridge bridge([] { return protocol::control_pipe_name(); },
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
