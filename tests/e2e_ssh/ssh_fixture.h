#pragma once
// Fixtures for the desktop SSH server's end-to-end tests: a temporary folder with client keys,
// the real OpenSSH client, and a small libssh client for requests OpenSSH never sends.

#include <libssh/libssh.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/process.h"

namespace tw::testing {

struct RunResult {
  unsigned long exit_code = 0;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs a program to its end, feeding `input` to its standard input; `on_input_full` runs the
// first time the program takes no more input for now.
RunResult run_program(
    const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
    std::vector<std::pair<std::string, std::string>> environment = {},
    const std::function<void()>& on_input_full = [] {});

// SHA-256 of what a program wrote to each stream, hashed as it arrived.
struct StreamDigests {
  unsigned long exit_code = 0;
  std::string out, err;  // lower-case hex
  std::size_t out_bytes = 0, err_bytes = 0;
};

// Runs a program to its end with `input` (a file, or nothing) as its standard input. With a
// pause, the reader waits that long after every read of at most 64 KiB: a slow reader.
StreamDigests run_hashed(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& input = {},
                         std::chrono::microseconds pause = {});

std::string file_sha256(const std::filesystem::path& file);

struct ClientKey {
  std::filesystem::path file;
  std::string public_line;  // "ssh-ed25519 <base64>"
  std::string base64;       // the authorised-key text
};

ClientKey make_client_key(const std::filesystem::path& folder, const std::string& name);

// The OpenSSH client's arguments for one login, strict about the server's key.
std::vector<std::string> ssh_args(int port, const std::filesystem::path& known_hosts,
                                  const std::vector<std::filesystem::path>& keys,
                                  const std::string& user);

// A libssh client session, logged in with a key and without the "none" probe.
class ProbeClient {
 public:
  ProbeClient(int port, const std::filesystem::path& key, const std::string& user = "tesselwick");
  ~ProbeClient();
  ProbeClient(const ProbeClient&) = delete;
  ProbeClient& operator=(const ProbeClient&) = delete;

  bool logged_in() const { return logged_in_; }
  ssh_session session() const { return session_; }
  ssh_channel open_session();
  // Everything of one stream until EOF (or the channel's close).
  std::string read_all(ssh_channel channel, bool is_stderr);

 private:
  ssh_session session_ = nullptr;
  bool logged_in_ = false;
  std::vector<ssh_channel> channels_;
};

// Whether a process id names a living process (a zombie counts as ended).
bool process_alive(long pid);

}  // namespace tw::testing
