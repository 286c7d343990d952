#pragma once
// The one road of a page's call: the capability check, then the component ("plugin:...") or the
// application's command handler.

#include <memory>
#include <string>

#include "app/runtime/ipc.h"
#include "app/runtime/webview_shell.h"

namespace tw::runtime {

// One bridged web view.
struct BridgeEndpoint {
  App* app = nullptr;
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<Outbox> outbox;
};

// One call from a page of the shell's own origin: the capability check, then the component
// ("plugin:...") or the application's dispatcher, each answered exactly once through the outbox
// (calls with id 0 are not answered).
void handle_bridge_call(const BridgeEndpoint& endpoint, BridgeMessage message);

}  // namespace tw::runtime
