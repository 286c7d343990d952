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

#include "app/host/bridge.h"
#include "app/host/ssh_server.h"
#include "app/platform/process.h"

namespace {

using namespace tw;

int serve(const std::filesystem::path& data, const std::filesystem::path& key_file) {
  std::string key;
  std::ifstream(key_file) >> key;
  if (key.empty()) {
    std::fprintf(stderr, "no key in %s\n", key_file.string().c_str());
    return 2;
  }
  if (auto started = host::start_bridge(); !started) {
    std::fprintf(stderr, "bridge: %s\n", started.error().message.c_str());
    return 1;
  }
  // The application's probe waits the same way for the pipe's first instance.
  for (int i = 0; i < 1000 && host::bridge_state().load() != host::kBridgeReady; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (host::bridge_state().load() != host::kBridgeReady) {
    std::fprintf(stderr, "bridge did not become ready\n");
    return 1;
  }
  auto server = host::start_desktop_ssh_server(Result<std::filesystem::path>(data));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message.c_str());
    return 1;
  }
  host::replace_authorized_keys(*server->authorized_keys, host::AuthorizedKeyTexts{key});
  std::printf("port %u\n", static_cast<unsigned>(server->address.port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  host::stop_bridge();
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
