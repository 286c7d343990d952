// tesselwick_app: serves the control bridge until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "app/host/bridge.h"
#include "app/host/ssh_server.h"
#include "app/platform/app_paths.h"

int main() {
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait
  // below sees the signals.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  if (auto started = tw::host::start_bridge(); !started) {
    std::fprintf(stderr, "Tesselwick control bridge could not start: %s\n",
                 started.error().message.c_str());
    return 1;
  }
  // Until the shell carries its configuration, the development identifier names the data folder.
  auto ssh_server =
      tw::host::start_desktop_ssh_server(tw::application_data_directory("local.tesselwick.vorra"));
  if (!ssh_server) {
    std::fprintf(stderr, "%s\n", ssh_server.error().message.c_str());
    return 1;
  }

  int signal_number = 0;
  while (sigwait(&quit, &signal_number) != 0) {
  }

  // Waits for the server to wind down so its socket file is gone before the process is.
  auto server = tw::host::take_bridge_server();
  tw::host::stop_bridge();
  if (server) {
    server->stop.request_stop();
    server->thread.join();
  }
  return 0;
}
