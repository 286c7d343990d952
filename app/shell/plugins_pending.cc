// Plug-ins without commands, and a dispatcher that knows none, until the command bridge lands.

#include <string>

#include "app/shell/plugins.h"

namespace tw::shell {

namespace {

// A plug-in that carries only its name; initialize succeeds without registering anything.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Status initialize(App&) override { return {}; }

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() {
  return std::make_unique<NamedPlugin>("opener");
}
std::unique_ptr<Plugin> process_plugin() {
  return std::make_unique<NamedPlugin>("process");
}
std::unique_ptr<Plugin> store_plugin() {
  return std::make_unique<NamedPlugin>("store");
}
std::unique_ptr<Plugin> updater_plugin() {
  return std::make_unique<NamedPlugin>("updater");
}

// Every command is answered with a not-found error built from its name, so no invocation is left
// without a reply.
void invoke_handler(App&, Invocation invocation) {
  invocation.respond(make_error("Command " + invocation.command + " not found"));
}

}  // namespace tw::shell
