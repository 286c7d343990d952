// The whole road through an agent tunnel, with real parts but the hosted service: a private X
// display with openbox, the control bridge and the desktop SSH server of this process, the real
// tesselwickctl, the tunnel supervisor registering with the service double, and a real OpenSSH
// sshd as the agent endpoint whose remote forward an OpenSSH client uses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/connector/client_key.h"
#include "app/connector/connector_state.h"
#include "app/connector/session_token.h"
#include "app/connector/tunnel_supervisor.h"
#include "app/control/desktop.h"
#include "app/control/png_check.h"
#include "app/host/bridge.h"
#include "app/host/ssh_server.h"
#include "app/platform/ssh_key_file.h"
#include "base/unique_fd.h"
#include "protocol/json.h"
#include "tests/e2e_tunnel/agent_sshd.h"
#include "tests/service_double/service_double.h"
#include "tests/support/connector_test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/matchers.h"
#include "tests/support/ssh_reply_peer.h"
#include "tests/support/tamper_relay.h"
#include "tests/support/x_display.h"

namespace tw {
namespace {

using ::tw::testing::IsOk;

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::AgentSshd;
using testing::free_loopback_port;
using testing::port_accepts;
using testing::wait_until;
namespace fs = std::filesystem;

constexpr const char* kPath = "/connectors/capabilities/computer";

class TunnelRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No session bus: the key files take the plain form, and nothing waits for a keyring.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw-no-bus", 1);
    display_ = new testing::XDisplay(true);
    service_ = new testing::ServiceDouble(false);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete display_;
  }

  void SetUp() override {
    service_->reset();
    bridge_ = std::make_unique<host::ControlBridge>([this] { return socket_.string(); },
                                                    control::platform_desktop());
    ASSERT_TRUE(bridge_->start());
    host::DesktopSshServerOptions options = host::default_desktop_ssh_server_options();
    options.pipe_name = socket_.string();
    options.cli_path = TESSELWICKCTL_PATH;
    auto server = host::start_desktop_ssh_server(data_, options);
    ASSERT_THAT(server, IsOk());
    server_ = std::move(*server);
    auto state = connector::load_or_create_connector_state(data_);
    ASSERT_THAT(state, IsOk());
    state_ = *state;
    ASSERT_TRUE(connector::store_connector_session(*app_, "session-e2e", cache_));

    auto client = connector::load_or_create_client_key(*app_);
    ASSERT_TRUE(client);
    client_line_ = *connector::client_public_key_openssh(*client);
    sshd_ = std::make_unique<AgentSshd>();
    sshd_->authorize({client_line_});
    agent_key_ = testing::generate_key(dir_.path(), "agent");
  }

  void TearDown() override {
    stop_supervisor();
    sshd_.reset();
    bridge_.reset();
  }

  void stop_supervisor() {
    if (!supervisor_.joinable()) return;
    // Off first, so the supervisor aborts its tunnels before it goes.
    const std::size_t before = puts().size();
    (void)connector::set_connection_enabled(*state_, false);
    wait_until([&] { return puts().size() > before; }, 15);
    supervisor_.request_stop();
    supervisor_.join();
  }

  // To sshd, or to `port` (a relay in front of it).
  json connection(const std::string& agent, int remote_port, const std::string& host_key,
                  int port = 0) {
    return {{"agentId", agent},
            {"authorizedKey", agent_key_.public_line + " agent@service"},
            {"host", "127.0.0.1"},
            {"hostPublicKey", host_key},
            {"port", port != 0 ? port : sshd_->port()},
            {"remotePort", remote_port},
            {"username", "root"}};
  }
  static json answer(std::vector<json> tunnels) {
    return {{"status", 200}, {"json", {{"tunnels", tunnels}}}};
  }

  void start_supervisor(connector::ConnectorClock* clock = nullptr) {
    connector::SupervisorSettings settings;
    settings.period = 1s;
    if (clock != nullptr) {
      settings.clock = clock;
      settings.period = 15s;  // the product's: only the test's clock moves it on
    }
    settings.session_cache = &cache_;
    settings.registration.base_url = [](std::string_view) -> Result<std::string> {
      return service_->http_base();
    };
    settings.report = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    connector::SupervisorContext context{app_,
                                         state_,
                                         server_.authorized_keys,
                                         state_->subscribe(),
                                         server_.address,
                                         std::move(settings)};
    supervisor_ = std::jthread([context = std::move(context)](std::stop_token stop) mutable {
      connector::computer_tunnel_supervisor(std::move(context), stop);
    });
  }

