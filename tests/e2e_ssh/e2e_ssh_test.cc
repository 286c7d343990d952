// The desktop SSH server in this process, a control bridge beside it, and real clients: the
// OpenSSH client for logins, exec and refusals; a libssh client for the requests OpenSSH never
// sends on demand (signal, close of one channel, exec on a used channel, data before exec).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "app/control/desktop.h"
#include "app/control/session_api.h"
#include "app/host/bridge.h"
#include "app/host/powershell.h"
#include "app/host/ssh_server.h"
#include "app/platform/atomic_file.h"
#include "app/platform/ssh_key_file.h"
#include "base/unique_fd.h"
#include "tests/e2e_ssh/ssh_fixture.h"
#include "tests/support/occurrences.h"
#include "tests/support/sanitizer.h"
#include "tests/support/ssh_reply_peer.h"
#include "tests/support/tamper_relay.h"
#include "tests/support/tcp_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_credit.h"
#include "tests/support/x_display.h"

namespace tw::host {
namespace {

namespace fs = std::filesystem;
using testing::ClientKey;
using testing::ProbeClient;
using testing::run_program;
using testing::RunResult;
using testing::wait_until;

class ReadySession final : public control::SessionApi {
 public:
  bool is_interactive_desktop() override { return true; }
  control::TokenElevation token_elevation() override { return {}; }
};

const std::vector<std::string> kEdgeFolders{"/opt/edge-one", "/opt/edge-two"};

// One server and one bridge per set of limits for the whole run: the server has no stop.
struct World {
  explicit World(const DesktopSshServerLimits& limits) {
    data = folder.path() / "data" / "nested";
    good = testing::make_client_key(folder.path(), "good");
    other = testing::make_client_key(folder.path(), "other");
    third = testing::make_client_key(folder.path(), "third");
    bridge_name = (folder.path() / "control").string();
    bridge = std::make_unique<ControlBridge>([this] { return bridge_name; }, desktop);
    if (!bridge->start()) return;

    DesktopSshServerOptions options;
    options.pipe_name = bridge_name;
    options.cli_path = TESSELWICKCTL_PATH;
    options.edge_folders = [] { return kEdgeFolders; };
    options.limits = limits;
    auto started = start_desktop_ssh_server(data, options);
    if (!started) {
      start_error = started.error().message;
      return;
    }
    handle = std::move(*started);
    auto host_key = host_public_key_openssh(data);
    if (!host_key) {
      start_error = host_key.error().message;
      return;
    }
    known_hosts = folder.path() / "known_hosts";
    std::ofstream(known_hosts) << "[127.0.0.1]:" << handle.address.port << " " << *host_key << "\n";
  }
  int port() const { return handle.address.port; }
  void allow(AuthorizedKeyTexts keys) { replace_authorized_keys(*handle.authorized_keys, keys); }

  std::vector<std::string> args(const std::vector<fs::path>& keys,
                                const std::string& user = "tesselwick") const {
    return testing::ssh_args(port(), known_hosts, keys, user);
  }
  RunResult ssh(const std::string& command, const std::string& input = {},
                std::vector<std::string> extra = {}) const {
    auto a = args({good.file});
    a.insert(a.begin(), extra.begin(), extra.end());
    a.push_back(command);
    return run_program("ssh", a, input);
  }

  tw::testing::TempDir folder{"tw-ssh"};
  fs::path data;
  ClientKey good, other, third;
  std::string bridge_name;
  ReadySession session;
  control::Desktop desktop{&session};
  std::unique_ptr<ControlBridge> bridge;
  DesktopSshServerHandle handle;
  std::string start_error;
  fs::path known_hosts;
};

// Never destroyed: the detached server threads use it to the end of the process. Its folder
// goes at exit.
World* leaked_world(const DesktopSshServerLimits& limits) {
  static std::vector<fs::path> folders;
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ec;
      for (const auto& f : folders) fs::remove_all(f, ec);
    });
    return true;
  }();
  (void)registered;
  auto* made = new World(limits);
  folders.push_back(made->folder.path());
  return made;
}

World& world() {
  static World* w = leaked_world({});
  return *w;
}

// Renews its keys every 4 MiB, as a client with "RekeyLimit=4M" asks from its side.
World& rekeying_world() {
  static World* w = [] {
    DesktopSshServerLimits limits;
    limits.rekey_bytes = 4u << 20;
    return leaked_world(limits);
  }();
  return *w;
}

class SshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world().start_error, "");
    ASSERT_NE(world().port(), 0);
    world().allow({world().good.base64});
  }
  World& w = world();
};

// Holds at most four peers that have not logged in, each for up to 3 seconds.
World& crowded_world() {
  static World* w = [] {
    DesktopSshServerLimits limits;
    limits.max_unauthenticated = 4;
    limits.login_grace_time = std::chrono::seconds(3);
    return leaked_world(limits);
  }();
  return *w;
}

// A TCP connection to the server that never says a word.
UniqueFd idle_connection(int port, int fd = -1) {
  UniqueFd s(fd >= 0 ? fd : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) s.reset();
  return s;
}

// Reads what the server sends until it ends the connection (or `seconds` pass).
std::string read_until_closed(int fd, double seconds = 20) {
  std::string text;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return text + "[open]";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits for the server's identification line, which it sends once it took the connection.
bool greeted(int fd) {
  std::string text;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (text.find('\n') == std::string::npos && poll(&p, 1, 10'000) == 1 &&
         ::read(fd, &c, 1) == 1) {
    text += c;
  }
  return text.rfind("SSH-2.0-", 0) == 0;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

bool refused(const RunResult& r) {
  return r.exit_code == 255 && r.err.find("Permission denied") != std::string::npos;
}

TEST_F(SshServer, LoginAdmitsOnlyTheFixedUserWithAnAuthorisedPlainKey) {
  // A certificate whose own text is in the set, and a set entry holding a whole line.
  const fs::path ca = w.folder.path() / "ca";
  run_program("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", ca.string()});
  const ClientKey certified = testing::make_client_key(w.folder.path(), "certified");
  run_program("ssh-keygen", {"-q", "-s", ca.string(), "-I", "agent", "-n", "tesselwick",
                             certified.file.string() + ".pub"});
  std::string cert_line;
  std::getline(std::ifstream(certified.file.string() + "-cert.pub"), cert_line);
  const std::string cert_text =
      cert_line.substr(cert_line.find(' ') + 1, cert_line.rfind(' ') - cert_line.find(' ') - 1);
  w.allow({w.good.base64, w.third.public_line, certified.base64, cert_text});

  const fs::path askpass = w.folder.path() / "askpass";
  std::ofstream(askpass) << "#!/bin/sh\necho secret\n";
  fs::permissions(askpass, fs::perms::owner_all);

  std::vector<ClientKey> many;
  for (int i = 0; i < 10; ++i) {
    many.push_back(testing::make_client_key(w.folder.path(), "many" + std::to_string(i)));
  }

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool accepted;
    double at_least_seconds;
    const char* err_text;
  };
  auto with = [&](std::vector<std::string> front, std::vector<fs::path> keys,
                  const std::string& user) {
    auto a = w.args(keys, user);
    a.insert(a.begin(), front.begin(), front.end());
    a.push_back("echo in");
    return a;
  };
  std::vector<fs::path> many_files;
  for (const auto& k : many) many_files.push_back(k.file);
  std::vector<Case> cases{
      // The first "none" probe is refused after the delay too.
      {"authorised key", with({}, {w.good.file}, "tesselwick"), {}, true, 1.0, ""},
      {"key not in the set",
       with({}, {w.other.file}, "tesselwick"),
       {},
       false,
       2.0,
       "Permission denied"},
      {"user name in other case",
       with({}, {w.good.file}, "Tesselwick"),
       {},
       false,
       2.0,
       "Permission denied"},
      {"user name with a trailing blank",
       with({"-l", "tesselwick "}, {w.good.file}, "tesselwick"),
       {},
       false,
       2.0,
       "Permission denied"},
      {"set entry holding a whole line",
       with({}, {w.third.file}, "tesselwick"),
       {},
       false,
       2.0,
       "Permission denied"},
      // The client picks up "<key>-cert.pub" beside the key and offers only the certificate.
      {"certificate",
       with({"-o", "PubkeyAcceptedAlgorithms=ssh-ed25519-cert-v01@openssh.com"}, {certified.file},
            "tesselwick"),
       {},
       false,
       2.0,
       "Permission denied"},
      {"password",
       with({"-o", "BatchMode=no", "-o", "PreferredAuthentications=password", "-o",
             "NumberOfPasswordPrompts=1"},
            {}, "tesselwick"),
       {{"SSH_ASKPASS", askpass.string()}, {"SSH_ASKPASS_REQUIRE", "force"}, {"DISPLAY", ":0"}},
       false,
       2.0,
       "Permission denied"},
      // "none" and nine keys are refused; the tenth key's query meets the limit.
      {"eleventh attempt",
       with({}, many_files, "tesselwick"),
       {},
       false,
       10.0,
       ":14: Too many authentication attempts"},  // reason 14: no more methods available
  };
  std::vector<std::future<RunResult>> runs;
  for (const auto& c : cases) {
    runs.push_back(
        std::async(std::launch::async, [&c] { return run_program("ssh", c.args, "", c.env); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RunResult r = runs[i].get();
    SCOPED_TRACE(cases[i].name);
    EXPECT_GE(r.seconds, cases[i].at_least_seconds);
    if (cases[i].accepted) {
      EXPECT_EQ(r.exit_code, 0u) << r.err;
      EXPECT_EQ(r.out, "in\n");
    } else {
      EXPECT_EQ(r.exit_code, 255u) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(cases[i].err_text), std::string::npos) << r.err;
    }
  }
}

// What the OpenSSH client reads of the server: its identification, its offers and a channel's
// window and packet size.
TEST_F(SshServer, TheClientSeesTheIdentificationOffersAndChannelWindow) {
  const RunResult r = w.ssh("echo in", {}, {"-vvv"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  std::string log = r.err;
  std::erase(log, '\r');
  const auto peer_offer = log.find("peer server KEXINIT proposal");
  ASSERT_NE(peer_offer, std::string::npos) << log;
  const std::string offer =
      log.substr(peer_offer, log.find("first_kex_follows", peer_offer) - peer_offer);
  const std::pair<const char*, const char*> seen[] = {
      {"remote software version kovik_0.62.6\n", log.c_str()},
      {"KEX algorithms: curve25519-sha256,curve25519-sha256@libssh.org,"
       "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
       "diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,"
       "kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com\n",
       offer.c_str()},
      {"host key algorithms: ssh-ed25519\n", offer.c_str()},
      {"ciphers ctos: chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,"
       "aes192-ctr,aes128-ctr\n",
       offer.c_str()},
      {"MACs stoc: hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,"
       "hmac-sha2-256\n",
       offer.c_str()},
      {"compression ctos: none,zlib,zlib@openssh.com\n", offer.c_str()},
      {"open confirm rwindow 2097152 rmax 32768\n", log.c_str()},
  };
  for (const auto& [text, where] : seen) {
    EXPECT_NE(std::string_view(where).find(text), std::string_view::npos) << text << "\n" << log;
  }
}

// The client's window comes back a few packets at a time, so that all of it stays in flight on a
// slow link: with a child that reads at once, and with one that starts reading only once the
// client takes no more input (the server's buffers, the library's among them, are full).
TEST_F(SshServer, AnUploadGetsItsWindowBackAFewPacketsAtATime) {
  constexpr std::size_t kBytes = 16 * 1024 * 1024;
  const std::string input(kBytes, 'u');
  const fs::path go = w.folder.path() / "read-now";
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"child reads at once", "cat > /dev/null; echo done"},
      {"child reads once the road is full",
       "until [ -e '" + go.string() + "' ]; do sleep 0.01; done; cat > /dev/null; echo done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(go);
    auto args = w.args({w.good.file});
    args.insert(args.begin(), "-vvv");
    args.push_back(c.command);
    const RunResult r = run_program("ssh", args, input, {}, [&] { std::ofstream{go}; });
    ASSERT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_TRUE(testing::credit_in_small_steps(testing::window_adjusts_in(r.err), kBytes));
  }
}

// An answer is several small packets written one after another; none may wait for the peer's
// acknowledgement of the one before.
TEST_F(SshServer, AcceptedSocketsSendSmallPacketsAtOnce) {
  UniqueFd client = idle_connection(w.port());
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(greeted(client.get()));
  const auto accepted = testing::sockets_with_peer_port(testing::local_port(client.get()));
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(testing::tcp_no_delay(accepted[0]), 1);
}

TEST_F(SshServer, ReplacingTheSetDecidesTheNextLogin) {
  w.allow({});
  EXPECT_TRUE(refused(w.ssh("echo in")));
  w.allow({w.other.base64, w.good.base64});
  const RunResult r = w.ssh("echo in");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "in\n");
}

TEST_F(SshServer, ExecRelaysOutputStatusInputAndTheBridgeEnvironment) {
  const std::string big(10 * 1024 * 1024, 'x');
  const std::string input = random_bytes(3 * 1024 * 1024, 7);
  const std::string flood_input = random_bytes(8 * 1024 * 1024, 8);
  const char* app_path = std::getenv("PATH");
  const std::string expected_path = fs::path(TESSELWICKCTL_PATH).parent_path().string() + ":" +
                                    kEdgeFolders[0] + ":" + kEdgeFolders[1] + ":" +
                                    (app_path ? app_path : "");
  struct Case {
    const char* name;
    std::string command;
    std::string input;
    std::vector<std::string> extra;
    unsigned long code;
    std::string out;
    std::string err;  // checked only when not empty
  };
  std::vector<Case> cases{
      {"streams and exit status", "echo hi; echo err >&2; exit 7", "", {}, 7, "hi\n", "err\n"},
      {"10 MiB of output", "head -c 10485760 /dev/zero | tr '\\0' x", "", {}, 0, big, ""},
      {"input through cat", "cat", input, {}, 0, input, ""},
      // Floods its output before it reads any input: the connection must keep relaying.
      {"output before input",
       "head -c 8388608 /dev/zero; wc -c",
       flood_input,
       {},
       0,
       std::string(8388608, '\0') + "8388608\n",
       ""},
      {"bridge environment",
       "printf '%s\\n' \"$TESSELWICK_BRIDGE_SOCKET\" \"$TESSELWICK_BRIDGE_CLI\" \"$PATH\"",
       "",
       {},
       0,
       w.bridge_name + "\n" + TESSELWICKCTL_PATH + "\n" + expected_path + "\n",
       ""},
      {"command text that is not UTF-8", "printf '%s' '\xff'", "", {}, 0, "\xEF\xBF\xBD", ""},
      {"env request has no effect",
       "echo \"[${TESSELWICK_PROBE-unset}]\"",
       "",
       {"-o", "SetEnv=TESSELWICK_PROBE=1"},
       0,
       "[unset]\n",
       ""},
      // A refused pseudo-terminal ends a client that insisted on one.
      {"pty request refused", "echo never", "", {"-tt"}, 255, "", "PTY allocation request failed"},
      // Keepalive requests are global requests: each gets an answer (a refusal), or the
      // client would give up after three unanswered ones. (Three, not one: the login's own
      // refusal delay already takes a second.)
      {"global keepalive answered",
       "sleep 6; echo done",
       "",
       {"-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=3"},
       0,
       "done\n",
       ""},
      {"stdio forwarding refused", "", "", {"-W", "127.0.0.1:9"}, 255, "", "open failed"},
      {"remote forwarding refused",
       "echo never",
       "",
       {"-N", "-R", "0:127.0.0.1:9", "-o", "ExitOnForwardFailure=yes"},
       255,
       "",
       "remote port forwarding failed"},
  };
  std::vector<std::future<RunResult>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      auto a = w.args({w.good.file});
      a.insert(a.begin(), c.extra.begin(), c.extra.end());
      if (!c.command.empty()) a.push_back(c.command);
      return run_program("ssh", a, c.input);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RunResult r = runs[i].get();
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(r.exit_code, cases[i].code) << r.err;
    EXPECT_EQ(r.out.size(), cases[i].out.size());
    EXPECT_TRUE(r.out == cases[i].out) << r.out.substr(0, 200);
    if (!cases[i].err.empty()) {
      EXPECT_NE(r.err.find(cases[i].err), std::string::npos) << r.err;
    }
  }
}

TEST(SshServerRekeying, EveryByteOfEveryStreamCrossesTheKeyExchanges) {
  World& r = rekeying_world();
  ASSERT_EQ(r.start_error, "");
  r.allow({r.good.base64});
  const fs::path source = r.folder.path() / "source";
  const fs::path copy = r.folder.path() / "copy";
  ASSERT_EQ(run_program("sh", {"-c", "head -c 104857600 /dev/urandom > \"$0\"", source.string()})
                .exit_code,
            0u);
  const std::string digest = testing::file_sha256(source);
  const std::string cat = "cat '" + source.string() + "'";
  struct Case {
    const char* name;
    std::string command;
    bool on_stderr;
    std::chrono::microseconds pause;
  };
  const std::vector<Case> cases{
      {"standard output", cat, false, {}},
      {"standard error", cat + " >&2", true, {}},
      {"standard output to a slow reader", cat, false, std::chrono::microseconds(2000)},
      {"standard error to a slow reader", cat + " >&2", true, std::chrono::microseconds(2000)},
  };
  auto ssh_args = [&r](const std::string& command) {
    auto a = r.args({r.good.file});
    a.insert(a.begin(), {"-o", "RekeyLimit=4M"});
    a.push_back(command);
    return a;
  };
  std::vector<std::future<testing::StreamDigests>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::async(std::launch::async, [&] {
      return testing::run_hashed("ssh", ssh_args(c.command), {}, c.pause);
    }));
  }
  // Input the other way, in the same run.
  auto input = std::async(std::launch::async, [&] {
    return testing::run_hashed("ssh", ssh_args("cat > '" + copy.string() + "'"), source);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const testing::StreamDigests d = runs[i].get();
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(d.exit_code, 0u);
    EXPECT_EQ(cases[i].on_stderr ? d.err_bytes : d.out_bytes, 104857600u);
    EXPECT_EQ(cases[i].on_stderr ? d.err : d.out, digest);
  }
  EXPECT_EQ(input.get().exit_code, 0u);
  EXPECT_EQ(testing::file_sha256(copy), digest);
}

// A relay flips one bit of the client's packet 2 MiB into the input of `cat > file`: the
// server ends the connection at that packet, before the client does, and what the command wrote
// is a prefix of what was sent, or nothing.
TEST_F(SshServer, AnAlteredAesGcmPacketEndsTheConnectionAndNoAlteredByteReachesTheCommand) {
  const fs::path source = w.folder.path() / "gcm-source";
  ASSERT_EQ(
      run_program("sh", {"-c", "head -c 4194304 /dev/urandom > \"$0\"", source.string()}).exit_code,
      0u);
  const std::string sent = *read_whole_file(source);
  const auto host_key = host_public_key_openssh(w.data);
  ASSERT_TRUE(host_key);
  for (const auto spot :
       {testing::TamperRelay::Spot::kCiphertext, testing::TamperRelay::Spot::kTag}) {
    SCOPED_TRACE(spot == testing::TamperRelay::Spot::kTag ? "tag" : "ciphertext");
    testing::TamperRelay relay(w.port(), testing::TamperRelay::Direction::kToServer, spot,
                               2u << 20);
    ASSERT_NE(relay.port(), 0);
    const fs::path known = w.folder.path() / "gcm-known-hosts";
    std::ofstream(known) << "[127.0.0.1]:" << relay.port() << " " << *host_key << "\n";
    const fs::path copy = w.folder.path() / "gcm-copy";
    fs::remove(copy);
    auto args = testing::ssh_args(relay.port(), known, {w.good.file}, "tesselwick");
    args.insert(args.begin(), {"-c", "aes256-gcm@openssh.com"});
    args.push_back("cat > '" + copy.string() + "'");
    const testing::StreamDigests run = testing::run_hashed("ssh", args, source);
    EXPECT_EQ(relay.closed_by_victim(60), std::optional<bool>(true));
    EXPECT_NE(run.exit_code, 0u);
    auto copied = read_whole_file(copy);
    const std::string written = copied ? *copied : std::string();
    EXPECT_LT(written.size(), sent.size());
    EXPECT_TRUE(sent.compare(0, written.size(), written) == 0) << "an altered byte was written";
  }
}

// The server renews the keys by itself once its limit has passed. The client asks for no renewal
// (its own limit, with its default cipher, is a gigabyte), so every key exchange its log shows
// after the first is one the server started.
TEST(SshServerRekeying, TheServerRenewsTheKeysOnceItsLimitHasPassed) {
  World& r = rekeying_world();
  ASSERT_EQ(r.start_error, "");
  r.allow({r.good.base64});
  constexpr std::size_t kBytes = 18u << 20;  // past the 4 MiB limit four times
  const auto run = r.ssh("head -c " + std::to_string(kBytes) + " /dev/zero", {}, {"-vvv"});
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_EQ(run.out.size(), kBytes);
  EXPECT_GE(testing::occurrences(run.err, "SSH2_MSG_NEWKEYS received"), 1u + 4u) << run.err;
}

TEST(SshServerCrowd, PeersThatDoNotLogInAreCappedAndDroppedAfterTheGraceTime) {
  World& c = crowded_world();
  ASSERT_EQ(c.start_error, "");
  c.allow({c.good.base64});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(idle_connection(c.port()));
    ASSERT_TRUE(greeted(idle.back().get())) << i;
  }
  const auto taken = std::chrono::steady_clock::now();
  // The newest beyond the cap is turned away before a word.
  UniqueFd extra = idle_connection(c.port());
  ASSERT_GE(extra.get(), 0);
  EXPECT_EQ(read_until_closed(extra.get()), "");
  for (auto& fd : idle) {
    EXPECT_EQ(read_until_closed(fd.get()).find("[open]"), std::string::npos);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - taken).count(), 2.5);
  }
  // A peer that logged in is not held to the grace time.
  const RunResult r = run_program("ssh", [&] {
    auto a = c.args({c.good.file});
    a.push_back("sleep 4; echo done");
    return a;
  }());
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(SshServer, ServesOnAfterItsProcessRanOutOfDescriptors) {
  constexpr int kFlood = 300;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_cur < 4096) GTEST_SKIP() << "needs room for the flood's descriptors up high";
  // Sockets made while descriptors are plenty, moved up high, and connected only once the
  // soft limit leaves the server a handful.
  std::vector<int> sockets;
  for (int i = 0; i < kFlood; ++i) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockets.push_back(
        fcntl(s.get(), F_DUPFD_CLOEXEC, static_cast<int>(old.rlim_cur) - kFlood - 10));
    ASSERT_GE(sockets.back(), 0);
  }
  const int lowest_free = fcntl(sockets[0], F_DUPFD_CLOEXEC, 0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<UniqueFd> flood;
  for (int fd : sockets) flood.push_back(idle_connection(w.port(), fd));
  const bool exhausted = wait_until([&] {
    const int probe = fcntl(sockets[0], F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) ::close(probe);
    return probe < 0 && errno == EMFILE;
  });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(exhausted);
  flood.clear();
  const RunResult r = w.ssh("echo alive");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "alive\n");
}

