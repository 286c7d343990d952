#include "app/control/dispatch.h"

#include <exception>
#include <string_view>

#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "app/control/session_api.h"
#include "base/version.h"
#include "protocol/frame.h"

namespace tw::control {

namespace {

// What a routed action is given of the parsed arguments.
enum class Reads { kNothing, kOptions, kOptionsAndPositionals };

using Handler = HandlerResult (*)(Desktop&, const ParsedArguments&);

struct Action {
  std::string_view name;
  Reads reads;
  Handler handler;
};

bool interactive(Desktop& desktop) {
  return desktop.session != nullptr && desktop.session->is_interactive_desktop();
}

HandlerResult learn_reply(Desktop&, const ParsedArguments&) {
  Json data = Json::object();
  data["platform"] = "windows";
  data["workflow"] =
      "Capture the desktop or list windows, act with current screen coordinates or an exact "
      "window ID, then capture again to verify.";
  return data;
}

HandlerResult permissions_reply(Desktop& desktop, const ParsedArguments&) {
  const bool z = interactive(desktop);
  Json data = Json::object();
  data["screenRecording"] = z;
  data["accessibility"] = z;
  data["eventSynthesizing"] = z;
  data["interactiveDesktop"] = z;
  return data;
}

HandlerResult bridge_reply(Desktop& desktop, const ParsedArguments&) {
  Json data = Json::object();
  data["state"] = interactive(desktop) ? "ready" : "waiting-for-interactive-desktop";
  data["engine"] = kEngineName;
  data["version"] = kProductVersion;
  data["protocolVersion"] = CONTROL_PROTOCOL_VERSION;
  data["platform"] = "windows";
  return data;
}

constexpr Action kListWindows{"list_windows", Reads::kNothing,
                              [](Desktop& d, const ParsedArguments&) { return list_windows(d); }};
constexpr Action kLaunchApp{"launch_app", Reads::kOptionsAndPositionals, launch_app};
constexpr Action kActivateWindow{"activate_window", Reads::kOptions, activate_window};
constexpr Action kNavigateBrowser{"navigate_browser", Reads::kOptions, navigate_browser};
constexpr Action kReadClipboard{
    "read_clipboard_text", Reads::kNothing,
    [](Desktop& d, const ParsedArguments&) { return read_clipboard_text(d); }};
constexpr Action kWriteClipboard{"write_clipboard_text", Reads::kOptionsAndPositionals,
                                 write_clipboard_text};
constexpr Action kPermissionsStatus{"permissions_status", Reads::kNothing, permissions_reply};
constexpr Action kBridgeStatus{"bridge_status", Reads::kNothing, bridge_reply};
constexpr Action kCaptureWindow{"capture_window_or_region", Reads::kOptions,
                                capture_window_or_region};
constexpr Action kCaptureDesktop{"capture_desktop", Reads::kOptions, capture_desktop};
constexpr Action kTypeText{"type_text", Reads::kOptionsAndPositionals, type_text};
constexpr Action kMoveCursor{"move_cursor", Reads::kOptions, move_cursor};
constexpr Action kDragMouse{"drag_mouse", Reads::kOptions, drag_mouse};
constexpr Action kClickMouse{"click_mouse", Reads::kOptions, click_mouse};
constexpr Action kScrollWheel{"scroll_wheel", Reads::kOptions, scroll_wheel};
constexpr Action kPressKeys{"press_keys", Reads::kOptionsAndPositionals, press_keys};
constexpr Action kPasteText{"paste_text", Reads::kOptionsAndPositionals, paste_text};
constexpr Action kListTools{"list_tools", Reads::kNothing, [](Desktop&, const ParsedArguments&) {
                              return HandlerResult(list_tools());
                            }};
constexpr Action kLearn{"learn", Reads::kNothing, learn_reply};
// Stands for capture_window_or_region or capture_desktop, picked by the options.
constexpr Action kCapture{"capture", Reads::kOptions, nullptr};

struct Route {
  std::string_view command;
  std::string_view subcommand;  // empty for single-word commands
  const Action* action;
};

// Compared byte for byte. Group commands need one of their subcommands.
constexpr Route kRoutes[] = {
    {"app", "list", &kListWindows},
    {"app", "open", &kLaunchApp},
    {"app", "launch", &kLaunchApp},
    {"window", "list", &kListWindows},
    {"window", "activate", &kActivateWindow},
    {"window", "focus", &kActivateWindow},
    {"browser", "open", &kNavigateBrowser},
    {"browser", "navigate", &kNavigateBrowser},
    {"clipboard", "get", &kReadClipboard},
    {"clipboard", "read", &kReadClipboard},
    {"clipboard", "set", &kWriteClipboard},
    {"clipboard", "write", &kWriteClipboard},
    {"permissions", "status", &kPermissionsStatus},
    {"bridge", "status", &kBridgeStatus},
    {"see", "", &kCaptureWindow},
    {"capture", "", &kCapture},
    {"screen", "", &kCapture},
    {"image", "", &kCapture},
    {"type", "", &kTypeText},
    {"move", "", &kMoveCursor},
    {"drag", "", &kDragMouse},
    {"click", "", &kClickMouse},
    {"scroll", "", &kScrollWheel},
    {"press", "", &kPressKeys},
    {"paste", "", &kPasteText},
    {"tools", "", &kListTools},
    {"learn", "", &kLearn},
};

const Action* find_action(const std::string& command, ParsedArguments& args) {
  for (const Route& route : kRoutes) {
    if (route.command != command) continue;
    if (route.subcommand.empty()) {
      // Single-word commands see every non-option word as a positional.
      if (args.subcommand) {
        args.positionals.insert(args.positionals.begin(), std::move(*args.subcommand));
        args.subcommand.reset();
      }
      return route.action;
    }
    if (args.subcommand && *args.subcommand == route.subcommand) return route.action;
  }
  return nullptr;
}

struct Resolved {
  const Action* action;
  ParsedArguments given;
};

Result<Resolved> resolve(const std::string& command, ParsedArguments args) {
  const Action* action = find_action(command, args);
  if (action == nullptr) return area_unavailable(command);
  if (action == &kCapture) {
    // Presence alone decides, whatever the value.
    const bool window = args.options.count("window_id") > 0 || args.options.count("window") > 0;
    action = window ? &kCaptureWindow : &kCaptureDesktop;
  }
  Resolved resolved{action, {}};
  if (action->reads != Reads::kNothing) resolved.given.options = std::move(args.options);
  if (action->reads == Reads::kOptionsAndPositionals) {
    resolved.given.positionals = std::move(args.positionals);
  }
  return resolved;
}

HandlerResult route_request(const std::string& command, ParsedArguments args, Desktop& desktop) {
  TW_ASSIGN_OR_RETURN(auto resolved, resolve(command, std::move(args)));
  return resolved.action->handler(desktop, resolved.given);
}

Json envelope(std::string request_id, HandlerResult result) {
  if (result.ok())
    return protocol::success_envelope(std::move(request_id), std::move(result).value());
  EngineError error = engine_error(std::move(result).error());
  return protocol::error_envelope(std::move(request_id), error.code, std::move(error.message),
                                  error.retryable);
}

std::string request_id_of(const Json& request) {
  if (request.is_object()) {
    const auto found = request.find("requestId");
    if (found != request.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(protocol::kDefaultRequestId);
}

Json dispatch_checked(const Json& request, Desktop& desktop, std::string request_id) {
  const auto command = request.is_object() ? request.find("command") : request.end();
  if (!request.is_object() || command == request.end() || !command->is_string()) {
    return envelope(std::move(request_id), invalid_argument("Control request has no command"));
  }
  std::vector<std::string> arguments;
  if (const auto list = request.find("arguments"); list != request.end() && list->is_array()) {
    for (const Json& element : *list) {
      if (element.is_string()) arguments.push_back(element.get<std::string>());
    }
  }
  return envelope(std::move(request_id),
                  route_request(command->get<std::string>(), parse_arguments(arguments), desktop));
}

Json failure_envelope(const std::string& request_id, std::string message) {
  return protocol::error_envelope(request_id, ErrorCode::WINDOWS_CONTROL_ERROR, std::move(message),
                                  false);
}

}  // namespace

Result<ControlRoute> resolve_control_route(const std::string& command, ParsedArguments arguments) {
  TW_ASSIGN_OR_RETURN(auto resolved, resolve(command, std::move(arguments)));
  return ControlRoute{resolved.action->name, std::move(resolved.given)};
}

EngineError engine_error(Error error) {
  ErrorCode code = ErrorCode::WINDOWS_CONTROL_ERROR;
  if (error.kind == ErrorKind::kInvalidArgument) code = ErrorCode::INVALID_ARGUMENT;
  if (error.kind == ErrorKind::kUnsupported) code = ErrorCode::COMMAND_UNSUPPORTED;
  return EngineError{std::move(error.message), code, false};
}

Json dispatch_control_request(const Json& request, Desktop& desktop) {
  std::string request_id;
  try {
    request_id = request_id_of(request);
    return dispatch_checked(request, desktop, request_id);
  } catch (const std::exception& e) {
    try {
      return failure_envelope(request_id, std::string("Control request failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Out of memory while building the first answer: a shorter one may still fit.
  try {
    return failure_envelope(request_id, "Control request failed.");
  } catch (...) {
    return Json();
  }
}

}  // namespace tw::control
