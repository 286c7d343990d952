#pragma once
// The desktop SSH server: a loopback listener that admits the fixed user with the authorised
// keys and runs exec requests in the shell with the bridge environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/authorized_keys.h"
#include "app/platform/loopback_address.h"
#include "base/owned_thread.h"
#include "base/result.h"

namespace tw::host {

// The server runs until its thread is asked to stop; dropping the handle stops and joins it.
struct DesktopSshServerHandle {
  std::shared_ptr<AuthorizedKeySet> authorized_keys;
  LoopbackAddress address;
  OwnedThread thread;
};

// What a crowd of peers that never log in may hold, and when the keys are renewed.
struct DesktopSshServerLimits {
  // Connections still before a successful login, the tunnel's own relays aside; newcomers
  // beyond this are dropped at once.
  std::size_t max_unauthenticated = 100;
  // From this many on, newcomers are dropped at random: this share of them at first, rising
  // to all at max_unauthenticated.
  std::size_t early_drop_start = 50;
  unsigned early_drop_percent = 30;
  // From accept to a successful login; a connection that has not logged in by then is dropped.
  std::chrono::milliseconds login_grace_time = std::chrono::seconds(30);
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  std::uint32_t rekey_seconds = 3600;
};

// What the exec children's environment is built from, and the server's limits.
struct DesktopSshServerOptions {
  std::string pipe_name;
  std::optional<std::string> cli_path;
  std::function<std::vector<std::string>()> edge_folders;
  DesktopSshServerLimits limits;
};

// The process's control pipe name, the control client beside the executable (when found) and
// the Edge folders.
DesktopSshServerOptions default_desktop_ssh_server_options();

// Binds 127.0.0.1 on a port the system picks and serves on the handle's thread.
// `data_directory` is where the host key lives (the shell's error text when it could not
// be resolved).
Result<DesktopSshServerHandle> start_desktop_ssh_server(
    const Result<std::filesystem::path>& data_directory);
Result<DesktopSshServerHandle> start_desktop_ssh_server(
    const Result<std::filesystem::path>& data_directory, DesktopSshServerOptions options);

}  // namespace tw::host
