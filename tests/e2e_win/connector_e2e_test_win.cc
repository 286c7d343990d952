// The connector's network side under wine, against real peers on the Linux side that
// connector_under_wine.sh starts: the service double over HTTPS (its test CA in the user's Root
// store, or not) and OpenSSH's sshd as an agent endpoint.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/connector/client_key.h"
#include "app/connector/connector_state.h"
#include "app/connector/registration.h"
#include "app/connector/session_token.h"
#include "app/connector/sign_in.h"
#include "app/connector/tunnel.h"
#include "app/connector/tunnel_supervisor.h"
#include "app/platform/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/wait_until.h"

namespace tw {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The double's control API on its plain HTTP port, through our own client.
class ServiceDouble {
 public:
  ServiceDouble() : http_(env("TW_E2E_SERVICE_HTTP")), https_(env("TW_E2E_SERVICE_HTTPS")) {}

  bool configured() const { return !http_.empty() && !https_.empty(); }
  const std::string& https() const { return https_; }

  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) {
    HttpRequest request;
    request.method = method;
    request.url = http_ + "/_double" + path;
    if (!body.is_null()) request.json_body = body.dump();
    auto sent = client_.send(request);
    if (!sent || !sent->success()) {
      ADD_FAILURE() << "the double's control " << path
                    << " failed: " << (sent ? std::to_string(sent->status) : sent.error().message);
      return nullptr;
    }
    return nlohmann::json::parse(sent->body);
  }
  void reset() { control("POST", "/reset", nlohmann::json::object()); }
  nlohmann::json requests() { return control("GET", "/requests"); }

 private:
  std::string http_;
  std::string https_;
  HttpClient client_;
};

HttpRequest revoke(const ServiceDouble& service, const std::string& token) {
  HttpRequest request;
  request.url = service.https() + "/connectors/session/revoke";
  request.bearer = token;
  request.headers = {{"tesselwick-connector-protocol-version", "1"}};
  return request;
}

class WinHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.configured()) GTEST_SKIP() << "run through tests/e2e_win/connector_under_wine.sh";
    service_.reset();
  }
  ServiceDouble service_;
};

// Run before the test CA is in the Root store: the connection fails at the certificate check,
// and the credential never reaches the server. (Windows names the certificate problem; wine
// reports every failed check as a secure channel error.)
TEST_F(WinHttps, UntrustedServerIsRefusedBeforeTheRequest) {
  HttpClient client;
  const HttpRequest request = revoke(service_, "never-sent");
  auto sent = client.send(request);
  ASSERT_FALSE(sent) << "status " << sent->status;
  EXPECT_TRUE(sent.error().message.starts_with("request to " + request.url + " failed: the se"))
      << sent.error().message;
  EXPECT_EQ(sent.error().message.find("never-sent"), std::string::npos);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(WinHttps, TrustedServerGetsTheBearerRequest) {
  HttpClient client;
  auto sent = client.send(revoke(service_, "session-token"));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 200);
  const auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 1u) << recorded.dump();
  EXPECT_TRUE(recorded[0]["tls"].get<bool>());
  EXPECT_EQ(recorded[0]["path"], "/connectors/session/revoke");
  const auto headers = recorded[0]["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      nlohmann::json::array({"Authorization", "Bearer session-token"})),
            headers.end())
      << headers.dump();
}

TEST_F(WinHttps, RedirectIsNotFollowed) {
  service_.control("POST", "/script",
                   {{"method", "PUT"},
                    {"path", "/connectors/capabilities/computer"},
                    {"answers",
                     {{{"status", 307},
                       {"headers", {{"Location", service_.https() + "/connectors/session/revoke"}}},
                       {"body", "elsewhere"}}}}});
  HttpClient client;
  HttpRequest request;
  request.method = "PUT";
  request.url = service_.https() + "/connectors/capabilities/computer";
  request.bearer = "session-token";
  request.json_body = "{}";
  auto sent = client.send(request);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->status, 307);
  EXPECT_EQ(sent->body, "elsewhere");
  EXPECT_EQ(service_.requests().size(), 1u);
}

