// The Windows side of the SSH run under wine: what the application starts before its window
// (the control bridge and engine, the desktop SSH server), and small tools the driver runs
// through the server.
//
//   serve <data folder> <file with the authorised key's base64>
//       prints "port <n>", serves until its standard input ends
//   road <data folder> <service URL> <file for the connector's public key>
//       as serve, but the connector's tunnel supervisor, switched on, brings the agents' keys
//       and tunnels; prints "port <n>" once the connector's key is written
//   tree     starts a copy of itself that sleeps, prints "<own pid> <child pid>", sleeps
//   sleep    sleeps until killed
//   alive <pid>...   prints 1 or 0 per process id
//   copy-in <file>   writes its standard input to the file, as it comes, to its end
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "app/connector/application.h"
#include "app/connector/client_key.h"
#include "app/connector/connector_state.h"
#include "app/connector/session_token.h"
#include "app/connector/sign_in.h"
#include "app/connector/tunnel_supervisor.h"
#include "app/control/desktop.h"
#include "app/control/session_api.h"
#include "app/host/bridge.h"
#include "app/host/ssh_server.h"
#include "app/platform/process.h"
#include "base/pipe_name.h"

namespace {

using namespace tw;

// Wine answers no query for the session's connect state, so the engine would call every
// session disconnected; here the input desktop alone decides.
class WineSession final : public control::SessionApi {
 public:
  bool is_interactive_desktop() override {
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    return desktop != nullptr && CloseDesktop(desktop) != FALSE;
  }
  control::TokenElevation token_elevation() override {
    return control::platform_session().token_elevation();
  }
};

// The released product's identifier, so the service's address is the supervisor's setting.
class RoadApplication final : public connector::ConnectorApplication {
 public:
  explicit RoadApplication(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string identifier() const override { return std::string(connector::kReleaseIdentifier); }
  Result<std::filesystem::path> data_directory() const override { return folder_; }
  Status open_url(const std::string&) const override { return make_error("no browser here"); }

 private:
  std::filesystem::path folder_;
};

// What `prepare` starts beside the server lives until the server stops.
using Prepare = std::function<Result<OwnedThread>(host::DesktopSshServerHandle&)>;

int serve_until_input_ends(const std::filesystem::path& data, const Prepare& prepare) {
  WineSession session;
  control::Desktop desktop = control::platform_desktop();
  desktop.session = &session;
  host::ControlBridge bridge([] { return control_pipe_name(); }, desktop);
  if (auto started = bridge.start(); !started) {
    std::fprintf(stderr, "bridge: %s\n", started.error().message.c_str());
    return 1;
  }
  // The pipe's first instance comes up on the bridge's thread.
  for (int i = 0; i < 1000 && bridge.state().load() != host::kBridgeReady; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (bridge.state().load() != host::kBridgeReady) {
    std::fprintf(stderr, "bridge did not become ready\n");
    return 1;
  }
  auto server = host::start_desktop_ssh_server(Result<std::filesystem::path>(data));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message.c_str());
    return 1;
  }
  auto beside = prepare(*server);
  if (!beside) {
    std::fprintf(stderr, "%s\n", beside.error().message.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server->address.port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  *beside = OwnedThread();
  bridge.stop();
  return 0;
}

int serve(const std::filesystem::path& data, const std::filesystem::path& key_file) {
  std::string key;
  std::ifstream(key_file) >> key;
  if (key.empty()) {
    std::fprintf(stderr, "no key in %s\n", key_file.string().c_str());
    return 2;
  }
  return serve_until_input_ends(data, [&](host::DesktopSshServerHandle& server) {
    replace_authorized_keys(*server.authorized_keys, AuthorizedKeyTexts{key});
    return Result<OwnedThread>(OwnedThread());
  });
}

int road(const std::filesystem::path& data, const std::string& service,
         const std::filesystem::path& public_key_file) {
  return serve_until_input_ends(
      data / "host", [&](host::DesktopSshServerHandle& server) -> Result<OwnedThread> {
        auto app = std::make_shared<RoadApplication>(data / "connector");
        std::filesystem::create_directories(data / "connector");
        TW_TRY(connector::store_connector_session(*app, "road-session-token"));
        TW_ASSIGN_OR_RETURN(auto key, connector::load_or_create_client_key(*app));
        TW_ASSIGN_OR_RETURN(auto public_key, connector::client_public_key_openssh(key));
        std::ofstream(public_key_file, std::ios::binary) << public_key << "\n";
        TW_ASSIGN_OR_RETURN(auto state,
                            connector::load_or_create_connector_state(data / "connector"));
        TW_TRY(connector::set_connection_enabled(*state, true));
        connector::SupervisorSettings settings;
        // A first cycle that meets a peer still starting is followed soon.
        settings.period = std::chrono::seconds(2);
        settings.registration.base_url = [service](std::string_view) -> Result<std::string> {
          return service;
        };
        auto enabled = state->subscribe();
        return connector::start_computer_tunnel(app, std::move(state), server.authorized_keys,
                                                std::move(enabled), server.address,
                                                std::move(settings));
      });
}

int tree() {
  auto self = current_executable_path();
  if (!self) return 1;
  ProcessOptions options;
  options.program = *self;
  options.arguments = {"sleep"};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto child = Process::spawn(options);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    return 1;
  }
  std::printf("%lu %lu\n", GetCurrentProcessId(), child->pid());
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}

int alive(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(argv[i]));
    const bool running = h != nullptr && WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    if (h != nullptr) CloseHandle(h);
    std::printf("%s%d", i > 2 ? " " : "", running ? 1 : 0);
  }
  std::printf("\n");
  return 0;
}

int copy_in(const char* file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  char chunk[65536];
  DWORD n = 0;
  while (out && ReadFile(GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &n, nullptr) &&
         n > 0) {
    out.write(chunk, n);
    out.flush();
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "road" && argc == 5) return road(argv[2], argv[3], argv[4]);
  if (mode == "tree") return tree();
  if (mode == "sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "alive") return alive(argc, argv);
  if (mode == "copy-in" && argc == 3) return copy_in(argv[2]);
  std::fprintf(
      stderr,
      "usage: tw_win_ssh_host serve <data> <key file> | road <data> <service> <key out> | tree | "
      "sleep | alive <pid>... | copy-in <file>\n");
  return 2;
}
