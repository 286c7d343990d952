#pragma once
// The control thread and the dispatcher that turns one request into one reply envelope.

#include <string>
#include <string_view>

#include "app/control/command_arguments.h"
#include "app/control/desktop.h"
#include "base/channel.h"
#include "protocol/json.h"

namespace tw::control {

using protocol::Json;

// One request on its way to the control thread, with the slot its reply goes back through.
struct ControlJob {
  Json request;
  OneShotSender<Json> reply;
};

// What the command table picks for a command and its parsed arguments: the action's name (the
// handler's, or "learn", "permissions_status", "bridge_status") and exactly what it is given.
struct ControlRoute {
  std::string_view action;
  ParsedArguments arguments;
};
Result<ControlRoute> resolve_control_route(const std::string& command, ParsedArguments arguments);

// A handler's error as the reply envelope carries it. The only place where an error's kind
// becomes a protocol code: kInvalidArgument and kUnsupported have theirs, every other failure is
// a control error; none is retryable.
struct EngineError {
  std::string message;
  ErrorCode code = ErrorCode::WINDOWS_CONTROL_ERROR;
  bool retryable = false;
};

EngineError engine_error(Error error);

// Always an envelope; never fails, never throws.
Json dispatch_control_request(const Json& request, Desktop& desktop);

// Serves jobs one at a time, in arrival order, until every sender is gone.
void run_windows_control_thread(Receiver<ControlJob> jobs, Desktop& desktop);

}  // namespace tw::control