  // The switch on, and one agent behind sshd whose forward listens on `remote`.
  void tunnel_one_agent(int remote) {
    service_->set_default("PUT", kPath,
                          answer({connection("agent-1", remote, sshd_->host_key().public_line)}));
    ASSERT_TRUE(connector::set_connection_enabled(*state_, true));
    start_supervisor();
    ASSERT_TRUE(wait_until([&] { return port_accepts(remote); }, 20)) << sshd_->log();
  }

  // The agent's own OpenSSH client through sshd's forwarded port, strict about the desktop
  // SSH server's host key.
  ProcessOutput agent_ssh(int remote_port, const std::string& command) {
    const fs::path known = dir_.path() / "agent_known_hosts";
    std::ofstream(known) << "[localhost]:" << remote_port << " " << *host_public_key_openssh(data_)
                         << "\n";
    ProcessOptions options;
    options.program = "ssh";
    options.arguments = {"-F",
                         "/dev/null",
                         "-p",
                         std::to_string(remote_port),
                         "-i",
                         agent_key_.file.string(),
                         "-o",
                         "IdentitiesOnly=yes",
                         "-o",
                         "BatchMode=yes",
                         "-o",
                         "StrictHostKeyChecking=yes",
                         "-o",
                         "UserKnownHostsFile=" + known.string(),
                         "-o",
                         "GlobalKnownHostsFile=/dev/null",
                         "-o",
                         "ConnectTimeout=20",
                         "tesselwick@localhost",
                         command};
    auto ran = run_process(options, 60s);
    if (!ran) return ProcessOutput{255, "", ran.error().message, false};
    return *ran;
  }

