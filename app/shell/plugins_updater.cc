// The updater plug-in: its four commands reach the page through the component registry.

#include "app/shell/runtime/components.h"
#include "app/shell/updater_component.h"

namespace tw::shell {

namespace {

class UpdaterBridge final : public Component {
 public:
  explicit UpdaterBridge(std::unique_ptr<UpdaterComponent> updater)
      : updater_(std::move(updater)) {}
  std::string name() const override { return std::string(kUpdaterComponent); }
  bool invoke(App&, ComponentCall& call) override {
    auto emit = [outbox = call.outbox, document = call.document](std::uint64_t channel,
                                                                 nlohmann::ordered_json message) {
      Channel(outbox, document, channel).send(message);
    };
    return updater_->invoke(call.command(), call.arguments, std::move(emit),
                            std::move(call.respond));
  }

 private:
  std::unique_ptr<UpdaterComponent> updater_;
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string name() const override { return std::string(kUpdaterComponent); }
  Status initialize(App& app) override {
    component_registry(app).add(std::make_shared<UpdaterBridge>(make_updater_component(app)));
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace tw::shell