TEST_F(SshServer, ControlClientReachesTheBridgeByItsBareName) {
  const RunResult r = w.ssh("tesselwickctl bridge status --json");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_NE(r.out.find(R"("success":true)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("state":"ready")"), std::string::npos) << r.out;
}

TEST_F(SshServer, ServesOnAfterAClientVanishesMidCommand) {
  ProcessOptions options;
  options.program = "ssh";
  options.arguments = w.args({w.good.file});
  options.arguments.push_back("echo started; sleep 5");
  auto client = Process::spawn(options);
  ASSERT_TRUE(client);
  char c = 0;
  ASSERT_EQ(::read(client->take_stdout(), &c, 1), 1);
  client->kill_tree();
  (void)client->wait();
  const RunResult r = w.ssh("echo alive");
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "alive\n");
}

// A tree whose members leave the shell's group: a new session, a double fork, one that
// ignores hangups, and a plain background child. Their pids and the shell's are printed
// before the tree idles.
constexpr const char* kTreeCommand =
    "setsid sleep 300 & echo $!; sh -c 'sleep 301 & echo $!'; "
    "nohup sleep 302 >/dev/null 2>&1 & echo $!; sleep 303 & echo $!; echo $$; exec sleep 304";

std::vector<long> read_tree(ssh_channel ch, long count = 5) {
  std::string text;
  char buf[256];
  while (std::count(text.begin(), text.end(), '\n') < count) {
    const int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 10'000);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<long> pids;
  std::istringstream lines(text);
  for (long pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

bool all_gone(const std::vector<long>& pids) {
  return std::none_of(pids.begin(), pids.end(), testing::process_alive);
}

TEST_F(SshServer, CloseAndSignalEndTheWholeTreeAndTheConnectionGoesOn) {
  ProbeClient client(w.port(), w.good.file);
  ASSERT_TRUE(client.logged_in());

  ssh_channel closed = client.open_session();
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(closed, kTreeCommand), SSH_OK);
  const std::vector<long> first = read_tree(closed);
  ASSERT_EQ(first.size(), 5u);
  // A second exec on a channel whose child runs is refused and starts nothing.
  EXPECT_NE(ssh_channel_request_exec(closed, "echo second"), SSH_OK);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), testing::process_alive));
  ssh_channel_close(closed);
  EXPECT_TRUE(wait_until([&] { return all_gone(first); }));

  for (const char* name : {"TERM", "KILL"}) {
    ssh_channel signalled = client.open_session();
    ASSERT_NE(signalled, nullptr);
    ASSERT_EQ(ssh_channel_request_exec(signalled, kTreeCommand), SSH_OK);
    const std::vector<long> tree = read_tree(signalled);
    ASSERT_EQ(tree.size(), 5u);
    ASSERT_EQ(ssh_channel_request_send_signal(signalled, name), SSH_OK);
    ssh_blocking_flush(client.session(), 10'000);  // no reply is asked for, so nothing waits
    EXPECT_TRUE(wait_until([&] { return all_gone(tree); })) << name;
  }

  // The shell has ended, but what it left behind holds its output open: a close then still
  // ends that.
  ssh_channel lingering = client.open_session();
  ASSERT_NE(lingering, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(lingering, "setsid sleep 300 & echo $!"), SSH_OK);
  const std::vector<long> left = read_tree(lingering, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(testing::process_alive(left[0]));
  ssh_channel_close(lingering);
  EXPECT_TRUE(wait_until([&] { return all_gone(left); }));

  ssh_channel again = client.open_session();
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(again, "echo again"), SSH_OK);
  EXPECT_EQ(client.read_all(again, false), "again\n");
  EXPECT_EQ(ssh_channel_get_exit_status(again), 0);
}

