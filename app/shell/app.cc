#include "app/shell/app.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app/host/bridge.h"
#include "app/shell/plugins.h"
#include "app/shell/setup.h"
#include "app/shell/window_behaviour.h"

namespace tw::shell {

void fatal_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(1);
}

AppContext build_context_on_thread(std::function<Result<AppContext>()> builder) {
  std::optional<AppContext> context;
  const Status started = run_on_thread_with_stack(kContextThreadName, kContextThreadStack, [&] {
    try {
      auto built = builder();
      if (built) context.emplace(std::move(*built));
    } catch (...) {
      // Reported below like any other failure of the builder.
    }
  });
  if (!started) fatal_error("unable to create thread with 8MiB stack: " + started.error().message);
  if (!context) {
    std::fwrite(kContextPanicLine.data(), 1, kContextPanicLine.size(), stderr);
    std::fflush(stderr);
    _exit(kContextPanicExitCode);
  }
  return std::move(*context);
}

void run_event_handler(App&, RunEvent event) {
  if (event != RunEvent::kExit) return;
  // The server is taken out first so that this process can wait for it to remove its socket;
  // stop_bridge then only marks the bridge stopped.
  stop_startup_probe();
  auto server = host::take_bridge_server();
  host::stop_bridge();
  if (server) {
    server->stop.request_stop();
    if (server->thread.joinable()) server->thread.join();
  }
}

void run(std::vector<std::string> arguments) {
  // The TLS layer's default provider, before anything uses TLS; an earlier one is kept.
  OPENSSL_init_ssl(0, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::unique_ptr<AppBuilder> builder = default_app_builder(std::move(arguments));
  builder->plugin(single_instance_plugin(on_second_instance))
      .plugin(opener_plugin())
      .plugin(process_plugin())
      .plugin(store_plugin())
      .plugin(updater_plugin())
      .setup([](App& app) { return setup_app(app); })
      .invoke_handler(invoke_handler)
      .on_window_event(on_window_event);

  AppContext context = build_context_on_thread([] { return build_app_context(program_assets()); });

  auto app = builder->build(std::move(context));
  if (!app) fatal_error("failed to build Tesselwick: " + app.error().message);

  const int code = run_app(**app, run_event_handler);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached background threads (probe, SSH server) end with the process, not before it.
  _exit(code);
}

int app_main(std::vector<std::string> arguments) {
  run(std::move(arguments));
}

}  // namespace tw::shell
