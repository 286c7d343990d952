#include "app/connector/tunnel.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/connector/client_key.h"
#include "app/connector/tunnel_socket.h"
#include "app/platform/process.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "tests/e2e_tunnel/agent_sshd.h"
#include "tests/support/connector_test_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/matchers.h"
#include "tests/support/occurrences.h"
#include "tests/support/sanitizer.h"
#include "tests/support/tcp_probe.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_credit.h"

// Every close of a descriptor that is not open: a second close of one number, which in a
// busy process closes what another thread has since been given.
std::atomic<int> g_closes_of_closed{0};
// A sanitizer's own close, where one is linked in: its descriptor bookkeeping must still see
// every close.
extern "C" int __interceptor_close(int fd) __attribute__((weak));
extern "C" int close(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  const int rc = __interceptor_close != nullptr ? __interceptor_close(fd) : real(fd);
  if (rc != 0 && errno == EBADF) ++g_closes_of_closed;
  return rc;
}

namespace tw::connector {
namespace {

using ::tw::testing::ErrorIs;
using ::tw::testing::IsOk;

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::TempDir;
using tw::testing::AgentSshd;
using tw::testing::free_loopback_port;
using tw::testing::port_accepts;

TEST(PinnedHostKey, OnlyTheSecondWordIsPinned) {
  const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIB+x";
  struct Case {
    std::string text;
    std::string pinned;  // empty: invalid
  } cases[] = {
      {"ssh-ed25519", ""},
      {"", ""},
      {" \t\n ", ""},
      {"ssh-ed25519 " + blob, blob},
      {"ssh-ed25519 " + blob + " agent@host", blob},
      {"  ssh-ed25519\t\t" + blob + "   comment words ", blob},
      {"ssh-ed25519\xc2\xa0" + blob, blob},                       // U+00A0
      {"ssh-ed25519\xe3\x80\x80" + blob + "\xe2\x80\xa8", blob},  // U+3000, U+2028
      {"ssh-ed25519\xc3\xa9" + blob, ""},                         // é is no separator
  };
  for (const auto& c : cases) {
    auto pinned = pinned_host_key(c.text);
    if (c.pinned.empty()) {
      EXPECT_THAT(pinned, ErrorIs("Agent SSH host key is invalid")) << c.text;
    } else {
      ASSERT_TRUE(pinned) << c.text;
      EXPECT_EQ(*pinned, c.pinned);
    }
  }
}

// The desktop SSH server's stand-in; each connection gets the handler.
class Desktop : public tw::testing::LoopbackServer {
 public:
  using LoopbackServer::LoopbackServer;
  LoopbackAddress address() const { return {"127.0.0.1", port()}; }
};
using DesktopConnection = tw::testing::LoopbackServer::Connection;

// The keepalive requests an sshd log shows.
int keepalives_in(const std::string& log) {
  return static_cast<int>(tw::testing::occurrences(log, "rtype keepalive@openssh.com"));
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

UniqueFd connect_agent(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

class AgentTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<FakeApplication>("local.tesselwick.vorra", dir_.path());
    auto key = load_or_create_client_key(*app_);
    ASSERT_THAT(key, IsOk());
    key_ = std::move(*key);
    public_line_ = *client_public_key_openssh(key_);
  }

  Connection connection_to(const AgentSshd& sshd) const {
    Connection c;
    c.agentId = "agent-1";
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(sshd.port());
    c.hostPublicKey = sshd.host_key().public_line + " sshd@test";
    c.username = "root";
    c.remotePort = static_cast<std::uint16_t>(remote_port_);
    return c;
  }

  // The tunnel on its own thread; the future holds its end. A copy stays here, so a test that
  // stops early still stops its tunnels (in TearDown) instead of waiting for them.
  std::shared_future<Result<TunnelEnd>> start(Connection c, LoopbackAddress server,
                                              TunnelSettings settings = {}) {
    auto copy = copy_client_key(key_);
    std::shared_future<Result<TunnelEnd>> end =
        std::async(std::launch::async, [this, c = std::move(c), server, settings,
                                        k = std::move(*copy)]() {
          return connect_agent_tunnel(c, k, server, stop_.get_token(), settings);
        }).share();
    running_.push_back(end);
    return end;
  }
  void TearDown() override {
    stop_.request_stop();
    running_.clear();
  }

  // Waits until the forwarded port takes connections (each probe reaches the desktop once).
  bool forwarded() const { return tw::testing::wait_for_listener(remote_port_, 20); }

  TempDir dir_;
  std::unique_ptr<FakeApplication> app_;
  SshKey key_;
  std::string public_line_;
  int remote_port_ = free_loopback_port();
  std::stop_source stop_;
  std::vector<std::shared_future<Result<TunnelEnd>>> running_;
};

std::string end_text(const std::shared_future<Result<TunnelEnd>>& end) {
  if (end.wait_for(60s) != std::future_status::ready) return "<still running>";
  const auto& result = end.get();
  if (result) return *result == TunnelEnd::kAborted ? "<aborted>" : "<disconnected>";
  return result.error().message;
}

TEST_F(AgentTunnel, RelaysWithHalfCloseInBothDirectionsAndStopsOnAbort) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  // The desktop reads to EOF, then answers with what it got and closes.
  Desktop desktop([](DesktopConnection& c) {
    const std::string got = c.receive_to_end();
    if (!got.empty()) c.send("got:" + got);
  });
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded()) << sshd.log();