// --- The connector's road to an agent: session, registration over HTTPS, the tunnel to sshd.

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() /
            ("tw-e2e-win-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Application : public connector::ConnectorApplication {
 public:
  explicit Application(fs::path folder) : folder_(std::move(folder)) {}
  std::string identifier() const override { return std::string(connector::kReleaseIdentifier); }
  Result<fs::path> data_directory() const override { return folder_; }
  Status open_url(const std::string& url) const override {
    opened.push_back(url);
    return {};
  }
  mutable std::vector<std::string> opened;

 private:
  fs::path folder_;
};

struct Socket {
  SOCKET s = INVALID_SOCKET;
  explicit Socket(SOCKET value) : s(value) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The desktop SSH server's stand-in: echoes what each connection sends.
class EchoServer {
 public:
  EchoServer()
      : server_([](tw::testing::LoopbackServer::Connection& c) {
          char buffer[4096];
          for (long got; (got = c.receive(buffer, sizeof buffer)) > 0;) {
            if (!c.send(std::string_view(buffer, static_cast<std::size_t>(got)))) return;
          }
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  tw::testing::LoopbackServer server_;
};

int free_port() {
  Socket probe(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = loopback(0);
  int size = sizeof address;
  ::bind(probe.s, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(probe.s, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// What comes back through sshd's forwarded port, or the empty text.
std::string echo_through(int port, const std::string& text) {
  Socket client(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address = loopback(port);
  if (::connect(client.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  DWORD limit = 10000;
  setsockopt(client.s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
             sizeof limit);
  if (::send(client.s, text.data(), static_cast<int>(text.size()), 0) != int(text.size())) {
    return {};
  }
  std::string back;
  char buffer[256];
  while (back.size() < text.size()) {
    const int got = ::recv(client.s, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    back.append(buffer, static_cast<std::size_t>(got));
  }
  return back;
}

// The service's answer to a registration that lists one agent connection.
nlohmann::json registration_answer(const connector::Connection& c) {
  return {{"status", 200},
          {"json",
           {{"tunnels",
             {{{"agentId", c.agentId},
               {"authorizedKey", c.authorizedKey},
               {"host", c.host},
               {"hostPublicKey", c.hostPublicKey},
               {"port", c.port},
               {"remotePort", c.remotePort},
               {"username", c.username}}}}}}};
}

class WinConnector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.configured() || env("TW_E2E_SSHD_PORT").empty()) {
      GTEST_SKIP() << "run through tests/e2e_win/connector_under_wine.sh";
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    service_.reset();
  }

  connector::Connection agent(const std::string& host_key) const {
    connector::Connection c;
    c.agentId = "agent-1";
    c.authorizedKey =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGJhc2U2NGJhc2U2NGJhc2U2NGJhc2U2NGJhc2U2";
    c.host = "127.0.0.1";
    c.hostPublicKey = host_key;
    c.port = static_cast<std::uint16_t>(std::stoi(env("TW_E2E_SSHD_PORT")));
    c.remotePort = static_cast<std::uint16_t>(free_port());
    c.username = env("TW_E2E_SSHD_USER");
    return c;
  }

  // The agent takes `key`, registration lists `listed`, and the connection switch is on.
  std::shared_ptr<connector::ConnectorState> switch_on_for(const connector::Connection& listed,
                                                           const SshKey& key) {
    std::ofstream(env("TW_E2E_SSHD_AUTHORIZED_KEYS"), std::ios::binary)
        << *connector::client_public_key_openssh(key) << "\n";
    service_.control("POST", "/default",
                     {{"method", "PUT"},
                      {"path", "/connectors/capabilities/computer"},
                      {"answer", registration_answer(listed)}});
    auto state = connector::load_or_create_connector_state(folder_.path());
    if (!state) {
      ADD_FAILURE() << state.error().message;
      return nullptr;
    }
    EXPECT_TRUE(connector::set_connection_enabled(**state, true));
    return *state;
  }

  // The supervisor on a thread of its own, a cycle a second, registering with the double.
  std::jthread supervise(std::shared_ptr<Application> app,
                         const std::shared_ptr<connector::ConnectorState>& state,
                         std::shared_ptr<AuthorizedKeySet> keys, LoopbackAddress desktop,
                         connector::SessionCache& cache, connector::LineSink report = {}) {
    connector::SupervisorSettings settings;
    settings.period = std::chrono::seconds(1);
    settings.session_cache = &cache;
    settings.registration.base_url = [this](std::string_view) -> Result<std::string> {
      return service_.https();
    };
    settings.report = std::move(report);
    connector::SupervisorContext context{std::move(app),     state,   std::move(keys),
                                         state->subscribe(), desktop, std::move(settings)};
    return std::jthread([context = std::move(context)](std::stop_token stop) mutable {
      connector::computer_tunnel_supervisor(std::move(context), stop);
    });
  }

  ServiceDouble service_;
  Folder folder_;
  Application app_{folder_.path()};
};

TEST_F(WinConnector, RegistersOverHttpsAndTunnelsToTheAgent) {
  // The session token under DPAPI: what a new process reads back from the file.
  ASSERT_TRUE(connector::store_connector_session(app_, "session-token"));
  connector::SessionCache fresh;
  auto token = connector::load_connector_session(app_, fresh);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->value_or(""), "session-token");
  {
    std::ifstream file(folder_.path() / "session", std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(file)), {});
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("session-token"), std::string::npos);
  }

  auto key = connector::load_or_create_client_key(app_);
  ASSERT_TRUE(key) << key.error().message;
  auto public_key = connector::client_public_key_openssh(*key);
  ASSERT_TRUE(public_key) << public_key.error().message;
  std::ofstream(env("TW_E2E_SSHD_AUTHORIZED_KEYS"), std::ios::binary) << *public_key << "\n";

  const connector::Connection expected = agent(env("TW_E2E_SSHD_HOST_KEY"));
  service_.control("POST", "/script",
                   {{"method", "PUT"},
                    {"path", "/connectors/capabilities/computer"},
                    {"answers", nlohmann::json::array({registration_answer(expected)})}});
  auto state = connector::load_or_create_connector_state(folder_.path());
  ASSERT_TRUE(state) << state.error().message;
  connector::RegistrationSettings settings;
  settings.base_url = [&](std::string_view) -> Result<std::string> { return service_.https(); };
  auto registered = connector::register_computer_connector(app_, **state, **token, settings);
  ASSERT_TRUE(registered) << registered.error().message;
  ASSERT_EQ(registered->tunnels.size(), 1u);
  EXPECT_EQ(registered->tunnels[0], expected);
  const auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0]["tls"].get<bool>());
  const auto body = nlohmann::json::parse(recorded[0]["body"].get<std::string>());
  EXPECT_EQ(body["publicKey"], *public_key);

  EchoServer desktop;
  Result<connector::TunnelEnd> ended = make_error("not run");
  auto copy = connector::copy_client_key(*key);
  ASSERT_TRUE(copy);
  std::jthread tunnel([&](std::stop_token stop) {
    ended = connector::connect_agent_tunnel(registered->tunnels[0], *copy,
                                            LoopbackAddress{"127.0.0.1", desktop.port()}, stop);
  });
  // sshd listens on the forwarded port once the tunnel's forward request is granted.
  std::string echoed;
  tw::testing::wait_until(
      [&] { return !(echoed = echo_through(expected.remotePort, "through the tunnel")).empty(); },
      60);
  tunnel.request_stop();
  tunnel.join();
  EXPECT_EQ(echoed, "through the tunnel");
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, connector::TunnelEnd::kAborted);
}

// The endpoint is ssh_reply_peer.py on Linux, which sends each request itself and writes what
// the tunnel answered (the table "tunnel_endpoint") to a file; the supervisor finds it through
// the double's answer.
TEST_F(WinConnector, TheEndpointsRequestsGetTheirAnswersOnTheWire) {
  const std::string result_file = env("TW_E2E_REPLY_PEER_RESULT");
  ASSERT_FALSE(result_file.empty()) << "run through tests/e2e_win/connector_under_wine.sh";
  auto app = std::make_shared<Application>(folder_.path());
  connector::SessionCache cache;
  ASSERT_TRUE(connector::store_connector_session(*app, "session-token", cache));
  auto key = connector::load_or_create_client_key(*app);
  ASSERT_TRUE(key) << key.error().message;
  connector::Connection listed = agent(env("TW_E2E_REPLY_PEER_HOST_KEY"));
  listed.port = static_cast<std::uint16_t>(std::stoi(env("TW_E2E_REPLY_PEER_PORT")));
  const auto state = switch_on_for(listed, *key);
  ASSERT_TRUE(state);

  EchoServer desktop;
  std::jthread supervisor = supervise(app, state, std::make_shared<AuthorizedKeySet>(),
                                      LoopbackAddress{"127.0.0.1", desktop.port()}, cache);
  // The peer's result is its second line, after its port.
  std::string result;
  EXPECT_TRUE(tw::testing::wait_until(
      [&] {
        std::ifstream file(result_file, std::ios::binary);
        std::string line;
        std::getline(file, line);
        return std::getline(file, result) && !result.empty();
      },
      300));
  supervisor.request_stop();
  supervisor.join();
  const auto replies = nlohmann::json::parse(result, nullptr, false);
  ASSERT_TRUE(replies.is_object()) << result;
  EXPECT_EQ(replies["rows"], 15);
  EXPECT_EQ(replies["mismatches"], nlohmann::json::array()) << replies["mismatches"].dump(1);
}

// The supervisor follows the switch: on, it registers and keeps the agent's tunnel with its key
// in the set; off, the tunnel and the key go.
TEST_F(WinConnector, SupervisorFollowsTheSwitch) {
  auto app = std::make_shared<Application>(folder_.path());
  connector::SessionCache cache;
  ASSERT_TRUE(connector::store_connector_session(*app, "session-token", cache));
  auto key = connector::load_or_create_client_key(*app);
  ASSERT_TRUE(key) << key.error().message;
  const connector::Connection expected = agent(env("TW_E2E_SSHD_HOST_KEY"));
  const auto state = switch_on_for(expected, *key);
  ASSERT_TRUE(state);

  EchoServer desktop;
  auto keys = std::make_shared<AuthorizedKeySet>();
  std::mutex mutex;
  std::vector<std::string> lines;
  std::jthread supervisor =
      supervise(app, state, keys, LoopbackAddress{"127.0.0.1", desktop.port()}, cache,
                [&](const std::string& line) {
                  std::lock_guard lock(mutex);
                  lines.push_back(line);
                });

  const std::string agent_key = "AAAAC3NzaC1lZDI1NTE5AAAAIGJhc2U2NGJhc2U2NGJhc2U2NGJhc2U2NGJhc2U2";
  std::string echoed;
  tw::testing::wait_until(
      [&] { return !(echoed = echo_through(expected.remotePort, "supervised")).empty(); }, 60);
  EXPECT_EQ(echoed, "supervised");
  EXPECT_TRUE(keys->contains(agent_key));

  ASSERT_TRUE(connector::set_connection_enabled(*state, false));
  EXPECT_TRUE(
      tw::testing::wait_until([&] { return echo_through(expected.remotePort, "x").empty(); }, 60));
  EXPECT_FALSE(keys->contains(agent_key));
  supervisor.request_stop();
  supervisor.join();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// Open connections to any of `peer_ports`, whichever process holds them (wine names none): a
// connection in TIME_WAIT is no process's any more. Only this test connects to these ports.
int connections_to(const std::vector<int>& peer_ports) {
  std::vector<char> table;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    table.resize(size);
    rc = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) {
    ADD_FAILURE() << "GetExtendedTcpTable failed: " << rc;
    return -1;
  }
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  int count = 0;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    const int peer = ntohs(static_cast<u_short>(row.dwRemotePort));
    if (row.dwState != MIB_TCP_STATE_TIME_WAIT && row.dwState != MIB_TCP_STATE_LISTEN &&
        std::find(peer_ports.begin(), peer_ports.end(), peer) != peer_ports.end()) {
      ++count;
    }
  }
  return count;
}

// Every socket a tunnel opens is closed when the tunnel ends: ten tunnels whose key the agent
// refuses, then one that the supervisor ends once the registration no longer lists its agent.
TEST_F(WinConnector, LeavesNoSocketBehindWhenItEndsATunnel) {
  auto app = std::make_shared<Application>(folder_.path());
  connector::SessionCache cache;
  ASSERT_TRUE(connector::store_connector_session(*app, "session-token", cache));
  auto key = connector::load_or_create_client_key(*app);
  ASSERT_TRUE(key) << key.error().message;
  EchoServer desktop;
  const LoopbackAddress server{"127.0.0.1", desktop.port()};
  // The tunnel's connections: its session to the agent and its relays to the desktop.
  const std::vector<int> tunnel = {std::stoi(env("TW_E2E_SSHD_PORT")), desktop.port()};
  const auto all_closed = [&] { return connections_to(tunnel) == 0; };
  ASSERT_TRUE(tw::testing::wait_until(all_closed, 30)) << connections_to(tunnel) << " open";

  std::ofstream(env("TW_E2E_SSHD_AUTHORIZED_KEYS"), std::ios::binary | std::ios::trunc);
  const connector::Connection expected = agent(env("TW_E2E_SSHD_HOST_KEY"));
  for (int i = 0; i < 10; ++i) {
    auto ended = connector::connect_agent_tunnel(expected, *key, server, {});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "Agent rejected the computer SSH client key");
  }
  EXPECT_TRUE(tw::testing::wait_until(all_closed, 30)) << connections_to(tunnel) << " open";

