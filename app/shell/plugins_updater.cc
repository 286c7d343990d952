// The updater plug-in: its four commands reach the page through the component registry.

#include "app/runtime/components.h"
#include "app/shell/product_parts.h"
#include "app/shell/updater.h"
#include "app/shell/updater_component.h"

namespace tw::shell {

namespace {

class UpdaterBridge final : public runtime::Component {
 public:
  explicit UpdaterBridge(std::unique_ptr<UpdaterComponent> updater)
      : updater_(std::move(updater)) {}
  std::string name() const override { return std::string(kUpdaterComponent); }
  bool invoke(runtime::App&, runtime::ComponentCall& call) override {
    auto emit = [outbox = call.outbox, document = call.document](std::uint64_t channel,
                                                                 nlohmann::ordered_json message) {
      runtime::Channel(outbox, document, channel).send(message);
    };
    return updater_->invoke(call.command(), call.arguments, std::move(emit),
                            std::move(call.respond));
  }

 private:
  std::unique_ptr<UpdaterComponent> updater_;
};

class UpdaterPlugin final : public runtime::Plugin {
 public:
  std::string name() const override { return std::string(kUpdaterComponent); }
  Status initialize(runtime::App& app) override {
    // Once per start of the first instance, before the page can check for an update.
    finish_earlier_updates(*product_parts(app).threads);
    runtime::component_registry(app).add(
        std::make_shared<UpdaterBridge>(make_updater_component(app)));
    return {};
  }
};

}  // namespace

std::unique_ptr<runtime::Plugin> updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}

}  // namespace tw::shell
