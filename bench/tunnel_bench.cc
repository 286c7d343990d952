// An agent's exec round trip and its throughput both ways through the whole tunnel road against
// OpenSSH alone, in one run, as ratios:
//   tunnel   agent ssh -> sshd (agent endpoint) remote forward -> our libssh tunnel client ->
//            our desktop SSH server -> `cat > /dev/null`
//   OpenSSH  agent ssh -> the same sshd remote forward -> an OpenSSH client `ssh -N -R` ->
//            a second OpenSSH sshd -> `cat > /dev/null`
// `ssh … true` on a multiplexed connection for the round trip; 100 MiB per transfer, timed from
// the remote command's first output (login done) to its last; the desktop SSH server reached
// directly by the same client is shown for reference. The reference sshd gets an empty HOME.
// Run: <build>/bench/bench_tunnel in a build configured with -DTESSELWICK_BENCH=ON.
// Over a slow link (bench/slow_link.sh sets it up): TW_BENCH_APP_NETNS names the network
// namespace of the application's side (our server and tunnel, OpenSSH's forward and sshd), and
// TW_BENCH_ENDPOINT_HOST the endpoint's address from there; the endpoint and the agent stay in
// this process's namespace, so only the two forwarding sessions cross the link. 50 MiB a
// transfer then, and no row for the server alone, which the agent cannot reach.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/connector/client_key.h"
#include "app/connector/tunnel.h"
#include "app/host/ssh_server.h"
#include "app/platform/process.h"
#include "app/platform/ssh_key_file.h"
#include "base/unique_fd.h"
#include "bench/ssh_timing.h"
#include "tests/e2e_tunnel/agent_sshd.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;

std::size_t g_bytes = 100u * 1024 * 1024;
constexpr int kTransfers = 5;
constexpr int kRoundTrips = 30;

class BenchApplication final : public tw::connector::ConnectorApplication {
 public:
  explicit BenchApplication(fs::path folder) : folder_(std::move(folder)) {}
  std::string identifier() const override { return "local.tesselwick.vorra"; }
  tw::Result<fs::path> data_directory() const override { return folder_; }
  tw::Status open_url(const std::string&) const override { return {}; }

 private:
  fs::path folder_;
};

// This thread in the network namespace at `path` while the object lives (no path: as it is).
// Threads and processes started meanwhile stay there.
class NetnsVisit {
 public:
  explicit NetnsVisit(const char* path) {
    if (path == nullptr) return;
    home_ = tw::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const tw::UniqueFd target(::open(path, O_RDONLY | O_CLOEXEC));
    if (home_.get() < 0 || target.get() < 0 || ::setns(target.get(), CLONE_NEWNET) != 0) {
      std::perror(path);
      std::exit(1);
    }
  }
  ~NetnsVisit() {
    if (home_.get() >= 0) (void)::setns(home_.get(), CLONE_NEWNET);
  }
  NetnsVisit(const NetnsVisit&) = delete;
  NetnsVisit& operator=(const NetnsVisit&) = delete;

 private:
  tw::UniqueFd home_;
};

// Seconds for g_bytes, or a negative number when the transfer failed.
double upload(const std::vector<std::string>& ssh_args) {
  tw::ProcessOptions options;
  options.program = "ssh";
  options.arguments = ssh_args;
  options.arguments.push_back("echo go; cat > /dev/null; echo done");
  options.pipe_stdin = true;
  auto spawned = tw::Process::spawn(options);
  if (!spawned) return -1;
  tw::UniqueFd in(spawned->take_stdin());
  tw::UniqueFd out(spawned->take_stdout());
  tw::UniqueFd err(spawned->take_stderr());
  std::string seen;
  char buffer[256];
  while (seen.find("go\n") == std::string::npos) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) {
      std::string why;
      while ((::read(err.get(), buffer, sizeof buffer)) > 0) why += buffer;
      std::fprintf(stderr, "transfer did not start: %s\n", why.c_str());
      return -1;
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  const auto start = Clock::now();
  std::vector<char> chunk(256 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < g_bytes) {
    const std::size_t size = std::min(chunk.size(), g_bytes - sent);
    const ssize_t n = ::write(in.get(), chunk.data(), size);
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  in.reset();
  while (seen.find("done\n") == std::string::npos) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) return -1;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)spawned->wait();
  return seconds;
}

}  // namespace