  const auto state = switch_on_for(expected, *key);
  ASSERT_TRUE(state);
  std::jthread supervisor =
      supervise(app, state, std::make_shared<AuthorizedKeySet>(), server, cache);
  ASSERT_TRUE(tw::testing::wait_until(
      [&] { return echo_through(expected.remotePort, "listed") == "listed"; }, 60));
  EXPECT_GT(connections_to(tunnel), 0);  // the count sees the tunnel's connections

  service_.control(
      "POST", "/default",
      {{"method", "PUT"},
       {"path", "/connectors/capabilities/computer"},
       {"answer", {{"status", 200}, {"json", {{"tunnels", nlohmann::json::array()}}}}}});
  EXPECT_TRUE(
      tw::testing::wait_until([&] { return echo_through(expected.remotePort, "x").empty(); }, 60));
  EXPECT_TRUE(tw::testing::wait_until(all_closed, 30)) << connections_to(tunnel) << " open";
  supervisor.request_stop();
  supervisor.join();
}

TEST_F(WinConnector, SignsInOverHttps) {
  service_.control(
      "POST", "/script",
      {{"method", "POST"},
       {"path", "/auth/device/token"},
       {"answers",
        {{{"status", 400},
          {"json", {{"error", "authorization_pending"}, {"error_description", "Waiting."}}}},
         {{"status", 200}, {"json", {{"access_token", "access"}}}}}}});
  auto state = connector::load_or_create_connector_state(folder_.path());
  ASSERT_TRUE(state) << state.error().message;
  connector::AuthorizationRequest request;
  request.deviceCode = "device-code";
  request.requestedConnectorId = "connector-00000000-0000-4000-8000-000000000000";
  request.expiresIn = 60;
  request.intervalMs = 10;
  request.verificationUrl = service_.https() + "/device?code=ABCD";
  connector::SignInSettings settings;
  settings.base_url = [&](std::string_view) -> Result<std::string> { return service_.https(); };
  connector::SessionCache cache;
  settings.session_cache = &cache;
  auto signed_in = connector::run_connector_authorization(app_, **state, request, settings);
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(app_.opened, std::vector<std::string>{request.verificationUrl});
  auto identity = connector::read_connector_identity(**state);
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(identity->ownerUserId, std::optional<std::string>("user-1"));
  connector::SessionCache fresh;
  auto token = connector::load_connector_session(app_, fresh);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->value_or(""), "double-session-token");
  const auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 3u) << recorded.dump();
  for (const auto& r : recorded) EXPECT_TRUE(r["tls"].get<bool>());
  EXPECT_EQ(recorded[2]["path"], "/connectors/authorizations/exchange");
}

