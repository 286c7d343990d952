#pragma once
// The three records of the control protocol and the error-code catalogue.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/json.h"

namespace tw::protocol {

enum class ErrorCode {
  WINDOWS_CONTROL_ERROR,
  INVALID_ARGUMENT,
  COMMAND_UNSUPPORTED,
  BRIDGE_SOCKET_NOT_CONFIGURED,
  CONTROL_HOST_UNAVAILABLE,
  CONTROL_TRANSPORT_TIMEOUT,
  CLIENT_FAILURE,
};

std::string_view error_code_name(ErrorCode code);
std::string_view recommended_fix(ErrorCode code);

// Echoed when a request carries no text `requestId`.
inline constexpr std::string_view kDefaultRequestId = "windows-bridge";

Json success_envelope(std::string request_id, Json data);
Json error_envelope(std::string request_id, ErrorCode code, std::string message, bool retryable);

// A `ControlRequest` with protocolVersion 1.
Json control_request(std::string request_id, std::string command,
                     std::vector<std::string> arguments);

}  // namespace tw::protocol
