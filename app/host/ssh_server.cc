/*
 * Builds and starts the desktop SSH server. A libssh bind is configured with a fixed
 * identification, Ed25519 as the only host key algorithm, and ordered algorithm lists. A thread
 * then runs the accept loop on a loopback listener. start_desktop_ssh_server loads or creates the
 * host key, binds the listener and fills one ServerShared with the exec environment, the
 * authorised key set and a stop event. It makes the bind only after those steps, so their failures
 * leave no bind to free. The handle keeps the same key set the connections read, beside the thread
 * that runs the loop.
 */
#include "app/host/ssh_server.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/control/computer_use.h"
#include "app/control/launch_api.h"
#include "app/host/ssh_session.h"
#include "app/platform/ssh_key_file.h"
#include "base/pipe_name.h"
#include "base/utf8_path.h"

namespace tw::host {

namespace {

constexpr const char* kIdentification = "kovik_0.62.6";  // sent as "SSH-2.0-kovik_0.62.6"
// Each list is in order of preference. set_algorithms keeps that order and drops only the names
// the linked libssh refuses.
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
    "diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

// Algorithm names this library does not know are left out of its list one by one, so the rest
// of the order still holds.
void set_algorithms(ssh_bind bind, ssh_bind_options_e option, const std::string& list) {
  // The whole list is tried first. Only when the library refuses it is each name tested by
  // appending it to the names kept so far.
  if (ssh_bind_options_set(bind, option, list.c_str()) == SSH_OK) return;
  std::string kept;
  std::size_t start = 0;
  // The condition start <= size lets the name after the last comma be read; find returns npos
  // there, which is clamped to size. For "a,b,c" with b unknown: "a" is kept, "a,b" is refused,
  // "a,c" is kept.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, end - start);
    const std::string candidate = kept.empty() ? name : kept + "," + name;
    if (!name.empty() && ssh_bind_options_set(bind, option, candidate.c_str()) == SSH_OK) {
      kept = candidate;
    }
    start = end + 1;
  }
  // The last call may have been a refused candidate, so the accepted list is set again at the end.
  if (!kept.empty()) ssh_bind_options_set(bind, option, kept.c_str());
}

Result<ssh_bind> make_bind(SshKey key) {
  ssh_bind bind = ssh_bind_new();
  if (bind == nullptr) return make_error("The SSH server could not be set up.");
  // Logging is off and no configuration files are read, so only the options set here apply to the
  // bind.
  int verbosity = SSH_LOG_NOLOG;
  int process_config = 0;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, kIdentification);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ssh-ed25519");
  set_algorithms(bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange);
  set_algorithms(bind, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers);
  set_algorithms(bind, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers);
  set_algorithms(bind, SSH_BIND_OPTIONS_HMAC_C_S, kMacs);
  set_algorithms(bind, SSH_BIND_OPTIONS_HMAC_S_C, kMacs);
  // The bind owns the key from here on.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK) {
    // On failure the bind is freed here, and key still owns the key, so it is freed when key goes.
    ssh_bind_free(bind);
    return make_error("The SSH server key could not be loaded.");
  }
  (void)key.release();
  return bind;
}

}  // namespace

DesktopSshServerOptions default_desktop_ssh_server_options() {
  DesktopSshServerOptions options;
  options.pipe_name = control_pipe_name();
  // cli_path stays empty when no control client path is found.
  if (auto path = control::control_client_path()) options.cli_path = std::move(*path);
  // The Edge folders are looked up each time the function is called, not when the options are
  // made.
  options.edge_folders = [] {
    std::vector<std::string> folders;
    for (const auto& folder : control::find_msedge()) folders.push_back(path_utf8(folder));
    return folders;
  };
  return options;
}

Result<DesktopSshServerHandle> start_desktop_ssh_server(
    const Result<std::filesystem::path>& data_directory) {
  return start_desktop_ssh_server(data_directory, default_desktop_ssh_server_options());
}

Result<DesktopSshServerHandle> start_desktop_ssh_server(
    const Result<std::filesystem::path>& data_directory, DesktopSshServerOptions options) {
  // Library and process set-up runs once per process, however many servers are started.
  static std::once_flag library_ready;
  std::call_once(library_ready, prepare_ssh_server_process);

  TW_ASSIGN_OR_RETURN(auto key, load_or_create_host_key(data_directory));
  TW_ASSIGN_OR_RETURN(auto listener, bind_loopback_listener());
  // The same key set is held by the shared state and returned in the handle, so keys replaced
  // through the handle reach later logins.
  auto keys = std::make_shared<AuthorizedKeySet>();

  auto shared = std::make_shared<ServerShared>(options.limits);
  shared->exec.bridge_socket = std::move(options.pipe_name);
  shared->exec.cli_path = std::move(options.cli_path);
  shared->exec.edge_folders = std::move(options.edge_folders);
  shared->keys = keys;
  auto stop_event = WakeEvent::create();
  if (!stop_event) {
    return make_error("Tesselwick desktop SSH server could not start: " +
                      stop_event.error().message);
  }
  shared->stop_event = std::move(*stop_event);

  // The bind is made after every other fallible step, so the earlier returns have no bind to free.
  TW_ASSIGN_OR_RETURN(auto bind, make_bind(std::move(key)));
  const LoopbackAddress address = listener.address;
  OwnedThread thread;
  // If the thread cannot be created, the lambda and its captured listener are destroyed, so only
  // the bind is freed in the handler.
  try {
    thread = OwnedThread(
        "tesselwick-ssh-server",
        [fd = std::move(listener.socket), b = bind,
         s = std::shared_ptr<const ServerShared>(std::move(shared))](std::stop_token stop) mutable {
          run_desktop_ssh_server(std::move(fd), b, std::move(s), std::move(stop));
        });
  } catch (const std::system_error& e) {
    ssh_bind_free(bind);
    return make_error("Tesselwick desktop SSH server could not start: " + std::string(e.what()));
  }
  // Dropping the handle stops and joins the thread, and run_desktop_ssh_server frees the bind on
  // its way out.
  return DesktopSshServerHandle{std::move(keys), address, std::move(thread)};
}

}  // namespace tw::host