TEST_F(WinConnector, AnotherHostKeyIsRefusedBeforeLogin) {
  auto key = connector::load_or_create_client_key(app_);
  ASSERT_TRUE(key) << key.error().message;
  const std::string other =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  auto ended =
      connector::connect_agent_tunnel(agent(other), *key, LoopbackAddress{"127.0.0.1", 9}, {});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Unknown server key");
}

// A user name from the service that a shell would read as more than a name is refused before
// any login, with the agent's key listed: the library on mbedTLS checks it too.
TEST_F(WinConnector, AUserNameWithShellMetacharactersIsRefusedBeforeLogin) {
  auto key = connector::load_or_create_client_key(app_);
  ASSERT_TRUE(key) << key.error().message;
  std::ofstream(env("TW_E2E_SSHD_AUTHORIZED_KEYS"), std::ios::binary | std::ios::trunc)
      << *connector::client_public_key_openssh(*key) << "\n";
  connector::Connection c = agent(env("TW_E2E_SSHD_HOST_KEY"));
  c.username += ";id";
  EchoServer desktop;
  auto ended =
      connector::connect_agent_tunnel(c, *key, LoopbackAddress{"127.0.0.1", desktop.port()}, {});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message,
            "Invalid user name: it holds a character that a shell treats specially");
}