// Only a close or signal while the command runs ends its tree: after its normal end, what it
// started lives on.
TEST_F(SshServer, WhatACommandStartsOutlivesItsNormalEnd) {
  ProbeClient client(w.port(), w.good.file);
  ASSERT_TRUE(client.logged_in());
  ssh_channel started = client.open_session();
  ASSERT_NE(started, nullptr);
  const char* command = "setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $!";
  ASSERT_EQ(ssh_channel_request_exec(started, command), SSH_OK);
  const std::vector<long> left = read_tree(started, 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(client.read_all(started, false), "");
  EXPECT_EQ(ssh_channel_get_exit_status(started), 0);
  // The connection takes one message after another, so once a later exec has answered, the
  // server is done with the first one's end.
  ssh_channel later = client.open_session();
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(later, "echo later"), SSH_OK);
  EXPECT_EQ(client.read_all(later, false), "later\n");
  EXPECT_TRUE(testing::process_alive(left[0]));
  ::kill(static_cast<pid_t>(left[0]), SIGKILL);
}

TEST_F(SshServer, RefusedRequestsChangeNothingAndEarlyInputIsDropped) {
  ProbeClient client(w.port(), w.good.file);
  ASSERT_TRUE(client.logged_in());
  ssh_channel ch = client.open_session();
  ASSERT_NE(ch, nullptr);
  EXPECT_NE(ssh_channel_request_env(ch, "TESSELWICK_PROBE", "1"), SSH_OK);
  EXPECT_NE(ssh_channel_request_pty(ch), SSH_OK);
  EXPECT_NE(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK);
  EXPECT_NE(ssh_channel_request_shell(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_write(ch, "early\n", 6), 6);
  ASSERT_EQ(ssh_channel_request_exec(ch, "cat; echo \"[${TESSELWICK_PROBE-unset}]\""), SSH_OK);
  ASSERT_EQ(ssh_channel_write(ch, "late\n", 5), 5);
  ASSERT_EQ(ssh_channel_send_eof(ch), SSH_OK);
  EXPECT_EQ(client.read_all(ch, false), "late\n[unset]\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
}

// A peer that sends each message itself reads the server's answers as they are on the wire
// (the table "desktop_server" of tests/support/ssh_reply_tables.json): the reason code,
// description and language of every refused channel type, and keepalives refused only when a
// reply is wanted.
TEST_F(SshServer, ChannelTypesAndKeepalivesGetTheirAnswersOnTheWire) {
  testing::SshReplyPeer peer(
      {"client", std::to_string(w.port()), "tesselwick", w.good.file.string(), "desktop_server"});
  const auto result = peer.result();
  ASSERT_TRUE(result.is_object()) << "the peer gave no result";
  EXPECT_EQ(result["rows"], 13);
  EXPECT_EQ(result["mismatches"], nlohmann::json::array()) << result["mismatches"].dump(1);
}

// Changes the server's own PATH for one test, with no exec running meanwhile.
class PathFront {
 public:
  explicit PathFront(const fs::path& folder) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    setenv("PATH", (folder.string() + ":" + (old ? old : "")).c_str(), 1);
  }
  ~PathFront() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A folder with a file "pwsh" of the given content and permissions.
fs::path pwsh_folder(const fs::path& folder, const std::string& content, fs::perms perms) {
  fs::create_directories(folder);
  std::ofstream(folder / "pwsh") << content;
  fs::permissions(folder / "pwsh", perms);
  return folder;
}

TEST_F(SshServer, PowerShellGetsItsSwitchesAndTheUtf8Prefix) {
  ProbeClient client(w.port(), w.good.file);
  ASSERT_TRUE(client.logged_in());
  PathFront front(pwsh_folder(w.folder.path() / "pwsh-bin",
                              "#!/bin/sh\nfor a; do printf '[%s]\\n' \"$a\"; done\n",
                              fs::perms::owner_all));
  ssh_channel ch = client.open_session();
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ssh_channel_request_exec(ch, "Get-Date"), SSH_OK);
  EXPECT_EQ(client.read_all(ch, false),
            "[-NoLogo]\n[-NoProfile]\n[-NonInteractive]\n[-Command]\n[" +
                std::string(kUtf8OutputPrefix) + "Get-Date]\n");
}

TEST_F(SshServer, ShellThatCannotStartIsReportedOnTheChannel) {
  ProbeClient client(w.port(), w.good.file);
  ASSERT_TRUE(client.logged_in());
  // Found on PATH as a file, but not a program the system can start.
  PathFront front(pwsh_folder(w.folder.path() / "broken-bin", "not a program\n",
                              fs::perms::owner_read | fs::perms::owner_write));
  ssh_channel ch = client.open_session();
  ASSERT_NE(ch, nullptr);
  EXPECT_NE(ssh_channel_request_exec(ch, "echo never"), SSH_OK);
  EXPECT_EQ(client.read_all(ch, true), "program not found");
  EXPECT_EQ(client.read_all(ch, false), "");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 1);
  EXPECT_TRUE(ssh_channel_is_eof(ch));
}

