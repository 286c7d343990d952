// Routes whose handlers are not built yet answer as unsupported commands.
#include "app/control/handlers.h"

namespace tw::control {

namespace {
HandlerResult not_built(std::string_view command) {
  return EngineError{
      "`tesselwickctl " + std::string(command) + "` is not available in the Windows native engine",
      ErrorCode::COMMAND_UNSUPPORTED, false};
}
}  // namespace

HandlerResult launch_app(Desktop&, const ParsedArguments&) {
  return not_built("launch_app");
}
HandlerResult navigate_browser(Desktop&, const ParsedArguments&) {
  return not_built("navigate_browser");
}

LaunchApi* platform_launch() {
  return nullptr;
}

}  // namespace tw::control