// A relay in front of an sshd that speaks AES-GCM alone flips one bit of sshd's first packet
// after the key exchange (connector_under_wine.sh starts both and checks that the tunnel closed
// the connection first): the tunnel ends before it logs in, with an error.
TEST_F(WinConnector, AnAlteredAesGcmPacketEndsTheTunnelBeforeLogin) {
  if (env("TW_E2E_TAMPER_PORT").empty()) GTEST_SKIP() << "run with a tampering relay";
  auto key = connector::load_or_create_client_key(app_);
  ASSERT_TRUE(key) << key.error().message;
  std::ofstream(env("TW_E2E_GCM_SSHD_AUTHORIZED_KEYS"), std::ios::binary | std::ios::trunc)
      << *connector::client_public_key_openssh(*key) << "\n";
  connector::Connection tampered = agent(env("TW_E2E_GCM_SSHD_HOST_KEY"));
  tampered.port = static_cast<std::uint16_t>(std::stoi(env("TW_E2E_TAMPER_PORT")));
  EchoServer desktop;
  auto ended = connector::connect_agent_tunnel(tampered, *key,
                                               LoopbackAddress{"127.0.0.1", desktop.port()}, {});
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().message, "Agent rejected the computer SSH client key");
}

// The hand-made agent endpoints that connector_under_wine.sh starts (endpoint_peer.py), one
// per scenario, each named in TW_E2E_PEER_<SCENARIO> as "<port> <host key line>"; the script
// checks what each one printed of the tunnel's answers.
class WinEndpointPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("TW_E2E_PEER_WINDOW").empty()) {
      GTEST_SKIP() << "run through tests/e2e_win/connector_under_wine.sh";
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    auto key = connector::load_or_create_client_key(app_);
    ASSERT_TRUE(key) << key.error().message;
    key_ = std::move(*key);
  }

  static connector::Connection peer(const char* variable) {
    const std::string named = env(variable);
    const auto space = named.find(' ');
    connector::Connection c;
    c.agentId = "agent-1";
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(std::stoi(named.substr(0, space)));
    c.hostPublicKey = named.substr(space + 1);
    c.username = "agent";
    c.remotePort = 2222;
    return c;
  }
  Result<connector::TunnelEnd> tunnel(const char* variable, std::uint16_t desktop) {
    return connector::connect_agent_tunnel(peer(variable), key_, {"127.0.0.1", desktop}, {});
  }

  Folder folder_;
  Application app_{folder_.path()};
  SshKey key_;
};

