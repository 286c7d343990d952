#include "protocol/envelope.h"

#include "base/version.h"
#include "protocol/frame.h"

namespace tw::protocol {

namespace {
constexpr std::string_view kEngineFix =
    "Capture or list the current desktop state, use exact fresh identifiers or coordinates, and "
    "verify the result before retrying.";
}

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::WINDOWS_CONTROL_ERROR:
      return "WINDOWS_CONTROL_ERROR";
    case ErrorCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case ErrorCode::COMMAND_UNSUPPORTED:
      return "COMMAND_UNSUPPORTED";
    case ErrorCode::BRIDGE_SOCKET_NOT_CONFIGURED:
      return "BRIDGE_SOCKET_NOT_CONFIGURED";
    case ErrorCode::CONTROL_HOST_UNAVAILABLE:
      return "CONTROL_HOST_UNAVAILABLE";
    case ErrorCode::CONTROL_TRANSPORT_TIMEOUT:
      return "CONTROL_TRANSPORT_TIMEOUT";
    case ErrorCode::CLIENT_FAILURE:
      return "CLIENT_FAILURE";
  }
  return "CLIENT_FAILURE";
}

std::string_view recommended_fix(ErrorCode code) {
  switch (code) {
    case ErrorCode::WINDOWS_CONTROL_ERROR:
    case ErrorCode::INVALID_ARGUMENT:
    case ErrorCode::COMMAND_UNSUPPORTED:
      return kEngineFix;
    case ErrorCode::BRIDGE_SOCKET_NOT_CONFIGURED:
      return "Run the bundled CLI through Tesselwick's authorized SSH shell, or set "
             "TESSELWICK_BRIDGE_SOCKET to the socket exported by the running desktop app.";
    case ErrorCode::CONTROL_HOST_UNAVAILABLE:
      return "Open Tesselwick, then rerun `tesselwickctl bridge status --json` before retrying "
             "the requested action.";
    case ErrorCode::CONTROL_TRANSPORT_TIMEOUT:
      return "Check `tesselwickctl bridge status --json`; inspect current UI state before "
             "retrying because a mutation may have been dispatched.";
    case ErrorCode::CLIENT_FAILURE:
      return "Run `tesselwickctl bridge status --json`, preserve this error message, and do not "
             "retry a mutation without inspecting current state.";
  }
  return {};
}

Json success_envelope(std::string request_id, Json data) {
  Json out = Json::object();
  out["success"] = true;
  out["requestId"] = std::move(request_id);
  out["data"] = std::move(data);
  out["error"] = nullptr;
  out["debugLogs"] = Json::array();
  return out;
}

Json error_envelope(std::string request_id, ErrorCode code, std::string message, bool retryable) {
  Json error = Json::object();
  error["code"] = error_code_name(code);
  error["details"] = nullptr;
  error["message"] = std::move(message);
  error["recommendedFix"] = recommended_fix(code);
  error["retryable"] = retryable;
  Json out = Json::object();
  out["success"] = false;
  out["requestId"] = std::move(request_id);
  out["data"] = nullptr;
  out["error"] = std::move(error);
  out["debugLogs"] = Json::array();
  return out;
}

Json control_request(std::string request_id, std::string command,
                     std::vector<std::string> arguments) {
  Json out = Json::object();
  out["arguments"] = std::move(arguments);
  out["command"] = std::move(command);
  out["protocolVersion"] = CONTROL_PROTOCOL_VERSION;
  out["requestId"] = std::move(request_id);
  return out;
}

}  // namespace tw::protocol
