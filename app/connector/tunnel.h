#pragma once
// One agent tunnel: an SSH client connection to an agent endpoint that pins the endpoint's host
// key, logs in with the tunnel client key, asks for a remote forward and relays every forwarded
// channel to the desktop SSH server. One thread owns the session and all of its relays.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/connector/service_records.h"
#include "app/platform/loopback_address.h"
#include "app/platform/ssh_key_file.h"
#include "base/result.h"

namespace tw::connector {

inline constexpr std::string_view kTunnelFailurePrefix =
    "Tesselwick computer tunnel could not connect: ";
// Ends of a session that dropped between the login and the forward's reply.
inline constexpr std::string_view kChannelSendError = "Channel send error";
inline constexpr std::string_view kDisconnected = "Disconnected";
// The session's keys are renewed after this many bytes either way, or this many seconds.
inline constexpr std::uint64_t kTunnelRekeyBytes = 1073741824;
inline constexpr std::uint32_t kTunnelRekeySeconds = 3600;

// Limits of one tunnel; tests shorten them.
struct TunnelSettings {
  std::chrono::milliseconds keepalive_interval{30000};
  unsigned keepalive_limit = 3;  // unanswered keepalives before the session ends; 0: no limit
  std::chrono::milliseconds inactivity_timeout{120000};
  // From the start of the TCP connect to the forward reply.
  std::chrono::milliseconds setup_limit{120000};
  // Bytes either way after which the keys are renewed.
  std::uint64_t rekey_bytes = kTunnelRekeyBytes;
};

// Where background failure lines go: standard error, one write per line, unless replaced.
using LineSink = std::function<void(const std::string& line)>;

// The base64 field of an OpenSSH public-key line, or "Agent SSH host key is invalid".
Result<std::string> pinned_host_key(std::string_view host_public_key);

enum class TunnelEnd { kAgentDisconnected, kAborted };

// Ends with the agent's disconnect, a stop request, or the error text.
Result<TunnelEnd> connect_agent_tunnel(const Connection& connection, const SshKey& key,
                                       const LoopbackAddress& server, std::stop_token stop,
                                       const TunnelSettings& settings = {});

// The task body: one attempt; an error becomes one line with kTunnelFailurePrefix.
void run_tunnel_task(Connection connection, SshKey key, LoopbackAddress server,
                     std::stop_token stop, const TunnelSettings& settings, const LineSink& report);

}  // namespace tw::connector