  for (int i = 0; i < 3; ++i) {  // several channels, one after another and at once
    std::vector<UniqueFd> agents;
    for (int k = 0; k < 4; ++k) agents.push_back(connect_agent(remote_port_));
    for (std::size_t k = 0; k < agents.size(); ++k) {
      const std::string payload(20000 * (k + 1), static_cast<char>('a' + k));
      send_all(agents[k].get(), payload);
      ::shutdown(agents[k].get(), SHUT_WR);  // the agent's EOF; the desktop still answers
    }
    for (std::size_t k = 0; k < agents.size(); ++k) {
      const std::string payload(20000 * (k + 1), static_cast<char>('a' + k));
      EXPECT_EQ(read_to_end(agents[k].get()), "got:" + payload);
    }
  }

  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
  EXPECT_TRUE(tw::testing::wait_until([&] { return !port_accepts(remote_port_); }, 10));
}

TEST_F(AgentTunnel, DesktopEofReachesTheAgentWhileItKeepsSendingAndResetEndsAtOnce) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  std::promise<std::string> rest;
  // The agent's first byte picks what the desktop does; the readiness probes send none.
  Desktop desktop([&](DesktopConnection& c) {
    char mode = 0;
    if (c.receive(&mode, 1) != 1) return;
    if (mode == '1') {
      c.send("hello");
      c.shutdown_sending();  // desktop EOF, then keep reading what the agent sends
      rest.set_value(c.receive_to_end());
    } else {
      linger hard{1, 0};
      // close = reset
      ::setsockopt(static_cast<int>(c.socket()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
  });
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded());

  UniqueFd agent = connect_agent(remote_port_);
  send_all(agent.get(), "1");
  char buffer[16];
  ASSERT_EQ(::recv(agent.get(), buffer, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(::recv(agent.get(), buffer, sizeof buffer, 0), 0);  // EOF from the desktop side
  send_all(agent.get(), "still talking");
  ::shutdown(agent.get(), SHUT_WR);
  auto sent = rest.get_future();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sent.get(), "still talking");

  UniqueFd second = connect_agent(remote_port_);
  send_all(second.get(), "2");
  EXPECT_LE(::recv(second.get(), buffer, sizeof buffer, 0), 0);  // closed, no data
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);      // the tunnel stays up
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

// Both hops carry requests and their answers in small packets: the session to the agent and
// the relay's connection to the desktop SSH server send each at once.
TEST_F(AgentTunnel, BothOfItsSocketsSendSmallPacketsAtOnce) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection& c) { (void)c.receive_to_end(); });
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded()) << sshd.log();

  const auto session = tw::testing::sockets_with_peer_port(static_cast<std::uint16_t>(sshd.port()));
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(tw::testing::tcp_no_delay(session[0]), 1);

  UniqueFd agent = connect_agent(remote_port_);
  ASSERT_GE(agent.get(), 0);
  const int before = desktop.accepted();
  send_all(agent.get(), "x");
  ASSERT_TRUE(tw::testing::wait_until([&] { return desktop.accepted() > before; }, 20));
  std::vector<int> relays;
  ASSERT_TRUE(tw::testing::wait_until(
      [&] {
        relays = tw::testing::sockets_with_peer_port(desktop.address().port);
        return !relays.empty();
      },
      20));
  for (const int fd : relays) EXPECT_EQ(tw::testing::tcp_no_delay(fd), 1);
  agent.reset();
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

