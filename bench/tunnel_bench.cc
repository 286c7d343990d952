// An agent's exec round trip and its throughput both ways through the whole tunnel road against
// OpenSSH alone, in one interleaved run, as ratios:
//   tunnel   agent ssh -> sshd (agent endpoint) remote forward -> our libssh tunnel client ->
//            our desktop SSH server -> the command
//   OpenSSH  agent ssh -> the same sshd remote forward -> an OpenSSH client `ssh -N -R` ->
//            a second OpenSSH sshd -> the command
// Each figure is a series of rounds, one transfer (or round trip) on each road per round, the
// order turned every round, the first round a warm-up; it prints min / median / max of every road
// and of the ratio within a round. Upload: random bytes into `sha256sum` (stdin of an exec),
// timed from the command's first output (login done) to the digest. Download: the same bytes by
// `cat` (stdout), timed from the first byte to the last. Every digest is checked. Exec round
// trip: `ssh … true` on a multiplexed connection. The reference sshd gets an empty HOME.
// Run: <build>/bench/bench_tunnel in a build configured with -DTESSELWICK_BENCH=ON.
// On loopback, 100 MiB a transfer, and the desktop SSH server reached directly by the same client
// as a third road, for reference.
// Over a slow link (bench/slow_link.sh sets it up): TW_BENCH_APP_NETNS names the network
// namespace of the application's side (our server and tunnel, OpenSSH's forward and sshd), and
// TW_BENCH_ENDPOINT_HOST the endpoint's address from there; the endpoint and the agent stay in
// this process's namespace, so only the two forwarding sessions cross the link. 50 MiB a
// transfer then, no direct road (the agent cannot reach it), and the link's round trip sampled
// through every series: a connection from the application's side to a closed port of the
// agent's is refused one round trip after it was asked for. TW_BENCH_LINK_RTT_MS is the round
// trip the link was set to: a series whose median strays from it by more than 20 % is marked,
// and the run then ends with status 2.
//   TW_BENCH_ROUNDS   rounds per transfer figure (default 10 over a slow link, 5 on loopback)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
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
#include "tests/support/sha256.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;

constexpr int kRoundTrips = 30;
constexpr double kMiB = 1024.0 * 1024.0;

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

// Milliseconds until a connection to `to`, where nothing listens, is refused; negative when it
// was not refused.
double refused_after_ms(const sockaddr_in& to) {
  const tw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  const auto start = Clock::now();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return -1;
  if (errno != EINPROGRESS && errno != ECONNREFUSED) return -1;
  if (errno == EINPROGRESS) {
    pollfd ready{fd.get(), POLLOUT, 0};
    if (::poll(&ready, 1, 5000) != 1) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != ECONNREFUSED) {
      return -1;
    }
  }
  return bench::seconds_since(start) * 1e3;
}

// The link's round trip, sampled five times a second from the application's side (network
// namespace `netns`) towards `host` on the agent's, while the object lives.
class LinkProbe {
 public:
  LinkProbe(const char* netns, const std::string& host)
      : thread_([this, netns, host](std::stop_token stop) { run(stop, netns, host); }) {}
  // The samples in milliseconds, once the probe has ended.
  std::vector<double> finish() {
    thread_.request_stop();
    thread_.join();
    return samples_;
  }

 private:
  void run(std::stop_token stop, const char* netns, const std::string& host) {
    const NetnsVisit visit(netns);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return;
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
      const double ms = refused_after_ms(to);
      if (ms >= 0) samples_.push_back(ms);
      std::unique_lock lock(mutex);
      (void)pause.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
    }
  }

  std::vector<double> samples_;  // the probe's thread's alone until it has ended
  std::jthread thread_;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t half = v.size() / 2;
  return {v.front(), v.size() % 2 == 1 ? v[half] : (v[half - 1] + v[half]) / 2, v.back()};
}

// One road of the agent's: its ssh arguments, plain or on the road's multiplexed connection
// (`control` its socket).
struct Road {
  const char* label;
  std::string control;
  std::function<std::vector<std::string>(bool multiplexed)> args;
};

// The seconds of each road's rounds after the warm-up, and the link's round trips meanwhile.
struct Series {
  std::vector<std::vector<double>> seconds;
  std::vector<double> round_trips_ms;
};

// `rounds` rounds of `measure` (seconds, negative when it failed) on every road, the first road
// of a round turning with each round, after one round that warms up.
std::optional<Series> run_series(const std::vector<Road>& roads, int rounds,
                                 const std::function<double(const Road&)>& measure,
                                 const char* app_netns, const std::string& endpoint_host) {
  std::optional<LinkProbe> probe;
  if (app_netns != nullptr) probe.emplace(app_netns, endpoint_host);
  Series series;
  series.seconds.resize(roads.size());
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t k = 0; k < roads.size(); ++k) {
      const std::size_t r = (k + static_cast<std::size_t>(round)) % roads.size();
      const double seconds = measure(roads[r]);
      if (seconds < 0) {
        std::fprintf(stderr, "%s: a run failed\n", roads[r].label);
        return std::nullopt;
      }
      if (round > 0) series.seconds[r].push_back(seconds);
    }
  }
  if (probe) series.round_trips_ms = probe->finish();
  return series;
}

