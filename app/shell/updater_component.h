#pragma once
// The updater's commands for the page: "plugin:updater|check", "download", "install" and
// "download_and_install". Each call runs on a worker thread of its own and answers through its
// responder; progress goes to the page's channel, every message before the answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/runtime/webview_shell.h"
#include "app/shell/updater.h"
#include "base/owned_thread.h"
#include "base/result.h"

namespace tw::shell {

inline constexpr std::string_view kUpdaterComponent = "updater";

// Delivers one message on the page's channel `channel`, in call order.
using ChannelEmitter = std::function<void(std::uint64_t channel, nlohmann::ordered_json message)>;
using CommandResponder = std::function<void(Result<nlohmann::ordered_json>)>;

class UpdaterComponent {
 public:
  // The workers run in `workers` (a group of the component's own when null), which joins them.
  explicit UpdaterComponent(Result<UpdaterSettings> settings,
                            std::shared_ptr<ThreadGroup> workers = nullptr);
  ~UpdaterComponent();
  UpdaterComponent(const UpdaterComponent&) = delete;
  UpdaterComponent& operator=(const UpdaterComponent&) = delete;

  // `command` is the part after "plugin:updater|". False, with nothing answered, when it is
  // none of the four.
  bool invoke(std::string_view command, const nlohmann::json& arguments, ChannelEmitter emit,
              CommandResponder respond);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ThreadGroup> workers_;
};

// The component for the application: settings from its configuration.
std::unique_ptr<UpdaterComponent> make_updater_component(runtime::App& app);

// Signed updates: the component joins the registry when the application is built.
std::unique_ptr<runtime::Plugin> updater_plugin();

}  // namespace tw::shell