// The endpoint's sshd holds each small packet, window returns among them, until its last one
// is acknowledged; a session that acknowledged late whenever it had nothing to send back would
// stall a download on every window return. What the session reads is acknowledged at once,
// also once the system has put the connection in its delayed mode: by the time the agent's byte
// reaches the desktop, the session is acknowledging at once again.
TEST_F(AgentTunnel, ItsSessionAcknowledgesWhatItReadsAtOnce) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  std::atomic<int> session{-1};
  std::promise<int> mode_on_arrival;
  Desktop desktop([&](DesktopConnection& c) {
    char byte = 0;
    if (c.receive(&byte, 1) != 1) return;  // the readiness probes send nothing
    mode_on_arrival.set_value(tw::testing::tcp_quick_ack(session.load()));
    (void)c.receive_to_end();
  });
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded()) << sshd.log();
  const auto found = tw::testing::sockets_with_peer_port(static_cast<std::uint16_t>(sshd.port()));
  ASSERT_EQ(found.size(), 1u);
  session = found[0];
  // The readiness probe's relay has come and gone, so the tunnel sends nothing of its own after
  // it reads the agent's byte.
  const auto relays = [&] { return tw::testing::sockets_with_peer_port(desktop.address().port); };
  ASSERT_TRUE(
      tw::testing::wait_until([&] { return desktop.accepted() == 1 && relays().empty(); }, 20));

  UniqueFd agent = connect_agent(remote_port_);
  ASSERT_GE(agent.get(), 0);
  ASSERT_TRUE(
      tw::testing::wait_until([&] { return desktop.accepted() == 2 && relays().size() == 1; }, 20));
  ASSERT_TRUE(tw::testing::delay_tcp_acks(session));
  send_all(agent.get(), "x");
  auto arrival = mode_on_arrival.get_future();
  ASSERT_EQ(arrival.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(arrival.get(), 1);
  agent.reset();
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

// The endpoint's window for a forwarded channel comes back a few packets at a time, so that all
// of it stays in flight on a slow link: with a desktop that reads at once, and with one that
// starts reading only once the agent can send no more (the tunnel's buffers, the library's among
// them, are full). No keepalive comes in the meantime: what the library still holds is relayed
// without waiting for another packet.
TEST_F(AgentTunnel, AnUploadGetsItsWindowBackAFewPacketsAtATime) {
  TunnelSettings quiet;
  quiet.keepalive_interval = std::chrono::hours(1);
  quiet.inactivity_timeout = std::chrono::hours(1);
  constexpr std::size_t kBytes = 16 * 1024 * 1024;
  const std::string payload(kBytes, 'u');
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "desktop reads once the road is full" : "desktop reads at once");
    AgentSshd sshd({"LogLevel DEBUG3"});
    sshd.authorize({public_line_});
    std::promise<void> read_now;
    std::promise<std::size_t> received;
    Desktop desktop([&, go = read_now.get_future().share()](DesktopConnection& c) {
      char first = 0;
      if (c.receive(&first, 1) != 1) return;  // the readiness probes send nothing
      if (late) go.wait();
      received.set_value(1 + c.receive_to_end().size());
    });
    auto end = start(connection_to(sshd), desktop.address(), quiet);
    ASSERT_TRUE(forwarded()) << sshd.log();

    UniqueFd agent = connect_agent(remote_port_);
    ASSERT_GE(agent.get(), 0);
    bool released = false;
    const auto release = [&] {
      if (!std::exchange(released, true)) read_now.set_value();
    };
    EXPECT_TRUE(tw::testing::write_noting_full(agent.get(), payload, release));
    release();
    ::shutdown(agent.get(), SHUT_WR);
    auto got = received.get_future();
    ASSERT_EQ(got.wait_for(60s), std::future_status::ready) << "the relay stalled";
    EXPECT_EQ(got.get(), kBytes);
    EXPECT_TRUE(
        tw::testing::credit_in_small_steps(tw::testing::window_adjusts_in(sshd.log()), kBytes));
    agent.reset();
    stop_.request_stop();
    EXPECT_EQ(end_text(end), "<aborted>");
    stop_ = std::stop_source();
  }
}

TEST_F(AgentTunnel, AChannelTheDesktopRefusesIsRefusedBeforeConfirmation) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  const LoopbackAddress nobody{"127.0.0.1", static_cast<std::uint16_t>(free_loopback_port())};
  auto end = start(connection_to(sshd), nobody);
  ASSERT_TRUE(forwarded());
  for (int i = 0; i < 3; ++i) {
    UniqueFd agent = connect_agent(remote_port_);
    char byte;
    EXPECT_LE(::recv(agent.get(), &byte, 1, 0), 0);
  }
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);
  // sshd saw a refusal with reason 1, not a confirmation followed by a close.
  EXPECT_TRUE(tw::testing::wait_until([&] {
    return sshd.log().find(
               "open failed: administratively prohibited: Administratively "
               "prohibited\n") != std::string::npos;
  })) << sshd.log();
  EXPECT_EQ(sshd.log().find("open confirm"), std::string::npos);
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