// Seconds for `data` into `sha256sum` through `ssh_args`, or a negative number when the transfer
// failed or the digest that came back is not `digest`.
double upload(std::vector<std::string> ssh_args, const std::string& data,
              const std::string& digest) {
  tw::ProcessOptions options;
  options.program = "ssh";
  options.arguments = std::move(ssh_args);
  options.arguments.push_back("echo go; sha256sum");
  options.pipe_stdin = true;
  auto spawned = tw::Process::spawn(options);
  if (!spawned) return -1;
  tw::UniqueFd in(spawned->take_stdin());
  tw::UniqueFd out(spawned->take_stdout());
  tw::UniqueFd err(spawned->take_stderr());
  std::string seen;
  char buffer[256];
  const auto read_until = [&](std::size_t lines) {
    while (std::count(seen.begin(), seen.end(), '\n') < static_cast<long>(lines)) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!read_until(1) || seen != "go\n") {
    std::string why;
    for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) > 0;) {
      why.append(buffer, static_cast<std::size_t>(n));
    }
    std::fprintf(stderr, "the upload did not start: %s\n", why.c_str());
    return -1;
  }
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::write(in.get(), data.data() + sent, data.size() - sent);
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  in.reset();
  const bool answered = read_until(2);
  const double seconds = bench::seconds_since(start);
  (void)spawned->wait();
  if (!answered || seen.compare(3, digest.size(), digest) != 0) {
    std::fprintf(stderr, "upload digest: %s, sent %s\n", seen.c_str() + 3, digest.c_str());
    return -1;
  }
  return seconds;
}

// Prints one figure's rows; the ratio within each round is the first road's against the second
// (the rate's, for transfers: higher is better; the time's otherwise: lower is better). True when
// the link's median round trip strayed from `link_rtt_ms` (when set) by more than 20 %.
bool print_series(const std::vector<Road>& roads, const Series& series, double bytes,
                  const char* ratio_label, double link_rtt_ms) {
  const bool rates = bytes > 0;
  const auto value = [&](double seconds) { return rates ? bytes / kMiB / seconds : seconds * 1e3; };
  for (std::size_t r = 0; r < roads.size(); ++r) {
    std::vector<double> values;
    for (const double s : series.seconds[r]) values.push_back(value(s));
    const Spread v = spread(values);
    std::printf("  %-46s %8.2f / %8.2f / %8.2f %s\n", roads[r].label, v.min, v.median, v.max,
                rates ? "MiB/s" : "ms");
  }
  std::vector<double> ratios;
  for (std::size_t i = 0; i < series.seconds[0].size(); ++i) {
    ratios.push_back(value(series.seconds[0][i]) / value(series.seconds[1][i]));
  }
  const Spread ratio = spread(ratios);
  std::printf("  %-46s %8.3f  (min %.3f, max %.3f)\n", ratio_label, ratio.median, ratio.min,
              ratio.max);
  if (series.round_trips_ms.empty()) return false;
  const Spread rtt = spread(series.round_trips_ms);
  const bool strayed = link_rtt_ms > 0 && std::abs(rtt.median - link_rtt_ms) > 0.2 * link_rtt_ms;
  std::printf("  %-46s %8.2f / %8.2f / %8.2f ms, %zu samples%s\n",
              "link round trip through the series", rtt.min, rtt.median, rtt.max,
              series.round_trips_ms.size(),
              strayed ? "  STRAYED more than 20 % from the set round trip" : "");
  return strayed;
}

std::string random_bytes(std::size_t size) {
  std::string data(size, '\0');
  std::mt19937_64 generator(std::random_device{}());
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(data.data() + i, &word, 8);
  }
  return data;
}

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

}  // namespace

namespace {

// What every figure of one run shares.
struct Run {
  std::vector<Road> roads;  // the tunnel first, OpenSSH's road second
  const char* app_netns = nullptr;
  std::string endpoint_host;
  double link_rtt_ms = 0;
  int rounds = 5;
  std::string data;  // what every transfer carries
  std::string digest;
  fs::path data_file;
  bool strayed = false;

