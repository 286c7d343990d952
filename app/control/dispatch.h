#pragma once
// The control thread and the dispatcher that turns one request into one reply envelope.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/control/command_arguments.h"
#include "app/control/desktop.h"
#include "base/channel.h"
#include "base/page_buffer.h"
#include "protocol/json.h"

namespace tw::control {

using protocol::Json;

// Where a request's reply goes; called on the control thread. A sink dropped uncalled means
// no reply: the request was no JSON value, or the loop ended first.
using ReplySink = std::function<void(Json reply)>;

// One request on its way to the control thread: its body as the bytes that came, parsed only
// just before it runs, so while requests wait their turn each is held once. A large body comes
// in pages that go back to the system with the job.
struct ControlJob {
  std::variant<std::string, PageBuffer> body;
  ReplySink reply;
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

// The control loop: serves jobs one at a time, in arrival order, until every sender is gone.
void run_control_loop(Receiver<ControlJob> jobs, Desktop& desktop);

}  // namespace tw::control