TEST_F(WinEndpointPeer, ChannelsWhosePacketsCannotCarryDataAreRefused) {
  tw::testing::LoopbackServer desktop([](tw::testing::LoopbackServer::Connection& c) {
    if (c.receive_exactly(4) == "ping") c.send("pong");
    (void)c.receive_to_end();
  });
  (void)tunnel("TW_E2E_PEER_SMALL_PACKET", desktop.port());
  EXPECT_EQ(desktop.accepted(), 2);  // a refused channel never reached the desktop
}

TEST_F(WinEndpointPeer, AnEndpointThatIgnoresTheWindowIsDisconnected) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tw::testing::LoopbackServer desktop(
      [released](tw::testing::LoopbackServer::Connection&) { released.wait(); });
  const auto ended = tunnel("TW_E2E_PEER_WINDOW", desktop.port());
  release.set_value();
  ASSERT_FALSE(ended);
  const std::string& text = ended.error().message;
  EXPECT_EQ(text.rfind("channel ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(": peer ignored channel window")) << text;
}

TEST_F(WinEndpointPeer, DataAfterTheEndpointClosedAChannelNeverReachesTheDesktop) {
  std::promise<std::string> relayed;
  tw::testing::LoopbackServer desktop(
      [&](tw::testing::LoopbackServer::Connection& c) { relayed.set_value(c.receive_to_end()); });
  (void)tunnel("TW_E2E_PEER_CLOSED", desktop.port());
  auto got = relayed.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(got.get(), "before");
}

TEST_F(WinEndpointPeer, AGroupSmallerThanAskedForEndsTheTunnelSayingWhy) {
  std::vector<std::string> lines;
  auto copy = connector::copy_client_key(key_);
  ASSERT_TRUE(copy);
  connector::run_tunnel_task(peer("TW_E2E_PEER_GROUP"), std::move(*copy), {"127.0.0.1", 9}, {}, {},
                             [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{std::string(connector::kTunnelFailurePrefix) +
                                            "Invalid dh group parameter p: 2048 not in "
                                            "[3072:8192]"});
}

// A tunnel's thread sees its stop and ends, and with it its stop callback, while the thread that
// asked for the stop may still be inside that callback raising the tunnel's wake. The end waits
// for the callback and must come back once it is done, however short the callback is.
TEST(WinStopCallback, EndComesBackWhenItRacesTheRunningCallback) {
  constexpr int kRounds = 3000;
  std::stop_source* current = nullptr;
  std::atomic<int> began{0}, registered{0}, ended{0};
  // Like the tunnel's own thread: one callback a round, ended as soon as the stop shows; between
  // rounds it ends when the test leaves early.
  std::jthread owner([&](std::stop_token left) {
    for (int round = 1; round <= kRounds; ++round) {
      while (began.load() < round) {
        if (left.stop_requested()) return;
        std::this_thread::yield();
      }
      {
        const std::stop_callback on_stop(current->get_token(), [round] {
          // A raise takes a few microseconds, more or less: the end lands at every point of it.
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::microseconds(round % 50);
          while (std::chrono::steady_clock::now() < until) {
          }
        });
        registered.store(round);
        while (!current->stop_requested()) {
        }
      }
      ended.store(round);
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    // A round takes about a millisecond; one that has not ended by far later never will.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::stop_source source;
    current = &source;
    began.store(round);
    while (registered.load() < round) std::this_thread::yield();
    source.request_stop();
    while (ended.load() < round) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The owner thread never comes back, so nothing can join it: the run ends here.
        std::fprintf(stderr, "a stop callback's end never came back (round %d of %d)\n", round,
                     kRounds);
        std::fflush(stderr);
        std::_Exit(1);
      }
      std::this_thread::yield();
    }
  }
  owner.join();
}

}  // namespace
}  // namespace tw
