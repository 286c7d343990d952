#pragma once
// A real OpenSSH sshd on loopback as an agent endpoint: its own host key made at start, an
// authorised-keys file the test writes, remote forwarding allowed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/process.h"
#include "tests/support/temp_dir.h"

namespace tw::testing {

// A TCP port on 127.0.0.1 for a peer that binds it itself, this test process's own until it exits:
// outside the range the system hands out for port 0 and outgoing connections, and claimed among
// test processes, so neither another test nor a connection can take it before the peer does.
int free_loopback_port();

struct KeyPair {
  std::filesystem::path file;  // private key (OpenSSH format)
  std::string public_line;     // "ssh-ed25519 <base64>"
  std::string base64;
};

// ssh-keygen into `folder`; `type` "ed25519", "ecdsa" or "rsa".
KeyPair generate_key(const std::filesystem::path& folder, const std::string& name,
                     const std::string& type = "ed25519");

class AgentSshd {
 public:
  // `extra` lines go into the configuration as they stand; a "LogLevel" among them replaces
  // DEBUG2.
  explicit AgentSshd(std::vector<std::string> extra = {});
  ~AgentSshd();
  AgentSshd(const AgentSshd&) = delete;
  AgentSshd& operator=(const AgentSshd&) = delete;

  int port() const { return port_; }
  const KeyPair& host_key() const { return host_key_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Replaces the authorised-keys file (one OpenSSH public-key line each).
  void authorize(const std::vector<std::string>& lines);
  // sshd with every session it forked; start() brings it back on the same port.
  void kill();
  void start();
  bool running() const { return process_.has_value(); }
  // Stops (SIGSTOP) and resumes every session sshd forked, so its peers hear nothing.
  void freeze();
  void thaw();
  // The sshd log so far, lines ending in a line feed alone.
  std::string log() const;

 private:
  void write_config();
  // False when sshd ended without listening on the port, or listened on none in time.
  bool try_start();

  TempDir temp_{"tw-agent-sshd"};  // goes last, after sshd
  std::filesystem::path folder_ = temp_.path();
  std::vector<std::string> extra_;
  int port_ = 0;
  KeyPair host_key_;
  std::optional<Process> process_;
};

// True once something accepts TCP connections on 127.0.0.1:port (or until `seconds`).
bool wait_for_listener(int port, double seconds = 10);
bool port_accepts(int port);

}  // namespace tw::testing
