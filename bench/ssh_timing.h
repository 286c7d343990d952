#pragma once
// What the SSH benchmarks time with the OpenSSH client, whichever server or road is behind it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/platform/process.h"
#include "base/unique_fd.h"
#include "tests/support/sha256.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline int run(const std::string& program, const std::vector<std::string>& args) {
  tw::ProcessOptions o;
  o.program = program;
  o.arguments = args;
  auto r = tw::run_process(o);
  if (!r) return -1;
  if (r->exit_code != 0) std::fprintf(stderr, "%s: %s", program.c_str(), r->err.c_str());
  return static_cast<int>(r->exit_code);
}

// Seconds of `ssh <args> true`, or a negative number when it failed.
inline double round_trip(std::vector<std::string> ssh_args) {
  ssh_args.push_back("true");
  const auto start = Clock::now();
  if (run("ssh", ssh_args) != 0) return -1;
  return seconds_since(start);
}

// Seconds of CPU that process `pid` has used so far (user and system), or a negative number.
inline double cpu_seconds(unsigned long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char line[1024] = {};
  const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const char* after_name = std::strrchr(line, ')');  // the name may hold blanks
  if (n == 0 || after_name == nullptr) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 are skipped; 14 and 15 are the user and system ticks.
  if (std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Download {
  double seconds = -1;  // from the first byte to the end
  std::size_t bytes = 0;
  double client_cpu = -1;  // the ssh client's CPU seconds over the whole run
  std::string sha256;      // of what arrived, when asked for
};

// What `command` writes to its standard output, through `ssh <args>`. The client's CPU shows
// whether the client itself (its decryption and copies) is what limits the rate, whichever
// server sends.
inline Download download(std::vector<std::string> ssh_args, const std::string& command,
                         bool hashed = false) {
  tw::ProcessOptions o;
  o.program = "ssh";
  o.arguments = std::move(ssh_args);
  o.arguments.push_back(command);
  o.pipe_stderr = false;
  auto child = tw::Process::spawn(o);
  if (!child) return {};
  tw::UniqueFd out(child->take_stdout());
  std::vector<char> buffer(1 << 20);
  Download d;
  tw::testing::Sha256 sum;
  Clock::time_point first;
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    if (d.bytes == 0) first = Clock::now();
    d.bytes += static_cast<std::size_t>(n);
    if (hashed) sum.add(buffer.data(), static_cast<std::size_t>(n));
  }
  d.seconds = seconds_since(first);
  d.client_cpu = cpu_seconds(child->pid());
  if (hashed) d.sha256 = sum.hex();
  (void)child->wait();
  return d;
}

// The OpenSSH client options of every timed road: one key, strict about one known-hosts file.
inline std::vector<std::string> ssh_options(const std::string& key,
                                            const std::string& known_hosts) {
  return {"-F", "/dev/null",
          "-i", key,
          "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + known_hosts,
          "-o", "GlobalKnownHostsFile=/dev/null"};
}

// The configuration lines that make an agent endpoint sshd the reference server: an empty HOME,
// and no more logging than sshd's default once a session is in (the endpoint logs at debug level,
// and its first LogLevel wins outside a Match block).
inline std::vector<std::string> reference_sshd_lines(const std::string& empty_home) {
  return {"SetEnv HOME=" + empty_home, "Match all", "LogLevel ERROR"};
}

// OpenSSH's own road for an agent: `ssh -N -R` through the agent endpoint sshd on
// `endpoint_host`:`endpoint_port`, forwarding its `remote_port` to `target_port` on this machine.
inline std::optional<tw::Process> openssh_remote_forward(
    const std::string& key, const std::string& known_hosts, const std::string& user,
    int endpoint_port, int remote_port, int target_port,
    const std::string& endpoint_host = "127.0.0.1") {
  tw::ProcessOptions forward;
  forward.program = "ssh";
  forward.arguments = ssh_options(key, known_hosts);
  forward.arguments.insert(
      forward.arguments.end(),
      {"-N", "-R",
       "localhost:" + std::to_string(remote_port) + ":127.0.0.1:" + std::to_string(target_port),
       "-p", std::to_string(endpoint_port), user + "@" + endpoint_host});
  forward.pipe_stdout = false;
  forward.pipe_stderr = false;
  forward.kill_on_drop = true;
  auto spawned = tw::Process::spawn(forward);
  if (!spawned) return std::nullopt;
  return std::move(*spawned);
}

// An OpenSSH client master for `ssh_args` (which name the control socket); gone with the object.
inline std::optional<tw::Process> multiplex_master(std::vector<std::string> ssh_args,
                                                   const std::string& control) {
  tw::ProcessOptions m;
  m.program = "ssh";
  m.arguments = std::move(ssh_args);
  m.arguments.insert(m.arguments.begin(), {"-M", "-N"});
  m.pipe_stdout = false;
  m.pipe_stderr = false;
  m.own_process_group = true;
  m.kill_on_drop = true;
  auto master = tw::Process::spawn(m);
  if (!master) return std::nullopt;
  for (int i = 0; i < 500 && ::access(control.c_str(), F_OK) != 0; ++i) {
    ::usleep(10'000);
  }
  return std::move(*master);
}

}  // namespace bench
