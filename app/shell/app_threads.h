#pragma once
// The application's background threads: what set-up starts and the tasks of the front-end
// commands. The exit road stops and joins them.

#include <memory>

#include "base/owned_thread.h"
#include "app/shell/webview_shell.h"

namespace tw::shell {

struct AppThreads {
  std::shared_ptr<ThreadGroup> group;
};

// The application's group, made on first use.
inline std::shared_ptr<ThreadGroup> app_thread_group(App& app) {
  if (auto threads = app.state().try_get<AppThreads>()) return threads->group;
  app.state().manage(AppThreads{std::make_shared<ThreadGroup>()});
  return app.state().try_get<AppThreads>()->group;
}
inline ThreadGroup& app_threads(App& app) {
  return *app_thread_group(app);
}

}  // namespace tw::shell
