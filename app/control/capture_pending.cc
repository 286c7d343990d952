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

HandlerResult capture_desktop(Desktop&, const ParsedArguments&) {
  return not_built("capture_desktop");
}
HandlerResult capture_window_or_region(Desktop&, const ParsedArguments&) {
  return not_built("capture_window_or_region");
}

CaptureApi* platform_capture() {
  return nullptr;
}

}  // namespace tw::control
