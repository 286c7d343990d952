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

HandlerResult type_text(Desktop&, const ParsedArguments&) {
  return not_built("type_text");
}
HandlerResult move_cursor(Desktop&, const ParsedArguments&) {
  return not_built("move_cursor");
}
HandlerResult drag_mouse(Desktop&, const ParsedArguments&) {
  return not_built("drag_mouse");
}
HandlerResult click_mouse(Desktop&, const ParsedArguments&) {
  return not_built("click_mouse");
}
HandlerResult scroll_wheel(Desktop&, const ParsedArguments&) {
  return not_built("scroll_wheel");
}
HandlerResult press_keys(Desktop&, const ParsedArguments&) {
  return not_built("press_keys");
}
HandlerResult paste_text(Desktop&, const ParsedArguments&) {
  return not_built("paste_text");
}

InputApi* platform_input() {
  return nullptr;
}

}  // namespace tw::control
