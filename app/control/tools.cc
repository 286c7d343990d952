#include "app/control/handlers.h"

namespace tw::control {

// A constant of the engine, not derived from the command table: one subcommand per action.
Json list_tools() {
  Json tools = Json::object();
  tools["engine"] = kEngineName;
  tools["commands"] = Json::array({
      "bridge status",
      "permissions status",
      "screen",
      "capture",
      "see",
      "app list",
      "app launch",
      "window list",
      "window activate",
      "click",
      "type",
      "press",
      "paste",
      "clipboard read",
      "clipboard write",
      "browser navigate",
      "move",
      "drag",
      "scroll",
      "tools",
      "learn",
  });
  tools["capabilities"] = Json::array({
      "screen.capture",
      "app.launch",
      "window.list",
      "window.activate",
      "input.mouse",
      "input.keyboard",
      "clipboard.read",
      "clipboard.write",
      "browser.navigate",
  });
  return tools;
}

}  // namespace tw::control
