// The desktop SSH server against OpenSSH's own sshd on loopback, the same OpenSSH client and the
// same commands for both, reported as ratios of one run:
//   exec round trip  `ssh … true` on an established (multiplexed) connection, and with a fresh
//                    connection each time (the server's login includes the 1-second refusal of
//                    the client's first "none" probe, so that figure is dominated by it);
//   throughput       `head -c 104857600 /dev/zero`, timed from the first output byte to the end.
// sshd runs every command through the user's login shell, which reads the user's rc files; it
// gets an empty HOME, so its figures are those of the shell alone, as ours are.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host/ssh_server.h"
#include "app/platform/process.h"
#include "app/platform/ssh_key_file.h"
#include "base/unique_fd.h"
#include "bench/ssh_timing.h"

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::run;

// 100 MiB, the amount the throughput test reads and checks for.
constexpr std::size_t kBytes = 100u * 1024 * 1024;
constexpr int kRoundTrips = 40;
// Kept small because each fresh round trip includes the one-second refusal, so five of each peer
// already take over ten seconds.
constexpr int kFreshRoundTrips = 5;
constexpr int kTransfers = 5;

// Binds port 0 on loopback so the kernel picks a free port, which getsockname then reads back. The
// socket closes on return, leaving the port for sshd.
int free_port() {
  tw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A connect succeeds only once something listens, which is how main waits for sshd.
bool port_open(int port) {
  tw::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Connection settings for one server: port, login user, its own known-hosts file and multiplexing
// socket.
struct Peer {
  std::string name;
  int port = 0;
  std::string user;
  fs::path known_hosts;
  fs::path control;  // multiplexing socket

  // -F /dev/null keeps the user's ssh config out. Strict checking against this peer's own
  // known-hosts file and BatchMode mean no prompts. IdentitiesOnly limits ssh to the generated
  // key. With multiplexed, ControlPath routes the command through the master opened in main.
  std::vector<std::string> args(const fs::path& key, bool multiplexed) const {
    std::vector<std::string> a{"-F", "/dev/null",
                               "-p", std::to_string(port),
                               "-i", key.string(),
                               "-o", "StrictHostKeyChecking=yes",
                               "-o", "UserKnownHostsFile=" + known_hosts.string(),
                               "-o", "GlobalKnownHostsFile=/dev/null",
                               "-o", "IdentitiesOnly=yes",
                               "-o", "BatchMode=yes"};
    if (multiplexed) {
      a.insert(a.end(), {"-o", "ControlPath=" + control.string()});
    }
    a.push_back(user + "@127.0.0.1");
    return a;
  }
};

double round_trip(const Peer& peer, const fs::path& key, bool multiplexed) {
  return bench::round_trip(peer.args(key, multiplexed));
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tw-ssh-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path key = dir / "client";
  // The second field of the .pub line, the bare key, is what the desktop server's authorized-keys
  // list takes. sshd gets the whole line.
  run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key.string()});
  std::string client_pub;
  std::getline(std::ifstream(key.string() + ".pub"), client_pub);
  std::istringstream fields(client_pub);
  std::string type, base64;
  fields >> type >> base64;

  // This server, in process.
  auto started = tw::host::start_desktop_ssh_server(dir / "data");
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  tw::replace_authorized_keys(*started->authorized_keys, {base64});
  Peer ours{"tesselwick", started->address.port, "tesselwick", dir / "known_ours",
            dir / "mux-ours"};
  std::ofstream(ours.known_hosts) << "[127.0.0.1]:" << ours.port << " "
                                  << *tw::host_public_key_openssh(dir / "data") << "\n";

  // OpenSSH's sshd with the same key type and the same client key.
  const fs::path host_key = dir / "sshd_host";
  run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", host_key.string()});
  std::ofstream(dir / "authorized_keys") << client_pub << "\n";
  const fs::path empty_home = dir / "empty-home";
  fs::create_directories(empty_home);
  // sshd logs in as the current USER, or root when it is unset.
  Peer theirs{"sshd", free_port(), getenv("USER") ? getenv("USER") : "root", dir / "known_sshd",
              dir / "mux-sshd"};
  // StrictModes is off since the key files sit in a temporary directory. HOME points at an empty
  // directory, so no rc files are found.
  std::ofstream(dir / "sshd_config")
      << "Port " << theirs.port << "\nListenAddress 127.0.0.1\nHostKey " << host_key.string()
      << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
      << "\nUsePAM no\nStrictModes no\n"
         "PermitRootLogin prohibit-password\n"
         "PasswordAuthentication no\nPidFile none\nLogLevel ERROR\n"
      << "SetEnv HOME=" << empty_home.string() << "\n";
  std::string host_pub;
  std::getline(std::ifstream(host_key.string() + ".pub"), host_pub);
  std::ofstream(theirs.known_hosts) << "[127.0.0.1]:" << theirs.port << " " << host_pub << "\n";
  // sshd refuses to start without its privilege-separation directory.
  fs::create_directories("/run/sshd");
  tw::ProcessOptions sshd;
  sshd.program = "/usr/sbin/sshd";
  // -D keeps sshd in the foreground so the Process object owns it. Its own process group lets
  // kill_tree end it with its children.
  sshd.arguments = {"-D", "-E", (dir / "sshd.log").string(), "-f", (dir / "sshd_config").string()};
  sshd.pipe_stdout = false;
  sshd.pipe_stderr = false;
  sshd.own_process_group = true;
  sshd.kill_on_drop = true;
  auto sshd_process = tw::Process::spawn(sshd);
  if (!sshd_process) return 1;
  // Polls for up to 200 x 10 ms, that is 2 s.
  for (int i = 0; i < 200 && !port_open(theirs.port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Both masters are opened before any timing, so multiplexed round trips skip the handshake.
  std::vector<tw::Process> masters;
  for (const Peer* p : {&ours, &theirs}) {
    auto master = bench::multiplex_master(p->args(key, true), p->control.string());
    if (!master) return 1;
    masters.push_back(std::move(*master));
  }

  std::printf("%-34s %12s %12s %8s\n", "measure", "tesselwick", "sshd", "ratio");
  {
    std::vector<double> a, b;
    // The two peers alternate so that both meet the same moments of machine load.
    for (int i = 0; i < kRoundTrips; ++i) {
      a.push_back(round_trip(ours, key, true));
      b.push_back(round_trip(theirs, key, true));
    }
    // The medians are scaled by 1000 to print as milliseconds. A ratio below 1 means ours is
    // faster.
    const double ma = median(a) * 1000, mb = median(b) * 1000;
    std::printf("%-34s %10.2fms %10.2fms %8.3f  (target <= 0.9)\n", "exec round trip, multiplexed",
                ma, mb, ma / mb);
  }
  {
    std::vector<double> a, b;
    for (int i = 0; i < kFreshRoundTrips; ++i) {
      a.push_back(round_trip(ours, key, false));
      b.push_back(round_trip(theirs, key, false));
    }
    const double ma = median(a) * 1000, mb = median(b) * 1000;
    std::printf("%-34s %10.2fms %10.2fms %8.3f  (includes the 1 s refusal of \"none\")\n",
                "exec round trip, fresh connection", ma, mb, ma / mb);
  }
  {
    const std::string zeros = "head -c " + std::to_string(kBytes) + " /dev/zero";
    std::vector<double> a, b, cpu_a, cpu_b;
    for (int i = 0; i < kTransfers; ++i) {
      // Each transfer uses a fresh connection. Any short read aborts the run with exit code 1.
      const bench::Download da = bench::download(ours.args(key, false), zeros);
      const bench::Download db = bench::download(theirs.args(key, false), zeros);
      if (da.bytes != kBytes || db.bytes != kBytes) {
        std::fprintf(stderr, "short transfer: %zu / %zu bytes\n", da.bytes, db.bytes);
        return 1;
      }
      // Throughput is bytes/seconds/1048576 in MiB/s. Client CPU is CPU time over wall time; for
      // example, 0.9 s over 1 s gives 90%.
      a.push_back(kBytes / da.seconds / 1048576);
      b.push_back(kBytes / db.seconds / 1048576);
      cpu_a.push_back(da.client_cpu / da.seconds * 100);
      cpu_b.push_back(db.client_cpu / db.seconds * 100);
    }
    const double ma = median(a), mb = median(b);
    std::printf("%-34s %8.1fMiB/s %8.1fMiB/s %8.3f  (target >= 1.2)\n", "100 MiB stdout throughput",
                ma, mb, ma / mb);
    // Near 100 % on both sides: the OpenSSH client is the limit, not the server.
    std::printf("%-34s %11.0f%% %11.0f%%\n", "  ssh client CPU while receiving", median(cpu_a),
                median(cpu_b));
  }

  // The masters close before sshd is killed. The error_code form keeps remove_all from throwing.
  masters.clear();
  sshd_process->kill_tree();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
