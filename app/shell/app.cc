#include "app/shell/app.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app/control/clipboard_api.h"
#include "app/control/desktop.h"
#include "app/host/bridge.h"
#include "app/platform/child_reaper.h"
#include "app/platform/http_client.h"
#include "app/runtime/plugins.h"
#include "app/runtime/window_behaviour.h"
#include "app/shell/command_table.h"
#include "app/shell/product_parts.h"
#include "app/shell/setup.h"
#include "app/shell/updater_component.h"
#include "base/standard_streams.h"

namespace tw::shell {

void fatal_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(1);
}

runtime::AppContext build_context_on_thread(std::function<Result<runtime::AppContext>()> builder) {
  std::optional<runtime::AppContext> context;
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

std::vector<std::string> stop_background_work(runtime::App& app, ThreadDeadline deadline) {
  // The application's threads go first: the start-up probe may start the bridge again, and
  // the SSH server's children reach it.
  std::vector<std::string> unfinished = product_parts(app).threads->stop_and_join(deadline);
  // The server is taken out so that this process can wait for it to remove its socket;
  // stop_bridge then only marks the bridge stopped.
  auto server = host::take_bridge_server();
  host::stop_bridge();
  if (server && !server->thread.stop_and_join(deadline)) {
    unfinished.push_back(server->thread.name());
  }
  // After the bridge: its control thread is the one that sets the clipboard.
  for (auto& name : control::platform_clipboard()->stop_background(deadline)) {
    unfinished.push_back(std::move(name));
  }
  for (auto& name : stop_child_reaper(deadline)) unfinished.push_back(std::move(name));
  return unfinished;
}

namespace {

// The page can only say that its view did not open; this line names the file and the cause.
void report_unreadable_settings(const Error& error) {
  std::fprintf(stderr, "Tesselwick settings could not be read: %s\n", error.message.c_str());
  std::fflush(stderr);
}

}  // namespace

void run_event_handler(runtime::App& app, runtime::RunEvent event) {
  if (event != runtime::RunEvent::kExit) return;
  const auto unfinished =
      stop_background_work(app, std::chrono::steady_clock::now() + kExitJoinDeadline);
  if (!unfinished.empty()) {
    // Reported, and the process exits anyway.
    std::fprintf(stderr, "%s\n", unfinished_threads_line(unfinished).c_str());
    std::fflush(stderr);
  }
}

void run(std::vector<std::string> arguments) {
  // Background failures are lines that end in a line feed alone.
  use_binary_standard_streams();
  // The TLS layer's default provider, before anything uses TLS; an earlier one is kept.
  install_default_tls_provider();
  init_http_transport();

  std::unique_ptr<runtime::AppBuilder> builder = runtime::default_app_builder(std::move(arguments));
  builder->plugin(runtime::single_instance_plugin(runtime::on_second_instance))
      .plugin(runtime::opener_plugin())
      .plugin(runtime::process_plugin())
      .plugin(runtime::store_plugin(report_unreadable_settings))
      .plugin(updater_plugin())
      .setup([](runtime::App& app) { return setup_app(app); })
      .invoke_handler(invoke_handler)
      .on_window_event(runtime::on_window_event);

  runtime::AppContext context =
      build_context_on_thread([] { return build_app_context(program_assets()); });

  auto app = builder->build(std::move(context));
  if (!app) fatal_error("failed to build Tesselwick: " + app.error().message);

  const int code = runtime::run_app(**app, run_event_handler);
  std::fflush(stdout);
  std::fflush(stderr);
  // Every background thread has been joined by now, or reported; no destructor of a static
  // runs under one still ending.
  _exit(code);
}

int app_main(std::vector<std::string> arguments) {
  run(std::move(arguments));
}

}  // namespace tw::shell
