// The peers of the real application's exec benchmark (bench/compare.py), kept up until standard
// input closes:
//   - the application's data folder (argument 1) signed in, the connection switched on, its
//     tunnel client key and SSH host key made, all in the plain form the application reads;
//   - an agent key, an agent endpoint sshd that takes the application's tunnel, a reference sshd
//     with an empty HOME, and OpenSSH's own road to it (`ssh -N -R` through the same endpoint).
// Prints one JSON line: the service's registration answer and what the agent's client needs.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "app/connector/client_key.h"
#include "app/connector/connector_state.h"
#include "app/connector/session_token.h"
#include "app/connector/sign_in.h"
#include "app/platform/ssh_key_file.h"
#include "bench/ssh_timing.h"
#include "protocol/json.h"
#include "tests/e2e_tunnel/agent_sshd.h"
#include "tests/support/connector_test_support.h"

namespace {

namespace fs = std::filesystem;
using tw::protocol::Json;

int fail(const std::string& what, const tw::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_app_peers <the application's data folder>\n");
    return 2;
  }
  // Without a session bus every file below takes the plain form, which the application reads
  // whatever keyring it finds.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw-no-bus", 1);
  const fs::path data = argv[1];
  std::error_code unused;  // a folder that cannot be made fails below, with its reason
  fs::create_directories(data, unused);
  tw::connector::testing::FakeApplication app(std::string(tw::connector::kDevelopmentIdentifier),
                                              data);
  auto state = tw::connector::load_or_create_connector_state(data);
  if (!state) return fail("connector state", state.error());
  if (auto on = tw::connector::set_connection_enabled(**state, true); !on) {
    return fail("connection switch", on.error());
  }
  tw::connector::SessionCache cache;
  if (auto stored = tw::connector::store_connector_session(app, "bench-session", cache); !stored) {
    return fail("session", stored.error());
  }
  auto client_key = tw::connector::load_or_create_client_key(app);
  if (!client_key) return fail("client key", client_key.error());
  auto client_line = tw::connector::client_public_key_openssh(*client_key);
  if (!client_line) return fail("client key", client_line.error());
  auto host_line = tw::host_public_key_openssh(data);
  if (!host_line) return fail("host key", host_line.error());

  tw::testing::TempDir keys("tw-app-bench");
  const auto agent = tw::testing::generate_key(keys.path(), "agent");
  const auto forwarder_key = tw::testing::generate_key(keys.path(), "openssh-forward");
  const passwd* user = ::getpwuid(::geteuid());
  const std::string user_name = user != nullptr ? user->pw_name : "root";

  tw::testing::AgentSshd endpoint;
  endpoint.authorize({*client_line, forwarder_key.public_line});
  const fs::path empty_home = keys.path() / "empty-home";
  fs::create_directories(empty_home);
  tw::testing::AgentSshd sshd(bench::reference_sshd_lines(empty_home.string()));
  sshd.authorize({agent.public_line});

  const fs::path endpoint_known = keys.path() / "endpoint_known_hosts";
  std::ofstream(endpoint_known) << "[127.0.0.1]:" << endpoint.port() << " "
                                << endpoint.host_key().public_line << "\n";
  const int tunnel_port = tw::testing::free_loopback_port();
  const int forward_port = tw::testing::free_loopback_port();
  auto forward =
      bench::openssh_remote_forward(forwarder_key.file.string(), endpoint_known.string(), user_name,
                                    endpoint.port(), forward_port, sshd.port());
  if (!forward || !tw::testing::wait_for_listener(forward_port, 20)) {
    std::fprintf(stderr, "OpenSSH's remote forward did not come up\n");
    return 1;
  }

  const Json connection = {
      {"agentId", "bench"},      {"authorizedKey", agent.public_line + " agent@bench"},
      {"host", "127.0.0.1"},     {"hostPublicKey", endpoint.host_key().public_line},
      {"port", endpoint.port()}, {"remotePort", tunnel_port},
      {"username", user_name}};
  const Json peers = {{"answer", {{"tunnels", Json::array({connection})}}},
                      {"agentKey", agent.file.string()},
                      {"applicationHostKey", *host_line},
                      {"tunnelPort", tunnel_port},
                      {"forwardPort", forward_port},
                      {"sshdPort", sshd.port()},
                      {"sshdHostKey", sshd.host_key().public_line},
                      {"sshdUser", user_name}};
  std::cout << tw::protocol::encode_json(peers) << std::endl;

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  forward->kill_tree();
  return 0;
}
