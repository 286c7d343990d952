/*
 * Takes the single-instance guard at start-up; the holder hands it to keep_, and a launch that was
 * forwarded ends there with code 0.
 */
#include "app/runtime/single_instance_plugin.h"

#include <cstdio>
#include <cstdlib>

namespace tw::runtime {

Status SingleInstancePlugin::initialize(App& app) {
  SingleInstanceOptions options;
  options.name = single_instance_name(app.context().config.identifier);
  auto guard = std::make_unique<SingleInstanceGuard>(
      options, [&app, handler = handler_](SecondLaunch launch) {
        app.run_on_main_thread([handler, launch = std::move(launch)](App& running) mutable {
          handler(running, std::move(launch.arguments), std::move(launch.cwd));
        });
      });
  auto role = guard->acquire(SecondLaunch{app.arguments(), cwd_});
  if (!role) return role.error();
  if (*role == InstanceRole::kForwarded) {
    // _Exit runs no destructors or atexit handlers, so buffered output is flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  keep_(app, std::move(guard));
  return {};
}

}  // namespace tw::runtime