  std::optional<Series> series(const std::function<double(const Road&)>& measure, int count) {
    return run_series(roads, count, measure, app_netns, endpoint_host);
  }
  void print(const Series& s, const char* title, double bytes, const char* ratio_label) {
    std::printf("%s, %zu interleaved rounds: min / median / max\n", title, s.seconds[0].size());
    strayed = print_series(roads, s, bytes, ratio_label, link_rtt_ms) || strayed;
  }
};

bool measure_upload(Run& run) {
  const auto s = run.series(
      [&](const Road& road) { return upload(road.args(false), run.data, run.digest); }, run.rounds);
  if (!s) return false;
  const std::string title = "upload of " + std::to_string(run.data.size() >> 20) +
                            " MiB (stdin of an exec, its sha256 checked)";
  run.print(*s, title.c_str(), static_cast<double>(run.data.size()), "ratio tunnel / OpenSSH");
  return true;
}

bool measure_download(Run& run) {
  std::vector<std::vector<double>> cpu(run.roads.size());
  const std::string command = "cat '" + run.data_file.string() + "'";
  const auto s = run.series(
      [&](const Road& road) {
        const bench::Download d = bench::download(road.args(false), command, true);
        if (d.bytes != run.data.size() || d.sha256 != run.digest) {
          std::fprintf(stderr, "download: %zu bytes, sha256 %s\n", d.bytes, d.sha256.c_str());
          return -1.0;
        }
        cpu[static_cast<std::size_t>(&road - run.roads.data())].push_back(d.client_cpu / d.seconds *
                                                                          100);
        return d.seconds;
      },
      run.rounds);
  if (!s) return false;
  const std::string title = "download of " + std::to_string(run.data.size() >> 20) +
                            " MiB (stdout of an exec, its sha256 checked)";
  run.print(*s, title.c_str(), static_cast<double>(run.data.size()),
            "download ratio tunnel / OpenSSH");
  std::printf("  agent's ssh client CPU, tunnel / OpenSSH        %5.0f %% / %.0f %%\n",
              spread(cpu[0]).median, spread(cpu[1]).median);
  return true;
}

bool measure_exec(Run& run) {
  std::vector<tw::Process> masters;
  for (const Road& road : run.roads) {
    auto master = bench::multiplex_master(road.args(true), road.control);
    if (!master) return false;
    masters.push_back(std::move(*master));
  }
  const auto s =
      run.series([](const Road& road) { return bench::round_trip(road.args(true)); }, kRoundTrips);
  if (!s) return false;
  run.print(*s, "exec round trip, multiplexed (lower is better)", 0, "exec ratio tunnel / OpenSSH");
  return true;
}

}  // namespace

