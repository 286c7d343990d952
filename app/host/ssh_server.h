#pragma once
// The desktop SSH server: a loopback listener that admits the fixed user with the authorised
// keys and runs exec requests in the shell with the bridge environment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/authorized_keys.h"
#include "protocol/result.h"

namespace tw::host {

struct LoopbackAddress {
  std::string ip;  // always "127.0.0.1"
  std::uint16_t port = 0;
};

struct DesktopSshServerHandle {
  std::shared_ptr<AuthorizedKeySet> authorized_keys;
  LoopbackAddress address;
};

// What the exec children's environment is built from.
struct DesktopSshServerOptions {
  std::string pipe_name;
  std::optional<std::string> cli_path;
  std::function<std::vector<std::string>()> edge_folders;
};

// The process's control pipe name, the control client beside the executable (when found) and
// the Edge folders.
DesktopSshServerOptions default_desktop_ssh_server_options();

// Binds 127.0.0.1 on a port the system picks and serves on a detached thread; there is no
// stop. `data_directory` is where the host key lives (the shell's error text when it could not
// be resolved).
Result<DesktopSshServerHandle> start_desktop_ssh_server(
    const Result<std::filesystem::path>& data_directory);
Result<DesktopSshServerHandle> start_desktop_ssh_server(
    const Result<std::filesystem::path>& data_directory, DesktopSshServerOptions options);

}  // namespace tw::host
