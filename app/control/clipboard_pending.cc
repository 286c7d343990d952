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

HandlerResult read_clipboard_text(Desktop&) {
  return not_built("read_clipboard_text");
}
HandlerResult write_clipboard_text(Desktop&, const ParsedArguments&) {
  return not_built("write_clipboard_text");
}

ClipboardApi* platform_clipboard() {
  return nullptr;
}

}  // namespace tw::control