namespace {

// Everything behind the agent's roads: the endpoint, our server and tunnel, OpenSSH's forward
// and sshd; all of it goes with the object.
class Stage {
 public:
  Stage(fs::path root, const char* app_netns, std::string endpoint_host)
      : root_(std::move(root)),
        app_(root_ / "data"),
        app_netns_(app_netns),
        endpoint_host_(std::move(endpoint_host)),
        agent_(tw::testing::generate_key(root_, "agent")),
        openssh_client_(tw::testing::generate_key(root_, "openssh-client")),
        // No more logging than errors: both roads pass the endpoint alike.
        endpoint_(endpoint_lines(app_netns_ != nullptr, endpoint_host_)) {}
  ~Stage() {
    tunnel_.request_stop();
    if (tunnel_.joinable()) tunnel_.join();
    if (forwarder_) forwarder_->kill_tree();
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Our server and tunnel and OpenSSH's forward and sshd, on the application's side, up.
  bool start() {
    {
      const NetnsVisit app_side(app_netns_);
      if (!start_ours() || !start_openssh()) return false;
    }
    if (!tw::testing::wait_for_listener(tunnel_port_, 20) ||
        !tw::testing::wait_for_listener(openssh_port_, 20)) {
      std::fprintf(stderr, "the forwards did not come up\n");
      return false;
    }
    write_agent_known_hosts();
    return true;
  }

  // The tunnel and OpenSSH's road; on loopback the desktop SSH server alone as well.
  std::vector<Road> roads() const {
    std::vector<Road> roads{
        road("through the tunnel and the desktop SSH server", tunnel_port_, "tesselwick",
             "mux-tunnel"),
        road("OpenSSH forward and sshd alone", openssh_port_, "root", "mux-openssh")};
    if (app_netns_ == nullptr) {
      roads.push_back(road("the desktop SSH server alone, no tunnel", server_->address.port,
                           "tesselwick", "mux-direct"));
    }
    return roads;
  }

 private:
  static std::vector<std::string> endpoint_lines(bool slow_link, const std::string& host) {
    std::vector<std::string> lines{"LogLevel ERROR"};
    if (slow_link) lines.push_back("ListenAddress " + host);
    return lines;
  }

  bool start_ours() {
    tw::host::DesktopSshServerOptions options;
    options.pipe_name = (root_ / "unused.sock").string();
    options.edge_folders = [] { return std::vector<std::string>{}; };
    auto server = tw::host::start_desktop_ssh_server(root_ / "data", options);
    if (!server) {
      std::fprintf(stderr, "desktop SSH server: %s\n", server.error().message.c_str());
      return false;
    }
    server_ = std::move(*server);
    tw::replace_authorized_keys(*server_->authorized_keys, {agent_.base64});
    auto client_key = tw::connector::load_or_create_client_key(app_);
    if (!client_key) return false;
    endpoint_.authorize(
        {*tw::connector::client_public_key_openssh(*client_key), openssh_client_.public_line});
    connection_.agentId = "bench";
    connection_.host = endpoint_host_;
    connection_.port = static_cast<std::uint16_t>(endpoint_.port());
    connection_.hostPublicKey = endpoint_.host_key().public_line;
    connection_.username = "root";
    connection_.remotePort = static_cast<std::uint16_t>(tunnel_port_);
    tunnel_ = std::jthread([this, key = std::move(*client_key)](std::stop_token stop) {
      auto ended = tw::connector::connect_agent_tunnel(connection_, key, server_->address, stop);
      if (!ended) std::fprintf(stderr, "tunnel: %s\n", ended.error().message.c_str());
    });
    return true;
  }

  bool start_openssh() {
    const fs::path empty_home = root_ / "empty-home";
    fs::create_directories(empty_home);
    desktop_sshd_.emplace(bench::reference_sshd_lines(empty_home.string()));
    desktop_sshd_->authorize({agent_.public_line});
    const fs::path known = root_ / "endpoint_known_hosts";
    std::ofstream(known) << "[" << endpoint_host_ << "]:" << endpoint_.port() << " "
                         << endpoint_.host_key().public_line << "\n";
    forwarder_ = bench::openssh_remote_forward(openssh_client_.file.string(), known.string(),
                                               "root", endpoint_.port(), openssh_port_,
                                               desktop_sshd_->port(), endpoint_host_);
    return forwarder_.has_value();
  }

  void write_agent_known_hosts() const {
    const std::string ours = *tw::host_public_key_openssh(root_ / "data");
    std::ofstream(root_ / "agent_known_hosts")
        << "[localhost]:" << tunnel_port_ << " " << ours << "\n"
        << "[localhost]:" << server_->address.port << " " << ours << "\n"
        << "[localhost]:" << openssh_port_ << " " << desktop_sshd_->host_key().public_line << "\n";
  }

  Road road(const char* label, int port, const std::string& user, const char* mux) const {
    const std::string control = (root_ / mux).string();
    const std::string key = agent_.file.string();
    const std::string known = (root_ / "agent_known_hosts").string();
    return {label, control, [=](bool multiplexed) {
              auto args = bench::ssh_options(key, known);
              if (multiplexed) args.insert(args.end(), {"-o", "ControlPath=" + control});
              args.insert(args.end(), {"-p", std::to_string(port), user + "@localhost"});
              return args;
            }};
  }

  fs::path root_;
  BenchApplication app_;
  const char* app_netns_;
  std::string endpoint_host_;
  tw::testing::KeyPair agent_, openssh_client_;
  tw::testing::AgentSshd endpoint_;
  int tunnel_port_ = tw::testing::free_loopback_port();
  int openssh_port_ = tw::testing::free_loopback_port();
  std::optional<tw::host::DesktopSshServerHandle> server_;
  std::optional<tw::testing::AgentSshd> desktop_sshd_;
  tw::connector::Connection connection_;
  std::jthread tunnel_;
  std::optional<tw::Process> forwarder_;
};

}  // namespace

int main() {
  // Key files in their plain form: no keyring prompt can stall a run.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tw-no-bus", 1);
  std::string pattern = (fs::temp_directory_path() / "tw-tunnel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  Run run;
  run.app_netns = std::getenv("TW_BENCH_APP_NETNS");
  const bool slow_link = run.app_netns != nullptr;
  const char* host = std::getenv("TW_BENCH_ENDPOINT_HOST");
  run.endpoint_host = host != nullptr ? host : "127.0.0.1";
  run.link_rtt_ms = env_int("TW_BENCH_LINK_RTT_MS", 0);
  run.rounds = env_int("TW_BENCH_ROUNDS", slow_link ? 10 : 5);
  run.data = random_bytes((slow_link ? 50u : 100u) << 20);
  run.digest = tw::testing::sha256_hex(run.data);
  run.data_file = root / "payload";
  std::ofstream(run.data_file, std::ios::binary) << run.data;

  bool measured = false;
  {
    Stage stage(root, run.app_netns, run.endpoint_host);
    if (stage.start()) {
      run.roads = stage.roads();
      measured = measure_upload(run) && measure_download(run) && measure_exec(run);
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (!measured) return 1;
  return run.strayed ? 2 : 0;
}
