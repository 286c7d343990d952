/*
 * Carries one call from a page through the capability check and on to either the component router
 * or the application's command handler. Answers always go to the outbox of the web view that sent
 * the call, and each is tagged with the document that was current when the call arrived. Calls
 * with id 0 come from the shell's own scripts and get a responder that discards its result, so
 * every path below can answer unconditionally.
 */
#include "app/runtime/invoke.h"

#include "app/runtime/capabilities.h"
#include "app/runtime/components.h"

namespace tw::runtime {

void handle_bridge_call(const BridgeEndpoint& endpoint, BridgeMessage message) {
  const std::uint64_t document = endpoint.outbox->document();
  std::function<void(Result<nlohmann::ordered_json>)> respond;
  if (message.id == 0) {
    respond = [](Result<nlohmann::ordered_json>) {};
  } else {
    // The captured document makes an answer that finishes after a reload get dropped in
    // Outbox::flush rather than reach the new page.
    respond = [outbox = endpoint.outbox, document,
               id = message.id](Result<nlohmann::ordered_json> answer) {
      outbox->send(document, resolve_script(id, answer));
    };
  }

  // Only pages of the shell's own origin reach this; window "main" is the application's own
  // content, any other window is not.
  const PageOrigin origin{endpoint.window_label == kMainWindowLabel, ""};
  // The call is refused before any dispatch; an error result becomes the rejected answer.
  auto entries = check_invocation(capability_set(), message.command, endpoint.window_label,
                                  endpoint.webview_label, origin);
  if (!entries) {
    respond(std::move(entries).error());
    return;
  }

  App& app = *endpoint.app;
  // `respond`, the arguments and the entries are moved into the component call, so none of them
  // may be used after this branch.
  if (message.command.starts_with("plugin:")) {
    ComponentCall call;
    call.key = message.command;
    call.arguments = std::move(message.arguments);
    call.entries = std::move(*entries);
    call.window_label = endpoint.window_label;
    call.outbox = endpoint.outbox;
    call.document = document;
    call.respond = std::move(respond);
    route_component_call(app, std::move(call));
    return;
  }
  const InvokeHandler& handler = app.invoke_handler();
  Invocation invocation{message.command, std::move(message.arguments), std::move(respond)};
  // With no handler set, every non-component command is answered with a "not found" failure.
  if (!handler) {
    invocation.respond(make_error("Command " + invocation.command + " not found"));
    return;
  }
  handler(app, std::move(invocation));
}

}  // namespace tw::runtime
