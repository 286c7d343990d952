#include "ctl/client.h"

#include <algorithm>
#include <ostream>

#include "ctl/process.h"
#include "protocol/frame.h"
#include "base/local_socket.h"
#include "base/utf8.h"
#include "base/version.h"

namespace tw::ctl {

using protocol::ErrorCode;
using protocol::Json;

const std::vector<std::string_view> CONTROL_COMMANDS = {
    "bridge",    "permissions", "screen",  "image", "capture",     "see",    "verify",  "click",
    "type",      "set-value",   "action",  "press", "scroll",      "paste",  "drag",    "move",
    "window",    "menu",        "menubar", "app",   "dock",        "dialog", "browser", "space",
    "clipboard", "clean",       "tools",   "learn", "completions",
};

namespace {

std::string build_help_text() {
  std::string text =
      "Tesselwick native computer use\n"
      "Usage: tesselwickctl <command> [options]\n"
      "\n"
      "Commands:\n";
  for (auto word : CONTROL_COMMANDS) {
    text += "  ";
    text += word;
    text += '\n';
  }
  text += "\nUse --json or --json-output for compact structured output.\n";
  return text;
}

std::optional<std::string_view> list_target_command(std::string_view target) {
  if (target == "apps" || target == "applications") return "app";
  if (target == "windows") return "window";
  if (target == "screens" || target == "displays") return "screen";
  return std::nullopt;
}

bool reports_success(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("success");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Steps after the command line: environment, connection, exchange. The connection closes when
// `stream` goes out of scope, on every path.
Result<Json> exchange(const Invocation& invocation, const EnvironmentLookup& environment,
                      const ClientHooks& hooks) {
  const Json request =
      protocol::control_request(hooks.request_id(), invocation.command, invocation.arguments);
  auto path = environment("TESSELWICK_BRIDGE_SOCKET");
  if (!path || !base::is_valid_utf8(*path)) {
    return make_error("TESSELWICK_BRIDGE_SOCKET is not configured");
  }
  TW_ASSIGN_OR_RETURN(auto stream, hooks.connect(*path));
  const std::string body = protocol::encode_json(request);
  if (auto st = protocol::write_control_frame(*stream, body, protocol::MAX_CONTROL_REQUEST_BYTES,
                                              "control request exceeds the protocol frame limit");
      !st) {
    return std::move(st).error();
  }
  TW_ASSIGN_OR_RETURN(auto reply,
                      protocol::read_control_frame(*stream, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                                   "control response frame size is invalid"));
  return protocol::decode_json(reply);
}

}  // namespace

std::string_view help_text() {
  static const std::string text = build_help_text();
  return text;
}

Json version_object() {
  Json data = Json::object();
  data["name"] = "tesselwickctl";
  data["protocolVersion"] = base::CONTROL_PROTOCOL_VERSION;
  data["version"] = base::kProductVersion;
  Json out = Json::object();
  out["data"] = std::move(data);
  out["success"] = true;
  return out;
}

bool remove_option_word(std::vector<std::string>& arguments, std::string_view word) {
  const auto before = arguments.size();
  std::erase_if(arguments, [word](const std::string& a) { return a == word; });
  return arguments.size() != before;
}

void print_json_value(std::ostream& out, const Json& value, bool compact) {
  if (compact) {
    out << protocol::encode_json(value);
  } else {
    out << value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
  }
  out << '\n';
  out.flush();
}

ClientErrorClass classify_client_error(std::string_view message) {
  if (message.find("TESSELWICK_BRIDGE_SOCKET") != std::string_view::npos) {
    return {ErrorCode::BRIDGE_SOCKET_NOT_CONFIGURED, false};
  }
  if (message.find("No such file") != std::string_view::npos ||
      message.find("Connection refused") != std::string_view::npos) {
    return {ErrorCode::CONTROL_HOST_UNAVAILABLE, true};
  }
  if (ascii_lower(message).find("timed out") != std::string::npos) {
    return {ErrorCode::CONTROL_TRANSPORT_TIMEOUT, true};
  }
  return {ErrorCode::CLIENT_FAILURE, false};
}

Json client_error_envelope(std::string message) {
  const auto cls = classify_client_error(message);
  return protocol::error_envelope("client", cls.code, std::move(message), cls.retryable);
}

int report_client_error(std::ostream& err, std::string message) {
  print_json_value(err, client_error_envelope(std::move(message)), /*compact=*/true);
  return 1;
}

Result<Invocation> parse_invocation(std::vector<std::string> arguments) {
  Invocation inv;
  inv.compact = remove_option_word(arguments, "--json");
  if (!inv.compact) inv.compact = remove_option_word(arguments, "--json-output");
  remove_option_word(arguments, "--no-remote");
  if (remove_option_word(arguments, "--version")) {
    inv.kind = Invocation::Kind::version;
    return inv;
  }
  if (arguments.empty()) return inv;
  // Both words go, whichever is present.
  const bool help = remove_option_word(arguments, "--help");
  if (remove_option_word(arguments, "-h") || help) return inv;

  std::string word = std::move(arguments.front());
  arguments.erase(arguments.begin());
  if (word == "list") {
    if (arguments.empty()) return make_error("list requires apps, windows, or screens");
    std::string target = std::move(arguments.front());
    arguments.erase(arguments.begin());
    auto mapped = list_target_command(target);
    if (!mapped) return make_error("unsupported list target: " + target);
    word = std::string(*mapped);
    arguments.insert(arguments.begin(), "list");
  } else if (std::find(CONTROL_COMMANDS.begin(), CONTROL_COMMANDS.end(), word) ==
             CONTROL_COMMANDS.end()) {
    return make_error("unknown command: " + word);
  }
  inv.kind = Invocation::Kind::request;
  inv.command = std::move(word);
  inv.arguments = std::move(arguments);
  return inv;
}

std::string format_request_id(unsigned long long process_id, unsigned long long unix_nanoseconds) {
  return std::to_string(process_id) + "-" + std::to_string(unix_nanoseconds);
}

std::string make_request_id() {
  return format_request_id(current_process_id(), unix_time_nanoseconds());
}

Result<std::unique_ptr<base::ByteStream>> connect_control_endpoint(const std::string& path) {
  auto stream = connect_local(path);
  if (!stream) return std::move(stream).error();
  return std::unique_ptr<base::ByteStream>(std::move(stream).value());
}

int ctl_main(std::vector<std::string> arguments, const EnvironmentLookup& environment,
             std::ostream& out, std::ostream& err, const ClientHooks& hooks) {
  auto invocation = parse_invocation(std::move(arguments));
  if (!invocation) return report_client_error(err, std::move(invocation.error().message));
  switch (invocation->kind) {
    case Invocation::Kind::help:
      out << help_text();
      out.flush();
      return 0;
    case Invocation::Kind::version:
      print_json_value(out, version_object(), invocation->compact);
      return 0;
    case Invocation::Kind::request:
      break;
  }
  auto reply = exchange(*invocation, environment, hooks);
  if (!reply) return report_client_error(err, std::move(reply.error().message));
  print_json_value(out, *reply, invocation->compact);
  return reports_success(*reply) ? 0 : 1;
}

}  // namespace tw::ctl