// A client that breaks the connection protocol on purpose (protocol_peer.py); what it saw of
// the server, a line each.
std::string protocol_peer(const World& w, const std::string& scenario) {
  const RunResult r =
      run_program("/usr/bin/python3",
                  {PROTOCOL_PEER_PATH, scenario, std::to_string(w.port()), w.good.file.string()});
  return r.out + r.err;
}

TEST_F(SshServer, AChannelWhosePacketsCannotCarryDataIsRefusedAndTheConnectionGoesOn) {
  EXPECT_EQ(protocol_peer(w, "small-packet"),
            "max 0: refused 1 Maximum packet size too small\n"
            "max 10: refused 1 Maximum packet size too small\n"
            "max 1023: refused 1 Maximum packet size too small\n"
            "max 1024: output 1024\n"
            "then: output alive\n");
}

TEST_F(SshServer, APeerThatIgnoresTheWindowIsDisconnectedWithLittleOfItsDataKept) {
  std::istringstream lines(protocol_peer(w, "window"));
  std::string channel, disconnect, grew;
  std::getline(lines, channel);
  std::getline(lines, disconnect);
  std::getline(lines, grew);
  ASSERT_EQ(channel.rfind("channel ", 0), 0u) << channel << disconnect << grew;
  // The text reaches the peer unless the server's close, with the peer's data unread, resets
  // the connection first: either way the peer was cut off, not served.
  EXPECT_TRUE(disconnect == "disconnect 2 " + channel + ": peer ignored channel window" ||
              disconnect.rfind("cut off after ", 0) == 0)
      << disconnect;
  // The window (2 MiB) and the child's input buffer at most, not the 64 MiB it would send.
  int mib = 0;
  ASSERT_EQ(std::sscanf(grew.c_str(), "grew %d MiB", &mib), 1) << grew;
  if (!testing::kSanitizerHoldsMemory) {
    EXPECT_LT(mib, 16);
  }
}

}  // namespace
}  // namespace tw::host
