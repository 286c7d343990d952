// The updater joins the registry without commands until it is built: its admitted commands
// answer "Command plugin:updater|<command> not found". Its engineer replaces this file.

#include "app/shell/components.h"
#include "app/shell/plugins.h"

namespace tw::shell {

namespace {

class PendingUpdater final : public Component {
 public:
  std::string name() const override { return "updater"; }
  bool invoke(App&, ComponentCall&) override { return false; }
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  Status initialize(App& app) override {
    component_registry(app).add(std::make_shared<PendingUpdater>());
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace tw::shell