// What the endpoint's sshd reads of the tunnel: its identification, its offers, the group sizes
// it asks for and a forwarded channel's window and packet size.
TEST_F(AgentTunnel, TheEndpointSeesTheIdentificationOffersGroupSizesAndChannelWindow) {
  AgentSshd sshd({"LogLevel DEBUG3", "KexAlgorithms diffie-hellman-group-exchange-sha256"});
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection&) {});
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded()) << sshd.log();
  // The probe of forwarded() opened a channel; its confirmation is what sshd logs.
  ASSERT_TRUE(tw::testing::wait_until([&] {
    return sshd.log().find("open confirm") != std::string::npos;
  })) << sshd.log();
  const std::string log = sshd.log();
  const auto peer_offer = log.find("peer client KEXINIT proposal");
  ASSERT_NE(peer_offer, std::string::npos) << log;
  const std::string offer =
      log.substr(peer_offer, log.find("first_kex_follows", peer_offer) - peer_offer);
  const std::pair<const char*, const std::string*> seen[] = {
      {"remote software version kovik_0.62.6\n", &log},
      {"KEX algorithms: curve25519-sha256,curve25519-sha256@libssh.org,"
       "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
       "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,"
       "kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com [preauth]\n",
       &offer},
      {"host key algorithms: ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
       "ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa [preauth]\n",
       &offer},
      {"ciphers stoc: chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,"
       "aes192-ctr,aes128-ctr [preauth]\n",
       &offer},
      {"MACs ctos: hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,"
       "hmac-sha2-256 [preauth]\n",
       &offer},
      {"compression stoc: none,zlib,zlib@openssh.com [preauth]\n", &offer},
      {"got parameters: 3072 8192 8192\n", &log},
      {"open confirm rwindow 2097152 rmax 32768\n", &log},
  };
  for (const auto& [text, where] : seen) {
    EXPECT_NE(where->find(text), std::string::npos) << text << "\n" << log;
  }
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

TEST_F(AgentTunnel, FailuresBeforeServingEndWithTheirTexts) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection&) {});

  // A pin that differs in one byte: no login is tried.
  {
    Connection c = connection_to(sshd);
    c.hostPublicKey =
        "ssh-ed25519 " + sshd.host_key().base64.substr(0, sshd.host_key().base64.size() - 1);
    auto end = start(c, desktop.address());
    EXPECT_EQ(end_text(end), "Unknown server key");
    const auto other = tw::testing::generate_key(sshd.folder(), "other");
    c.hostPublicKey = other.public_line;
    auto second = start(c, desktop.address());
    EXPECT_EQ(end_text(second), "Unknown server key");
    EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
  }
  // No address at all, then an endpoint that refuses the connection.
  {
    Connection c = connection_to(sshd);
    c.hostPublicKey = "ssh-ed25519";
    auto end = start(c, desktop.address());
    EXPECT_EQ(end_text(end), "Agent SSH host key is invalid");
    c = connection_to(sshd);
    c.port = static_cast<std::uint16_t>(free_loopback_port());
    auto refused = start(c, desktop.address());
    EXPECT_EQ(end_text(refused), "Connection refused (os error 111)");
    c.host = "no-such-host.invalid";
    auto unresolved = start(c, desktop.address());
    const std::string text = end_text(unresolved);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
  }
  // The agent does not know our key.
  {
    sshd.authorize({tw::testing::generate_key(sshd.folder(), "stranger").public_line});
    auto end = start(connection_to(sshd), desktop.address());
    EXPECT_EQ(end_text(end), "Agent rejected the computer SSH client key");
  }
}

// The user name comes from the service: one with characters a shell treats specially is
// refused before any login, while the forms endpoints really use reach sshd as they are.
TEST_F(AgentTunnel, AUserNameWithShellMetacharactersIsRefusedAndRealNamesPass) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection&) {});
  for (const std::string name : {"root;id", "root`id`", "root$(id)", "root|id", "root&", "root>x",
                                 "'root'", "\"root\"", "-oProxyCommand=id", "root -x", "root\\"}) {
    SCOPED_TRACE(name);
    Connection c = connection_to(sshd);
    c.username = name;
    EXPECT_EQ(end_text(start(c, desktop.address())),
              "Invalid user name: it holds a character that a shell treats specially");
  }
  EXPECT_EQ(sshd.log().find("userauth-request"), std::string::npos) << sshd.log();
  // sshd logs a backslash doubled and other bytes outside printable ASCII in octal.
  const std::vector<std::pair<std::string, std::string>> real{
      {"first.last", "first.last"},
      {"svc-deploy_2", "svc-deploy_2"},
      {"user@corp.example", "user@corp.example"},
      {"CORP\\user", "CORP\\\\user"},
      {"J\u00f6rg", "J\\303\\266rg"},
      {"first last", "first last"}};
  for (const auto& [name, logged] : real) {
    SCOPED_TRACE(name);
    Connection c = connection_to(sshd);
    c.username = name;
    EXPECT_EQ(end_text(start(c, desktop.address())), "Agent rejected the computer SSH client key");
    EXPECT_NE(sshd.log().find("Invalid user " + logged + " from"), std::string::npos) << sshd.log();
  }
}

