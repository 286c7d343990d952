#pragma once
// The tunnel supervisor: in cycles, registers this PC, authorises the listed agents' keys on the
// desktop SSH server and keeps one tunnel thread per listed agentId, or stops every tunnel and
// revokes every key while the connection is off or a cycle lacks what it needs.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/connector/application.h"
#include "app/connector/clock.h"
#include "app/connector/connector_state.h"
#include "app/connector/registration.h"
#include "app/connector/service_records.h"
#include "app/connector/session_token.h"
#include "app/connector/tunnel.h"
#include "app/platform/authorized_keys.h"
#include "app/platform/loopback_address.h"
#include "app/platform/ssh_key_file.h"
#include "base/owned_thread.h"

namespace tw::connector {

inline constexpr std::string_view kSessionFailurePrefix =
    "Tesselwick could not read the connector session: ";
inline constexpr std::string_view kRegistrationFailurePrefix =
    "Tesselwick could not register this connector: ";
inline constexpr std::string_view kClientKeyFailurePrefix =
    "Tesselwick could not load the SSH client key: ";

using TunnelRunner = std::function<void(Connection, SshKey, LoopbackAddress, std::stop_token)>;

// Seams for tests; the defaults are the product's.
struct SupervisorSettings {
  std::chrono::milliseconds period{15000};
  ConnectorClock* clock = nullptr;  // steady_connector_clock() when null
  RegistrationSettings registration;
  TunnelSettings tunnel;
  SessionCache* session_cache = nullptr;
  LineSink report;          // standard error when empty
  TunnelRunner run_tunnel;  // run_tunnel_task when empty
};

// One tunnel thread per agent; a thread is joined when its handle goes, so a handle is dropped
// only once its thread has finished or been asked to stop.
using TunnelMap = std::unordered_map<std::string, OwnedThread>;

// The supervisor's tunnel threads: one per listed agent, and the aborted ones that have not
// ended yet. Nobody waits for an aborted tunnel; it is joined once seen finished.
struct Tunnels {
  TunnelMap by_agent;
  std::list<OwnedThread> aborted;
};

struct SupervisorContext {
  std::shared_ptr<const ConnectorApplication> app;
  std::shared_ptr<ConnectorState> state;
  std::shared_ptr<AuthorizedKeySet> authorized_keys;
  EnabledReceiver enabled;
  LoopbackAddress server;
  SupervisorSettings settings;
};

// Starts the supervisor on the returned thread; it runs until that thread is asked to stop.
// Throws std::system_error when no thread can be made.
OwnedThread start_computer_tunnel(std::shared_ptr<const ConnectorApplication> app,
                                  std::shared_ptr<ConnectorState> state,
                                  std::shared_ptr<AuthorizedKeySet> authorized_keys,
                                  EnabledReceiver enabled, LoopbackAddress server,
                                  SupervisorSettings settings = {});

// The supervisor's body; ends on a stop request, then stops and joins its tunnels.
void computer_tunnel_supervisor(SupervisorContext context, std::stop_token stop);

void stop_all_tunnels(AuthorizedKeySet& keys, Tunnels& tunnels);
void drop_finished_tunnels(Tunnels& tunnels);
AuthorizedKeyTexts authorized_keys_from_connections(const std::vector<Connection>& list);
void abort_removed_tunnels(Tunnels& tunnels, const std::unordered_set<std::string>& current_agents);

}  // namespace tw::connector
