// The Windows side of the SSH run under wine: what the application starts before its window
// (the control bridge and engine, the desktop SSH server), and small tools the driver runs
// through the server.
//
//   serve <data folder> <file with the authorised key's base64>
//       prints "port <n>", serves until its standard input ends
//   tree     starts a copy of itself that sleeps, prints "<own pid> <child pid>", sleeps
//   sleep    sleeps until killed
//   alive <pid>...   prints 1 or 0 per process id
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/control/desktop.h"
#include "app/control/session.h"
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

int serve(const std::filesystem::path& data, const std::filesystem::path& key_file) {
  std::string key;
  std::ifstream(key_file) >> key;
  if (key.empty()) {
    std::fprintf(stderr, "no key in %s\n", key_file.string().c_str());
    return 2;
  }
  WineSession session;
  control::Desktop desktop = control::platform_desktop();
  desktop.session = &session;
  host::ControlBridge bridge([] { return base::control_pipe_name(); }, desktop);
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
  replace_authorized_keys(*server->authorized_keys, AuthorizedKeyTexts{key});
  std::printf("port %u\n", static_cast<unsigned>(server->address.port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bridge.stop();
  return 0;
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "tree") return tree();
  if (mode == "sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "alive") return alive(argc, argv);
  std::fprintf(stderr, "usage: tw_win_ssh_host serve <data> <key file> | tree | sleep | alive <pid>...\n");
  return 2;
}