  std::vector<testing::RecordedRequest> puts() {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : service_->requests()) {
      if (r.path == kPath) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has_line(const std::string& prefix) {
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  static testing::XDisplay* display_;
  static testing::ServiceDouble* service_;
  connector::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path socket_ = dir_.path() / "control.sock";
  std::shared_ptr<connector::testing::FakeApplication> app_ =
      std::make_shared<connector::testing::FakeApplication>("local.tesselwick.vorra", data_);
  std::unique_ptr<host::ControlBridge> bridge_;
  host::DesktopSshServerHandle server_;
  std::shared_ptr<connector::ConnectorState> state_;
  connector::SessionCache cache_;
  std::string client_line_;
  std::unique_ptr<AgentSshd> sshd_;
  testing::KeyPair agent_key_;
  testing::FakeClock clock_;  // outlives the supervisor, which TearDown ends
  std::jthread supervisor_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

testing::XDisplay* TunnelRoad::display_ = nullptr;
testing::ServiceDouble* TunnelRoad::service_ = nullptr;

// Another local user's crowd of silent connections to a port (silent_crowd.py as nobody).
class SilentCrowd {
 public:
  SilentCrowd(int port, int count) {
    ProcessOptions options;
    options.program = "setpriv";
    options.arguments = {"--reuid=nobody",     "--regid=nogroup", "--clear-groups",
                         "/usr/bin/python3",   SILENT_CROWD_PATH, std::to_string(port),
                         std::to_string(count)};
    options.pipe_stderr = false;
    options.kill_on_drop = true;
    auto spawned = Process::spawn(options);
    if (spawned) process_ = std::move(*spawned);
  }
  // Once the first connections are all open.
  bool holding() {
    if (!process_) return false;
    const UniqueFd out(process_->take_stdout());
    std::string said;
    char buffer[64];
    pollfd p{out.get(), POLLIN, 0};
    while (said.find('\n') == std::string::npos && poll(&p, 1, 60'000) == 1) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    return said == "holding\n";
  }

 private:
  std::optional<Process> process_;
};

// A newcomer of this process that is not a tunnel relay is closed before the server's greeting.
bool turned_away(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  pollfd p{s.get(), POLLIN, 0};
  if (poll(&p, 1, 20'000) != 1) return false;
  char c = 0;
  return ::read(s.get(), &c, 1) <= 0;
}

TEST_F(TunnelRoad, AnAgentUsesScreenInputAndShellThenTheSwitchTakesItAway) {
  const int remote = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(tunnel_one_agent(remote));

  auto screen = agent_ssh(remote, "tesselwickctl screen --json");
  ASSERT_EQ(screen.exit_code, 0u) << screen.err;
  const json reply = json::parse(screen.out);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["data"]["image"]["mimeType"], "image/png");
  const auto png =
      control::testing::base64_decode(reply["data"]["image"]["base64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  const auto summary = control::testing::png_summary(png->data(), png->size());
  ASSERT_TRUE(summary.has_value()) << "not a PNG";
  EXPECT_EQ(summary->width, 1920u);  // the Xvfb screen
  EXPECT_EQ(summary->height, 1080u);
  EXPECT_EQ(summary->chunks.back(), "IEND");

  // Typing through the tunnel lands in an xterm's file.
  const fs::path typed = dir_.path() / "typed.txt";
  display_->spawn({"xterm", "-u8", "-e", "sh", "-c", "cat > " + typed.string()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(typed); }, 20));
  // Mapped and focused by openbox before anything is typed.
  ASSERT_TRUE(wait_until([&] { return testing::client_window_focused(display_->name()); }, 20));
  auto type = agent_ssh(remote, "tesselwickctl type --text 'through the tunnel' --json");
  EXPECT_EQ(type.exit_code, 0u) << type.out << type.err;
  auto enter = agent_ssh(remote, "tesselwickctl press enter --json");
  EXPECT_EQ(enter.exit_code, 0u) << enter.out << enter.err;
  EXPECT_TRUE(wait_until(
      [&] { return connector::testing::read_text(typed) == "through the tunnel\n"; }, 10))
      << connector::testing::read_text(typed);

  auto shell = agent_ssh(remote, "echo shell-ok");
  EXPECT_EQ(shell.out, "shell-ok\n");

  // Switched off: the forwarded port closes and the agent's key no longer logs in.
  ASSERT_TRUE(connector::set_connection_enabled(*state_, false));
  ASSERT_TRUE(wait_until([&] { return !port_accepts(remote); }, 10));
  EXPECT_FALSE(server_.authorized_keys->contains(agent_key_.base64));
  auto direct = agent_ssh(server_.address.port, "echo should-not-run");
  EXPECT_NE(direct.exit_code, 0u);
  EXPECT_NE(direct.err.find("Permission denied"), std::string::npos) << direct.err;
  ASSERT_TRUE(wait_until([&] {
    return !puts().empty() && puts().back().body.find("\"enabled\":false") != std::string::npos;
  }));
  const json body = json::parse(puts().front().body);
  EXPECT_EQ(body["publicKey"], client_line_);
  EXPECT_EQ(body["sshHostPublicKey"], *host_public_key_openssh(data_));
  EXPECT_TRUE(lines().empty()) << lines().front();
}

TEST_F(TunnelRoad, AWrongHostKeyIsRefusedBeforeAnyLogin) {
  const int remote = free_loopback_port();
  const auto other = testing::generate_key(dir_.path(), "not-the-agent");
  service_->set_default("PUT", kPath, answer({connection("agent-1", remote, other.public_line)}));
  ASSERT_TRUE(connector::set_connection_enabled(*state_, true));
  start_supervisor();
  ASSERT_TRUE(
      wait_until([&] { return has_line("Tesselwick computer tunnel could not connect: "); }, 20));
  EXPECT_EQ(lines().front(), "Tesselwick computer tunnel could not connect: Unknown server key");
  EXPECT_EQ(sshd_->log().find("userauth-request"), std::string::npos) << sshd_->log();
  EXPECT_FALSE(port_accepts(remote));
}

// A relay between the tunnel and an sshd that speaks AES-GCM alone flips one bit of sshd's
// first packet after the key exchange, on every connection: the tunnel ends the connection at
// that packet, before sshd does, so it never logs in nor forwards.
TEST_F(TunnelRoad, AnAlteredAesGcmPacketFromTheEndpointEndsTheConnectionBeforeLogin) {
  sshd_ = std::make_unique<AgentSshd>(std::vector<std::string>{"Ciphers aes256-gcm@openssh.com"});
  sshd_->authorize({client_line_});
  const int remote = free_loopback_port();
  for (const auto spot :
       {testing::TamperRelay::Spot::kCiphertext, testing::TamperRelay::Spot::kTag}) {
    SCOPED_TRACE(spot == testing::TamperRelay::Spot::kTag ? "tag" : "ciphertext");
    testing::TamperRelay relay(sshd_->port(), testing::TamperRelay::Direction::kToClient, spot, 0);
    ASSERT_NE(relay.port(), 0);
    service_->set_default(
        "PUT", kPath,
        answer({connection("agent-1", remote, sshd_->host_key().public_line, relay.port())}));
    ASSERT_TRUE(connector::set_connection_enabled(*state_, true));
    start_supervisor();
    EXPECT_EQ(relay.closed_by_victim(30), std::optional<bool>(true));
    stop_supervisor();
    EXPECT_EQ(sshd_->log().find("Accepted publickey"), std::string::npos) << sshd_->log();
    EXPECT_FALSE(port_accepts(remote));
  }
}

TEST_F(TunnelRoad, ADroppedAgentLosesItsTunnelWhileTheOtherKeepsWorking) {
  const int first = free_loopback_port();
  const int second = free_loopback_port();
  const std::string key = sshd_->host_key().public_line;
  service_->script(
      "PUT", kPath,
      {answer({connection("agent-1", first, key), connection("agent-2", second, key)}),
       answer({connection("agent-1", first, key), connection("agent-2", second, key)})});
  service_->set_default("PUT", kPath, answer({connection("agent-2", second, key)}));
  ASSERT_TRUE(connector::set_connection_enabled(*state_, true));
  start_supervisor();
  ASSERT_TRUE(wait_until([&] { return port_accepts(first) && port_accepts(second); }, 20));

  // A session of agent 2 spans the cycle that drops agent 1.
  ProcessOutput long_running;
  std::jthread agent2([&] { long_running = agent_ssh(second, "sleep 4; echo still-here"); });
  ASSERT_TRUE(wait_until([&] { return !port_accepts(first); }, 15));
  agent2.join();
  EXPECT_EQ(long_running.out, "still-here\n") << long_running.err;
  EXPECT_TRUE(port_accepts(second));
  EXPECT_EQ(agent_ssh(second, "echo again").out, "again\n");
  EXPECT_TRUE(lines().empty());
}

TEST_F(TunnelRoad, AKilledEndpointIsReconnectedOnALaterCycle) {
  const int remote = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(tunnel_one_agent(remote));
  EXPECT_EQ(agent_ssh(remote, "echo before").out, "before\n");

  sshd_->kill();
  ASSERT_TRUE(
      wait_until([&] { return has_line("Tesselwick computer tunnel could not connect: "); }, 20));
  sshd_->start();
  ASSERT_TRUE(wait_until([&] { return port_accepts(remote); }, 20)) << sshd_->log();
  EXPECT_EQ(agent_ssh(remote, "echo after").out, "after\n");
}

// An endpoint that sends each request itself reads the tunnel's answers as they are on the wire
// (the table "tunnel_endpoint" of tests/support/ssh_reply_tables.json): keepalives of any name
// answered as a success, the host-key announcement read without a reply, everything else
// refused, and nothing at all where no reply is wanted.
TEST_F(TunnelRoad, TheEndpointsRequestsGetTheirAnswersOnTheWire) {
  const auto host_key = testing::generate_key(dir_.path(), "endpoint");
  testing::SshReplyPeer endpoint({"endpoint", host_key.file.string(), "tunnel_endpoint"});
  const int port = endpoint.port();
  ASSERT_NE(port, 0);
  json listed = connection("agent-1", free_loopback_port(), host_key.public_line);
  listed["port"] = port;
  service_->set_default("PUT", kPath, answer({listed}));
  ASSERT_TRUE(connector::set_connection_enabled(*state_, true));
  start_supervisor();
  const auto result = endpoint.result();
  ASSERT_TRUE(result.is_object()) << (lines().empty() ? "no result" : lines().front());
  EXPECT_EQ(result["rows"], 15);
  EXPECT_EQ(result["mismatches"], json::array()) << result["mismatches"].dump(1);
}

// A loaded machine of two cores: the calling thread (and so every thread and process it starts
// from now on) keeps to two of the cores it may use, which four spinning threads keep busy. The
// threads end and the cores come back with the object.
class TwoBusyCores {
 public:
  TwoBusyCores() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int core = 0, taken = 0; core < CPU_SETSIZE && taken < 2; ++core) {
      if (CPU_ISSET(core, &before_)) {
        CPU_SET(core, &two);
        ++taken;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
    for (int i = 0; i < 4; ++i) {
      spinners_.emplace_back([](std::stop_token stop) {
        std::atomic<std::uint64_t> spin{0};
        while (!stop.stop_requested()) spin.fetch_add(1, std::memory_order_relaxed);
      });
    }
  }
  ~TwoBusyCores() {
    spinners_.clear();
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
  std::vector<std::jthread> spinners_;
};

// Two endpoints on a loaded machine, six failed registrations, then a good one: both forwards
// listen in that cycle, with no further cycle and no failed tunnel. The supervisor's clock is
// the test's, so no cycle comes unless the test moves it on.
TEST_F(TunnelRoad, OnALoadedMachineBothForwardsComeUpInTheFirstGoodCycle) {
  TwoBusyCores load;  // the second endpoint, the supervisor and its tunnels share them
  ASSERT_TRUE(load.pinned());
  AgentSshd other;
  other.authorize({client_line_});
  const int first = free_loopback_port();
  const int second = free_loopback_port();
  json second_agent = connection("agent-2", second, other.host_key().public_line);
  second_agent["port"] = other.port();
  const json failed = {{"status", 503}, {"body", "busy"}};
  service_->script("PUT", kPath, std::vector<json>(6, failed));
  service_->set_default(
      "PUT", kPath,
      answer({connection("agent-1", first, sshd_->host_key().public_line), second_agent}));
  ASSERT_TRUE(connector::set_connection_enabled(*state_, true));

  testing::FakeClock& clock = clock_;
  start_supervisor(&clock);
  for (std::uint64_t cycle = 1; cycle <= 6; ++cycle) {
    ASSERT_TRUE(clock.await_waits(cycle, 300s));
    clock.advance(15s);
  }
  ASSERT_TRUE(clock.await_waits(7, 300s));
  ASSERT_EQ(puts().size(), 7u);
  // The forwards listen, or a tunnel gives up: whichever comes first.
  const auto tunnel_failed = [&] {
    return has_line("Tesselwick computer tunnel could not connect: ");
  };
  EXPECT_TRUE(wait_until(
      [&] { return (port_accepts(first) && port_accepts(second)) || tunnel_failed(); }, 300));
  EXPECT_FALSE(tunnel_failed()) << lines().back();
  EXPECT_TRUE(port_accepts(first) && port_accepts(second));
  EXPECT_EQ(clock.waits_begun(), 7u);
}

// Another local user fills the desktop SSH server's door with connections that never log in,
// and reopens each one the server closes; the agent's logins through its tunnel still get in,
// every one of them.
TEST_F(TunnelRoad, AnotherUsersSilentCrowdNeverLocksTheAgentOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the crowd runs as another user, which needs root";
  const int remote = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(tunnel_one_agent(remote));

  for (const int size : {150, 1000}) {
    SCOPED_TRACE(size);
    SilentCrowd crowd(server_.address.port, size);
    ASSERT_TRUE(crowd.holding());
    // The door is full for everyone else.
    ASSERT_TRUE(wait_until([&] { return turned_away(server_.address.port); }, 30));
    for (int i = 0; i < 5; ++i) {
      const std::string word = "through-" + std::to_string(i);
      const auto login = agent_ssh(remote, "echo " + word);
      EXPECT_EQ(login.exit_code, 0u) << login.err;
      EXPECT_EQ(login.out, word + "\n");
    }
  }
  EXPECT_TRUE(lines().empty()) << lines().front();
}

}  // namespace
}  // namespace tw