TEST_F(AgentTunnel, ARefusedForwardEndsTheTunnel) {
  AgentSshd sshd({"Match User root", "  AllowTcpForwarding no"});
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection&) {});
  auto end = start(connection_to(sshd), desktop.address());
  EXPECT_EQ(end_text(end), "The request was rejected by the other party");
}

TEST_F(AgentTunnel, AStalledEndpointMeetsTheSetUpLimit) {
  // Accepts the TCP connection and never says a word.
  Desktop silent([](DesktopConnection& c) { (void)c.receive_to_end(); });
  Connection c;
  c.host = "127.0.0.1";
  c.port = silent.address().port;
  c.hostPublicKey = "ssh-ed25519 AAAA";
  c.username = "root";
  TunnelSettings settings;
  settings.setup_limit = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto end = start(c, silent.address(), settings);
  EXPECT_EQ(end_text(end), "The agent endpoint did not complete the tunnel set-up in time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(TunnelSettings{}.setup_limit, 120s);
}

TEST_F(AgentTunnel, KeepalivesKeepAQuietAgentAndASilentOneEndsTheSession) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection&) {});
  TunnelSettings quick;
  quick.keepalive_interval = 200ms;
  quick.inactivity_timeout = 60s;
  auto end = start(connection_to(sshd), desktop.address(), quick);
  ASSERT_TRUE(forwarded());
  // Many keepalive periods with no traffic, far more than the limit of unanswered ones: every
  // keepalive is answered.
  ASSERT_TRUE(tw::testing::wait_until([&] { return keepalives_in(sshd.log()) >= 10; }, 30));
  EXPECT_EQ(end.wait_for(0s), std::future_status::timeout) << end_text(end);

  // The agent's process freezes: 3 unanswered keepalives, then the end.
  sshd.freeze();
  EXPECT_EQ(end_text(end), "Keepalive timeout");
  sshd.thaw();
  // The old session's listener goes with it; only then can the next probe see the new one.
  ASSERT_TRUE(tw::testing::wait_until([&] { return !port_accepts(remote_port_); }, 20));

  TunnelSettings no_limit;
  no_limit.setup_limit = 20s;
  no_limit.keepalive_interval = 200ms;
  no_limit.keepalive_limit = 0;
  no_limit.inactivity_timeout = 1500ms;
  auto second = start(connection_to(sshd), desktop.address(), no_limit);
  ASSERT_TRUE(forwarded());
  sshd.freeze();
  EXPECT_EQ(end_text(second), "Inactivity timeout");
  sshd.thaw();

  const TunnelSettings product;
  EXPECT_EQ(product.keepalive_interval, 30s);
  EXPECT_EQ(product.keepalive_limit, 3u);
  EXPECT_EQ(product.inactivity_timeout, 120s);
}

