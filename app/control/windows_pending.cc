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

HandlerResult list_windows(Desktop&) {
  return not_built("list_windows");
}
HandlerResult activate_window(Desktop&, const ParsedArguments&) {
  return not_built("activate_window");
}

WindowApi* platform_windows() {
  return nullptr;
}

}  // namespace tw::control
