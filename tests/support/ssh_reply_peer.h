#pragma once
// ssh_reply_peer.py as a test runs it, with one of the tables of ssh_reply_tables.json: in
// endpoint mode its port comes first; its result is one JSON line, the number of rows it ran
// and the rows whose replies were not the table's. It holds its session until it is dropped.
// The script's path comes from the test target (SSH_REPLY_PEER_PATH).

#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/process.h"
#include "base/unique_fd.h"

namespace tw::testing {

class SshReplyPeer {
 public:
  // `mode_arguments`: "client", port, user, key file, table; or "endpoint", host key
  // file, table.
  explicit SshReplyPeer(const std::vector<std::string>& mode_arguments) {
    ProcessOptions options;
    options.program = "/usr/bin/python3";  // the python that has paramiko
    options.arguments = {SSH_REPLY_PEER_PATH};
    options.arguments.insert(options.arguments.end(), mode_arguments.begin(), mode_arguments.end());
    options.pipe_stdin = true;
    options.pipe_stderr = false;
    options.kill_on_drop = true;
    auto spawned = Process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error().message);
    process_ = std::move(*spawned);
    in_ = UniqueFd(static_cast<int>(process_->take_stdin()));
    out_ = UniqueFd(static_cast<int>(process_->take_stdout()));
  }

  // The port an endpoint listens on, 0 when it said none.
  int port() {
    const std::string line = read_line();
    return line.rfind("port ", 0) == 0 ? std::stoi(line.substr(5)) : 0;
  }
  // {"rows": N, "mismatches": [...]}; null when the peer ended without it.
  nlohmann::json result() {
    const std::string line = read_line();
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line, nullptr, false);
  }

 private:
  // Waits for the peer's next line as long as it runs: its own limits end it.
  std::string read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<Process> process_;  // goes last, after its pipes
  UniqueFd in_;
  UniqueFd out_;
  std::string buffer_;
};

}  // namespace tw::testing