// Channels talk at once, open and close: data or a close that a library call made for another
// channel pulls in must still be relayed, not wait for the next keepalive.
TEST_F(AgentTunnel, ParallelEchoesNeverWaitForAKeepalive) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  // Echoes every byte until the agent's EOF, then closes.
  Desktop desktop([](DesktopConnection& c) {
    char buffer[4096];
    for (long n; (n = c.receive(buffer, sizeof buffer)) > 0;) {
      c.send(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  });
  TunnelSettings sleepy;
  sleepy.keepalive_interval = 3600s;
  sleepy.inactivity_timeout = 7200s;
  auto end = start(connection_to(sshd), desktop.address(), sleepy);
  ASSERT_TRUE(forwarded());

  constexpr int kWorkers = 6;
  constexpr int kChannels = 8;
  constexpr int kRounds = 30;
  std::atomic<int> stalls{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int c = 0; c < kChannels && stalls == 0; ++c) {
        UniqueFd agent = connect_agent(remote_port_);  // each read waits 20 s at most
        for (int r = 0; r < kRounds && stalls == 0; ++r) {
          const std::string ping =
              "w" + std::to_string(w) + "c" + std::to_string(c) + "r" + std::to_string(r) + ";";
          send_all(agent.get(), ping);
          std::string got(ping.size(), '\0');
          if (::recv(agent.get(), got.data(), got.size(), MSG_WAITALL) !=
                  static_cast<ssize_t>(got.size()) ||
              got != ping) {
            ++stalls;
          }
        }
        ::shutdown(agent.get(), SHUT_WR);
        char byte;
        if (::recv(agent.get(), &byte, 1, 0) != 0) ++stalls;  // EOF, not the time limit
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(stalls, 0);
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

// libssh closes the session's socket itself when the agent's end goes away (and in ssh_free);
// the tunnel must not close that number again.
TEST_F(AgentTunnel, TheSessionSocketIsClosedOnceWhicheverSideEnds) {
  Desktop desktop([](DesktopConnection&) {});
  for (const bool agent_goes : {true, false}) {
    AgentSshd sshd;
    sshd.authorize({public_line_});
    const int before = g_closes_of_closed;
    std::stop_source stop;
    auto copy = copy_client_key(key_);
    auto end = std::async(std::launch::async, [&] {
      return connect_agent_tunnel(connection_to(sshd), *copy, desktop.address(), stop.get_token(),
                                  {});
    });
    ASSERT_TRUE(forwarded()) << sshd.log();
    if (agent_goes) {
      sshd.kill();
    } else {
      stop.request_stop();
    }
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    const auto result = end.get();
    if (agent_goes) {
      EXPECT_TRUE(!result || *result == TunnelEnd::kAgentDisconnected);
    } else {
      EXPECT_TRUE(result && *result == TunnelEnd::kAborted);
    }
    EXPECT_EQ(g_closes_of_closed - before, 0) << (agent_goes ? "agent went" : "stopped");
    ASSERT_TRUE(tw::testing::wait_until([&] { return !port_accepts(remote_port_); }, 20));
  }
}

// The TCP sockets this process holds open (not its local ones, such as a child's pipes).
int open_tcp_sockets() {
  std::set<std::string> tcp;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream rows(table);
    std::string line;
    std::getline(rows, line);  // the heading
    while (std::getline(rows, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      tcp.insert(field);  // the tenth field: the socket's inode
    }
  }
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:[", 0) == 0 && tcp.contains(target.substr(8, target.size() - 9))) {
      ++count;
    }
  }
  return count;
}

// A tunnel ends with every socket it opened closed: when the agent refuses the key, when it is
// stopped while it relays (as the supervisor stops an agent that registration no longer lists),
// and when the agent goes.
TEST_F(AgentTunnel, LeavesNoSocketOpenWhicheverSideEndsIt) {
  Desktop desktop([](DesktopConnection& c) { (void)c.receive_to_end(); });
  AgentSshd sshd;
  const int before = open_tcp_sockets();
  sshd.authorize({tw::testing::generate_key(sshd.folder(), "stranger").public_line});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(end_text(start(connection_to(sshd), desktop.address())),
              "Agent rejected the computer SSH client key");
  }
  EXPECT_EQ(open_tcp_sockets(), before);

  sshd.authorize({public_line_});
  for (const bool agent_goes : {false, true}) {
    std::stop_source stop;
    auto copy = copy_client_key(key_);
    auto end = std::async(std::launch::async, [&] {
      return connect_agent_tunnel(connection_to(sshd), *copy, desktop.address(), stop.get_token(),
                                  {});
    });
    ASSERT_TRUE(forwarded()) << sshd.log();
    const int relays = desktop.accepted();
    UniqueFd agent = connect_agent(remote_port_);
    send_all(agent.get(), "x");
    ASSERT_TRUE(tw::testing::wait_until([&] { return desktop.accepted() > relays; }, 20));
    if (agent_goes) {
      sshd.kill();
    } else {
      stop.request_stop();
    }
    ASSERT_EQ(end.wait_for(60s), std::future_status::ready);
    agent.reset();
    // The desktop's end of the relay closes once it reads the tunnel's close.
    EXPECT_TRUE(tw::testing::wait_until([&] { return open_tcp_sockets() == before; }, 20))
        << open_tcp_sockets() << " sockets, " << before << " before; "
        << (agent_goes ? "agent went" : "stopped");
    ASSERT_TRUE(tw::testing::wait_until([&] { return !port_accepts(remote_port_); }, 20));
  }
}

TEST_F(AgentTunnel, ABulkTransferArrivesWholeUnderOneKeyExchange) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  std::atomic<std::size_t> received{0};
  Desktop desktop([&](DesktopConnection& c) {
    char buffer[65536];
    for (long n; (n = c.receive(buffer, sizeof buffer)) > 0;) {
      received += static_cast<std::size_t>(n);
    }
  });
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded());
  constexpr std::size_t kTotal = 24u << 20;
  UniqueFd agent = connect_agent(remote_port_);
  const std::string chunk(1u << 20, 'x');
  for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) send_all(agent.get(), chunk);
  EXPECT_TRUE(tw::testing::wait_until([&] { return received >= kTotal; }, 60));
  EXPECT_EQ(received, kTotal);
  // Re-keying waits for 1 GiB or an hour; a wrong unit here re-keys every few packets.
  std::size_t exchanges = 0;
  const std::string log = sshd.log();
  for (auto at = log.find("SSH2_MSG_KEXINIT received"); at != std::string::npos;
       at = log.find("SSH2_MSG_KEXINIT received", at + 1)) {
    ++exchanges;
  }
  EXPECT_EQ(exchanges, 1u);
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

