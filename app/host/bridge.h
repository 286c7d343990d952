#pragma once
// The control bridge: the control endpoint's transport. It accepts connections, reads each one's
// request, hands it to the control loop on the control thread, and writes the reply back; one
// request per connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/control/desktop.h"
#include "base/owned_thread.h"
#include "base/result.h"

namespace tw::host {

using BridgeState = std::atomic<std::uint32_t>;

inline constexpr std::uint32_t kBridgeStopped = 0;
inline constexpr std::uint32_t kBridgeStarting = 1;
inline constexpr std::uint32_t kBridgeReady = 2;
inline constexpr std::uint32_t kBridgeFailed = 3;

// Connections served at once, so that a crowd of clients cannot take every descriptor, thread
// and request buffer of the process: each open connection holds its socket or pipe instance,
// what its request has sent so far and, while it sends, a connection thread. No system limit is
// behind the number (the pipe takes any number of instances). At the cap the oldest connection
// still sending its request makes room.
inline constexpr std::size_t kMaxControlConnections = 254;

struct BridgeLimits {
  // From the accept on; a request still incomplete then is closed without a reply.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(5)};
};

// The running server thread. Stopping and joining it waits for every connection to be
// aborted, for the connection threads to end and for the control thread to finish its current
// request.
struct BridgeServer {
  OwnedThread thread;
};

// What the bridge's callers and its server thread share; it outlives a stopping server.
struct BridgeShared {
  BridgeState state{kBridgeStopped};
  std::mutex failure_mutex;
  std::optional<Error> failure;
};

// One bridge: state, failure and server slot. The process has one (below); tests make
// their own on a name and desktop of their choosing.
class ControlBridge {
 public:
  // `name` is asked at every effective start.
  ControlBridge(std::function<std::string()> name, control::Desktop& desktop,
                BridgeLimits limits = {});
  ~ControlBridge();
  ControlBridge(const ControlBridge&) = delete;
  ControlBridge& operator=(const ControlBridge&) = delete;

  // Does nothing while the slot holds a server, also a failed one.
  Status start();
  // Sends the stop signal without waiting; the state reads stopped at once. The bridge keeps
  // the stopping server and joins it when it goes.
  void stop();
  // Empties the slot without signalling; the state is left alone.
  std::optional<BridgeServer> take_server();
  // Why the last server failed; ok when it has not (a start clears it).
  Status failure();
  BridgeState& state() { return shared_->state; }

 private:
  std::function<std::string()> name_;
  control::Desktop& desktop_;
  BridgeLimits limits_;
  std::shared_ptr<BridgeShared> shared_;
  // Lock order: slot, then the failure text.
  std::mutex slot_mutex_;
  std::optional<BridgeServer> slot_;
  std::list<BridgeServer> stopping_;
};

// The process-wide bridge on `control_pipe_name()` and `platform_desktop()`.
ControlBridge& process_bridge();

BridgeState& bridge_state();
Status start_bridge();
void stop_bridge();
std::optional<BridgeServer> take_bridge_server();
Status bridge_failure();

// The first listening instance exists: starting becomes ready; any other state stays.
void mark_bridge_ready(BridgeState& state);

}  // namespace tw::host