int main() {
  // Key files in their plain form: no keyring prompt can stall a run.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw-no-bus", 1);
  std::string pattern = (fs::temp_directory_path() / "tw-tunnel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path data = root / "data";
  BenchApplication app(data);
  const char* app_netns = std::getenv("TW_BENCH_APP_NETNS");
  const char* endpoint_host_env = std::getenv("TW_BENCH_ENDPOINT_HOST");
  const bool slow_link = app_netns != nullptr;
  const std::string endpoint_host = endpoint_host_env != nullptr ? endpoint_host_env : "127.0.0.1";
  if (slow_link) g_bytes = 50u * 1024 * 1024;

  // The agent's side: its key and its endpoint, with the ports it forwards.
  const auto agent = tw::testing::generate_key(root, "agent");
  const auto openssh_client = tw::testing::generate_key(root, "openssh-client");
  std::vector<std::string> endpoint_lines;
  if (slow_link) endpoint_lines.push_back("ListenAddress " + endpoint_host);
  tw::testing::AgentSshd endpoint(endpoint_lines);
  const int tunnel_port = tw::testing::free_loopback_port();
  const int openssh_port = tw::testing::free_loopback_port();

  auto app_side = std::make_unique<NetnsVisit>(app_netns);
  // Our side: the desktop SSH server and the tunnel client key.
  tw::host::DesktopSshServerOptions server_options;
  server_options.pipe_name = (root / "unused.sock").string();
  server_options.edge_folders = [] { return std::vector<std::string>{}; };
  auto server = tw::host::start_desktop_ssh_server(data, server_options);
  if (!server) {
    std::fprintf(stderr, "desktop SSH server: %s\n", server.error().message.c_str());
    return 1;
  }
  auto client_key = tw::connector::load_or_create_client_key(app);
  const std::string client_line = *tw::connector::client_public_key_openssh(*client_key);

  // OpenSSH's stand-ins for our two parts.
  endpoint.authorize({client_line, openssh_client.public_line});
  const fs::path empty_home = root / "empty-home";
  fs::create_directories(empty_home);
  tw::testing::AgentSshd desktop_sshd(bench::reference_sshd_lines(empty_home.string()));
  desktop_sshd.authorize({agent.public_line});
  tw::replace_authorized_keys(*server->authorized_keys, {agent.base64});

  tw::connector::Connection connection;
  connection.agentId = "bench";
  connection.host = endpoint_host;
  connection.port = static_cast<std::uint16_t>(endpoint.port());
  connection.hostPublicKey = endpoint.host_key().public_line;
  connection.username = "root";
  connection.remotePort = static_cast<std::uint16_t>(tunnel_port);
  std::jthread tunnel([&](std::stop_token stop) {
    auto ended =
        tw::connector::connect_agent_tunnel(connection, *client_key, server->address, stop);
    if (!ended) std::fprintf(stderr, "tunnel: %s\n", ended.error().message.c_str());
  });

  const fs::path endpoint_known = root / "endpoint_known_hosts";
  std::ofstream(endpoint_known) << "[" << endpoint_host << "]:" << endpoint.port() << " "
                                << endpoint.host_key().public_line << "\n";
  auto forwarder = bench::openssh_remote_forward(openssh_client.file.string(),
                                                 endpoint_known.string(), "root", endpoint.port(),
                                                 openssh_port, desktop_sshd.port(), endpoint_host);
  app_side.reset();  // the agent's side from here on
  if (!forwarder || !tw::testing::wait_for_listener(tunnel_port, 20) ||
      !tw::testing::wait_for_listener(openssh_port, 20)) {
    std::fprintf(stderr, "the forwards did not come up\n");
    return 1;
  }

  const fs::path agent_known = root / "agent_known_hosts";
  std::ofstream(agent_known) << "[localhost]:" << tunnel_port << " "
                             << *tw::host_public_key_openssh(data) << "\n"
                             << "[localhost]:" << server->address.port << " "
                             << *tw::host_public_key_openssh(data) << "\n"
                             << "[localhost]:" << openssh_port << " "
                             << desktop_sshd.host_key().public_line << "\n";
  auto agent_args = [&](int port, const std::string& user, const std::string& control = {}) {
    auto args = bench::ssh_options(agent.file.string(), agent_known.string());
    if (!control.empty()) args.insert(args.end(), {"-o", "ControlPath=" + control});
    args.insert(args.end(), {"-p", std::to_string(port), user + "@localhost"});
    return args;
  };

  std::vector<double> ours, theirs, direct;
  for (int i = 0; i < kTransfers + 1; ++i) {  // the first pair warms up
    const double a = upload(agent_args(tunnel_port, "tesselwick"));
    const double b = upload(agent_args(openssh_port, "root"));
    const double c = slow_link ? 1 : upload(agent_args(server->address.port, "tesselwick"));
    if (a < 0 || b < 0 || c < 0) {
      std::fprintf(stderr, "a transfer failed\n");
      return 1;
    }
    if (i > 0) {
      ours.push_back(a);
      theirs.push_back(b);
      direct.push_back(c);
    }
  }
  std::vector<double> down_ours, down_theirs, cpu_ours, cpu_theirs;
  for (int i = 0; i < kTransfers; ++i) {
    const bench::Download da = bench::download(agent_args(tunnel_port, "tesselwick"), g_bytes);
    const bench::Download db = bench::download(agent_args(openssh_port, "root"), g_bytes);
    if (da.bytes != g_bytes || db.bytes != g_bytes) {
      std::fprintf(stderr, "short download: %zu / %zu bytes\n", da.bytes, db.bytes);
      return 1;
    }
    down_ours.push_back(da.seconds);
    down_theirs.push_back(db.seconds);
    cpu_ours.push_back(da.client_cpu / da.seconds * 100);
    cpu_theirs.push_back(db.client_cpu / db.seconds * 100);
  }

  const std::string mux_ours = (root / "mux-tunnel").string();
  const std::string mux_theirs = (root / "mux-openssh").string();
  const std::string mux_direct = (root / "mux-direct").string();
  auto master_ours =
      bench::multiplex_master(agent_args(tunnel_port, "tesselwick", mux_ours), mux_ours);
  auto master_theirs =
      bench::multiplex_master(agent_args(openssh_port, "root", mux_theirs), mux_theirs);
  std::optional<tw::Process> master_direct;
  if (!slow_link) {
    master_direct = bench::multiplex_master(
        agent_args(server->address.port, "tesselwick", mux_direct), mux_direct);
  }
  if (!master_ours || !master_theirs || (!slow_link && !master_direct)) return 1;
  std::vector<double> rt_ours, rt_theirs, rt_direct;
  for (int i = 0; i < kRoundTrips + 1; ++i) {  // the first round warms up
    const double a = bench::round_trip(agent_args(tunnel_port, "tesselwick", mux_ours));
    const double b = bench::round_trip(agent_args(openssh_port, "root", mux_theirs));
    const double c =
        slow_link ? 1
                  : bench::round_trip(agent_args(server->address.port, "tesselwick", mux_direct));
    if (a < 0 || b < 0 || c < 0) {
      std::fprintf(stderr, "a round trip failed\n");
      return 1;
    }
    if (i > 0) {
      rt_ours.push_back(a);
      rt_theirs.push_back(b);
      rt_direct.push_back(c);
    }
  }

  const double mib = static_cast<double>(g_bytes) / (1024.0 * 1024.0);
  const double ours_rate = mib / median(ours);
  const double theirs_rate = mib / median(theirs);
  std::printf("upload of %.0f MiB, median of %d\n", mib, kTransfers);
  std::printf("  through the tunnel and the desktop SSH server  %8.1f MiB/s\n", ours_rate);
  if (!slow_link) {
    std::printf("  the desktop SSH server alone, no tunnel         %8.1f MiB/s\n",
                mib / median(direct));
  }
  std::printf("  OpenSSH forward and sshd alone                 %8.1f MiB/s\n", theirs_rate);
  std::printf("  ratio tunnel / OpenSSH                         %8.2f\n", ours_rate / theirs_rate);
  const double down_ours_rate = mib / median(down_ours);
  const double down_theirs_rate = mib / median(down_theirs);
  std::printf("download of %.0f MiB, median of %d\n", mib, kTransfers);
  std::printf("  through the tunnel and the desktop SSH server  %8.1f MiB/s\n", down_ours_rate);
  std::printf("  OpenSSH forward and sshd alone                 %8.1f MiB/s\n", down_theirs_rate);
  std::printf("  download ratio tunnel / OpenSSH                %8.2f\n",
              down_ours_rate / down_theirs_rate);
  std::printf("  agent's ssh client CPU, tunnel / OpenSSH        %5.0f %% / %.0f %%\n",
              median(cpu_ours), median(cpu_theirs));
  std::printf("exec round trip, multiplexed, median of %d\n", kRoundTrips);
  std::printf("  through the tunnel and the desktop SSH server  %8.2f ms\n", median(rt_ours) * 1e3);
  if (!slow_link) {
    std::printf("  the desktop SSH server alone, no tunnel         %8.2f ms\n",
                median(rt_direct) * 1e3);
  }
  std::printf("  OpenSSH forward and sshd alone                 %8.2f ms\n",
              median(rt_theirs) * 1e3);
  std::printf("  exec ratio tunnel / OpenSSH                    %8.3f\n",
              median(rt_ours) / median(rt_theirs));
  master_ours.reset();
  master_theirs.reset();
  master_direct.reset();

  tunnel.request_stop();
  tunnel.join();
  forwarder->kill_tree();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