// An agent endpoint that breaks the protocol on purpose (endpoint_peer.py), where the
// endpoint's sshd would be.
class EndpointPeer {
 public:
  EndpointPeer(const std::string& scenario, const std::string& client_public_line) {
    host_key_ = tw::testing::generate_key(dir_.path(), "peer-host");
    ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.arguments = {ENDPOINT_PEER_PATH, scenario, host_key_.file.string(),
                         std::string(whitespace_words(client_public_line).at(1))};
    options.pipe_stderr = false;
    options.kill_on_drop = true;
    auto spawned = Process::spawn(options);
    if (!spawned) return;
    process_ = std::move(*spawned);
    out_ = UniqueFd(static_cast<int>(process_->take_stdout()));
    const std::string first = read(true);
    if (first.rfind("listening ", 0) == 0) port_ = std::stoi(first.substr(10));
  }

  Connection connection(int remote_port) const {
    Connection c;
    c.agentId = "agent-1";
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(port_);
    c.hostPublicKey = host_key_.public_line;
    c.username = "root";
    c.remotePort = static_cast<std::uint16_t>(remote_port);
    return c;
  }
  int port() const { return port_; }
  // What it printed after its first line, until it ended.
  std::string rest() { return read(false); }

 private:
  // Its first line, or everything to its end.
  std::string read(bool one_line) {
    std::string said;
    char buffer[512];
    pollfd p{out_.get(), POLLIN, 0};
    while (!(one_line && said.find('\n') != std::string::npos) && poll(&p, 1, 120'000) == 1) {
      const ssize_t n = ::read(out_.get(), buffer, one_line ? 1 : sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
  }

  TempDir dir_;
  tw::testing::KeyPair host_key_;
  std::optional<Process> process_;
  UniqueFd out_;
  int port_ = 0;
};

// Holds its connections without reading, until the test ends.
struct StillDesktop {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Desktop desktop{[f = released](DesktopConnection&) { f.wait(); }};
  ~StillDesktop() { release.set_value(); }
};

TEST_F(AgentTunnel, AForwardedChannelWhosePacketsCannotCarryDataIsRefused) {
  Desktop desktop([](DesktopConnection& c) {
    if (c.receive_exactly(4) == "ping") c.send("pong");
    (void)c.receive_to_end();
  });
  EndpointPeer peer("small-packet", public_line_);
  ASSERT_NE(peer.port(), 0);
  auto end = start(peer.connection(remote_port_), desktop.address());
  EXPECT_EQ(peer.rest(),
            "forward granted\n"
            "max 0: refused 1 Maximum packet size too small\n"
            "max 10: refused 1 Maximum packet size too small\n"
            "max 1023: refused 1 Maximum packet size too small\n"
            "max 1024: echoed pong\n"
            "then: echoed pong\n");
  // A refused channel never reached the desktop.
  EXPECT_EQ(desktop.accepted(), 2);
}

TEST_F(AgentTunnel, AnEndpointThatIgnoresTheWindowIsDisconnectedWithLittleOfItsDataKept) {
  StillDesktop still;
  EndpointPeer peer("window", public_line_);
  ASSERT_NE(peer.port(), 0);
  auto end = start(peer.connection(remote_port_), still.desktop.address());
  std::istringstream lines(peer.rest());
  std::string granted, channel, disconnect, grew;
  for (std::string* line : {&granted, &channel, &disconnect, &grew}) std::getline(lines, *line);
  ASSERT_EQ(channel.rfind("channel ", 0), 0u) << granted << channel << disconnect << grew;
  const std::string text = channel + ": peer ignored channel window";
  // The tunnel's close, with the endpoint's data unread, may reset the connection before its
  // disconnect is read; its own end says why either way.
  EXPECT_TRUE(disconnect == "disconnect 2 " + text || disconnect.rfind("cut off after ", 0) == 0)
      << disconnect;
  int mib = 0;
  ASSERT_EQ(std::sscanf(grew.c_str(), "grew %d MiB", &mib), 1) << grew;
  if (!tw::testing::kSanitizerHoldsMemory) {
    EXPECT_LT(mib, 16);  // the window (2 MiB), not the 64 MiB it would send
  }
  EXPECT_EQ(end_text(end), text);
}

TEST_F(AgentTunnel, DataAfterTheEndpointClosedAChannelNeverReachesTheDesktop) {
  std::promise<std::string> relayed;
  Desktop desktop([&](DesktopConnection& c) { relayed.set_value(c.receive_to_end()); });
  EndpointPeer peer("closed", public_line_);
  ASSERT_NE(peer.port(), 0);
  auto end = start(peer.connection(remote_port_), desktop.address());
  auto got = relayed.get_future();
  EXPECT_EQ(peer.rest(), "forward granted\nclosed\n");
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(got.get(), "before");
}

TEST_F(AgentTunnel, AGroupSmallerThanAskedForEndsTheTunnelSayingWhy) {
  Desktop desktop([](DesktopConnection&) {});
  EndpointPeer peer("group", public_line_);
  ASSERT_NE(peer.port(), 0);
  std::vector<std::string> lines;
  auto copy = copy_client_key(key_);
  run_tunnel_task(peer.connection(remote_port_), std::move(*copy), desktop.address(),
                  stop_.get_token(), {}, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kTunnelFailurePrefix) +
                                            "Invalid dh group parameter p: 2048 not in "
                                            "[3072:8192]"});
  EXPECT_EQ(peer.rest().rfind("no session", 0), 0u);
}

// The library the tunnel links, as the side that opens a channel: a confirmation whose maximum
// packet cannot carry data closes the channel again and fails the open.
TEST_F(AgentTunnel, ItsLibraryFailsAChannelConfirmedWithPacketsThatCannotCarryData) {
  EndpointPeer peer("confirm", public_line_);
  ASSERT_NE(peer.port(), 0);
  ssh_session session = ssh_new();
  int no = 0;
  int port = peer.port();
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_USER, "agent");
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ASSERT_EQ(ssh_connect(session), SSH_OK) << ssh_get_error(session);
  ASSERT_EQ(ssh_userauth_publickey(session, nullptr, key_.get()), SSH_AUTH_SUCCESS);
  for (const std::uint32_t size : {0u, 10u, 1023u, 1024u}) {
    ssh_channel channel = ssh_channel_new(session);
    const int opened = ssh_channel_open_session(channel);
    if (size < 1024) {
      EXPECT_EQ(opened, SSH_ERROR) << size;
      const std::string error = ssh_get_error(session);
      EXPECT_EQ(error.rfind("Channel opening failure: channel ", 0), 0u) << error;
      EXPECT_TRUE(error.ends_with(": maximum packet size " + std::to_string(size) + " too small"))
          << error;
    } else {
      EXPECT_EQ(opened, SSH_OK) << ssh_get_error(session);
    }
    ssh_channel_free(channel);
  }
  ssh_disconnect(session);
  ssh_free(session);
  EXPECT_EQ(peer.rest(),
            "max 0: closed by the client\n"
            "max 10: closed by the client\n"
            "max 1023: closed by the client\n"
            "max 1024: open\n");
}

