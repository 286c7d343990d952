#pragma once
// What every handler of the control engine shares: the result type, parsed arguments and option
// readers. Handlers fail with tw::Error; its kind picks the protocol code at the dispatch edge
// (kInvalidArgument, kUnsupported, anything else a control error).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/envelope.h"
#include "protocol/json.h"

namespace tw::control {

using protocol::ErrorCode;
using protocol::Json;

using HandlerResult = Result<Json>;

Error invalid_argument(std::string message);
Error control_error(std::string message);

struct ParsedArguments {
  std::optional<std::string> subcommand;
  std::map<std::string, Json> options;  // ascending byte order; one value per key
  std::vector<std::string> positionals;
};

ParsedArguments parse_arguments(const std::vector<std::string>& arguments);
// Integer, finite float, ASCII-case-insensitive boolean, else the text unchanged.
Json type_option_value(const std::string& text);

Result<std::int64_t> integer_option(const std::map<std::string, Json>& options,
                                    std::initializer_list<std::string_view> names);
Result<std::string> required_text_option(const std::map<std::string, Json>& options,
                                         const std::vector<std::string>& positionals,
                                         std::string_view missing_message);

// The engine's name in `bridge status` and the tools catalogue.
inline constexpr std::string_view kEngineName = "tesselwick-native-windows";

inline constexpr std::string_view kSessionDisconnectedMessage =
    "The Windows session is disconnected; reconnect this session to the console or RDP before "
    "using native UI control";

// A failed platform call as a control error: the system's message and, on Windows, the
// HRESULT in parentheses ("... (0x80070005)"); the call's code is the error's os_code.
Error windows_control_error(unsigned long last_error);

}  // namespace tw::control
