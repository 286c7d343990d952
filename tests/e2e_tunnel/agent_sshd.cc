#include "tests/e2e_tunnel/agent_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/wait_until.h"

namespace tw::testing {

namespace fs = std::filesystem;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Empty when the file went away while it was read (a process that ended meanwhile).
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The port a TCP socket of process `pid` listens on, 0 while there is none.
int listening_port(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  // Lines of "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
  std::istringstream table(read_file(proc / "net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.find(':');
    if (state == "0A" && inodes.contains(inode) && colon != std::string::npos) {
      return std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  return 0;
}

// Every process below `root` (sshd puts each connection into a session of its own, so the
// listener's process group does not reach them).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    table.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : table) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

}  // namespace

int free_loopback_port() {
  // The system's own ports: those it picks for port 0 and for outgoing connections.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const bool below = low - 1024 >= 65535 - high;
  const int first = below ? 1024 : high + 1, count = below ? low - 1024 : 65535 - high;
  static std::mutex mutex;
  static int next = static_cast<int>(::getpid()) * 37;
  std::lock_guard lock(mutex);
  for (int tries = 0; tries < count; ++tries) {
    const int port = first + (next++ % count);
    // Held until the process exits: the abstract name goes with its last descriptor.
    const int claim = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string text = "tesselwick-test-port-" + std::to_string(port);
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    if (claim < 0 ||
        ::bind(claim, reinterpret_cast<const sockaddr*>(&name),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size())) != 0) {
      if (claim >= 0) ::close(claim);
      continue;
    }
    // Some other program may listen there.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    const bool free =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (free) return port;
    ::close(claim);
  }
  throw std::runtime_error("no free loopback port");
}

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool wait_for_listener(int port, double seconds) {
  return wait_until([&] { return port_accepts(port); }, seconds);
}

KeyPair generate_key(const fs::path& folder, const std::string& name, const std::string& type) {
  KeyPair key;
  key.file = folder / name;
  ProcessOptions options;
  options.program = "ssh-keygen";
  options.arguments = {"-q", "-t", type, "-N", "", "-C", "", "-f", key.file.string()};
  auto made = run_process(options);
  if (!made || made->exit_code != 0) throw std::runtime_error("ssh-keygen failed");
  std::istringstream fields(read_file(key.file.string() + ".pub"));
  std::string kind;
  fields >> kind >> key.base64;
  key.public_line = kind + " " + key.base64;
  return key;
}

AgentSshd::AgentSshd(std::vector<std::string> extra) {
  host_key_ = generate_key(folder_, "host_ed25519");
  authorize({});
  extra_ = std::move(extra);
  // sshd takes no port 0 and no listening socket of ours: a port that was free is tried, and
  // the next one when another process bound it first.
  fs::create_directories("/run/sshd");
  for (int attempt = 0;; ++attempt) {
    if (attempt == 10) throw std::runtime_error("sshd found no free port:\n" + log());
    port_ = free_loopback_port();
    write_config();
    if (try_start()) return;
  }
}

void AgentSshd::write_config() {
  std::ofstream config(folder_ / "sshd_config");
  config << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << host_key_.file.string() << "\n"
         << "AuthorizedKeysFile " << (folder_ / "authorized_keys").string() << "\n"
         << "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
         << "AllowTcpForwarding remote\nPasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\nPidFile none\n"
         << "MaxStartups 100\nMaxSessions 100\n";
  // sshd takes the first value it reads; before the extra lines, which may open a Match block.
  const bool own_level = std::any_of(extra_.begin(), extra_.end(), [](const std::string& l) {
    return l.starts_with("LogLevel ");
  });
  if (!own_level) config << "LogLevel DEBUG2\n";
  for (const auto& line : extra_) config << line << "\n";
}

AgentSshd::~AgentSshd() {
  kill();
}

void AgentSshd::authorize(const std::vector<std::string>& lines) {
  std::ofstream out(folder_ / "authorized_keys", std::ios::trunc);
  for (const auto& line : lines) out << line << "\n";
}

void AgentSshd::start() {
  if (process_) return;
  if (!try_start()) throw std::runtime_error("sshd did not start on its port:\n" + log());
}

bool AgentSshd::try_start() {
  ProcessOptions options;
  // Through exec, so the test's own output pipes never reach sshd (a crashed test must not
  // leave them open).
  options.program = "/bin/sh";
  options.arguments = {"-c",
                       "exec /usr/sbin/sshd -D -f \"$0\" -E \"$1\" </dev/null >/dev/null 2>&1",
                       (folder_ / "sshd_config").string(), (folder_ / "sshd.log").string()};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  options.own_process_group = true;
  options.kill_on_drop = true;
  auto spawned = Process::spawn(options);
  if (!spawned) throw std::runtime_error("sshd: " + spawned.error().message);
  // Its own listener, not whatever else may listen on the port.
  const pid_t pid = static_cast<pid_t>(spawned->pid());
  bool ended = false;
  if (!wait_until(
          [&] { return listening_port(pid) == port_ || (ended = spawned->try_wait().has_value()); },
          20) ||
      ended) {
    spawned->kill_tree();
    (void)spawned->wait();
    return false;
  }
  process_ = std::move(*spawned);
  return true;
}

void AgentSshd::freeze() {
  if (!process_) return;
  for (const pid_t child : descendants(static_cast<pid_t>(process_->pid()))) ::kill(child, SIGSTOP);
}

void AgentSshd::thaw() {
  if (!process_) return;
  for (const pid_t child : descendants(static_cast<pid_t>(process_->pid()))) ::kill(child, SIGCONT);
}

void AgentSshd::kill() {
  if (!process_) return;
  for (const pid_t child : descendants(static_cast<pid_t>(process_->pid()))) ::kill(child, SIGKILL);
  process_->kill_tree();
  (void)process_->wait();
  process_.reset();
}

std::string AgentSshd::log() const {
  std::string text = read_file(folder_ / "sshd.log");
  std::erase(text, '\r');
  return text;
}

}  // namespace tw::testing