// What the agent's server is asked for; the texts of ends no test peer can bring about at will
// (a session that drops between the login and the forward's reply, a name without any address)
// and the key renewal (a gigabyte or an hour), held to their values.
TEST_F(AgentTunnel, TheForwardNamesLocalhostAndTheRemotePort) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  Desktop desktop([](DesktopConnection&) {});
  auto end = start(connection_to(sshd), desktop.address());
  ASSERT_TRUE(forwarded()) << end_text(end);
  EXPECT_NE(sshd.log().find("tcpip-forward listen localhost port " + std::to_string(remote_port_)),
            std::string::npos)
      << sshd.log();
}

// The tunnel renews its keys by itself once its limit has passed. The endpoint's sshd asks for
// no renewal (its own limit, with the negotiated cipher, is a gigabyte), so every key exchange
// its log shows after the first is one the tunnel started.
TEST_F(AgentTunnel, RenewsItsKeysOnceItsLimitHasPassed) {
  AgentSshd sshd;
  sshd.authorize({public_line_});
  constexpr std::size_t kBytes = 18u << 20;  // past the 4 MiB limit four times
  // Bytes no compression shrinks, so that what the session counts is what the desktop sent.
  std::string data(kBytes, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  Desktop desktop([&](DesktopConnection& c) {
    char byte = 0;
    if (c.receive(&byte, 1) != 1) return;  // the readiness probes send nothing
    c.send(data);
  });
  TunnelSettings settings;
  settings.rekey_bytes = 4u << 20;
  auto end = start(connection_to(sshd), desktop.address(), settings);
  ASSERT_TRUE(forwarded()) << sshd.log();
  UniqueFd agent = connect_agent(remote_port_);
  ASSERT_GE(agent.get(), 0);
  send_all(agent.get(), "x");
  const std::string got = read_to_end(agent.get());
  EXPECT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == data);
  const std::string log = sshd.log();
  EXPECT_GE(tw::testing::occurrences(log, "SSH2_MSG_NEWKEYS received"), 1u + 4u) << log;
  agent.reset();
  stop_.request_stop();
  EXPECT_EQ(end_text(end), "<aborted>");
}

TEST(TunnelTexts, EndsNoPeerBringsAboutAtWillAndTheKeyRenewal) {
  EXPECT_EQ(kChannelSendError, "Channel send error");
  EXPECT_EQ(kDisconnected, "Disconnected");
  EXPECT_EQ(kNoAddress, "could not resolve to any address");
  EXPECT_EQ(kTunnelRekeyBytes, 1'073'741'824u);
  EXPECT_EQ(kTunnelRekeySeconds, 3'600u);
  EXPECT_EQ(TunnelSettings{}.rekey_bytes, kTunnelRekeyBytes);
}

}  // namespace
}  // namespace tw::connector
