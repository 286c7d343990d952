/*
 * Turns a command line into an Invocation, answers help and version locally, and otherwise sends
 * one control request frame over the local socket named by TESSELWICK_BRIDGE_SOCKET, then prints
 * the reply as JSON. Every client-side failure, including thrown exceptions, ends as a compact
 * JSON error envelope on the error stream with exit code 1. Replies are decoded with long plain
 * string values set aside: each is replaced by a short "\0<index>" string before parsing, and
 * print_reply splices the original bytes back from the kept body. The exit code is 0 only when the
 * reply's "success" is true.
 */
#include "ctl/client.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <ostream>

#include "base/local_socket.h"
#include "base/utf8.h"
#include "base/version.h"
#include "ctl/process_context.h"
#include "protocol/frame.h"

namespace tw::ctl {

using protocol::ErrorCode;
using protocol::Json;

// Serves both as the help listing, in this order, and as the whitelist parse_invocation checks the
// first word against.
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

// Only these plural or alias targets are accepted after "list"; the caller puts "list" back as the
// command's first argument.
std::optional<std::string_view> list_target_command(std::string_view target) {
  if (target == "apps" || target == "applications") return "app";
  if (target == "windows") return "window";
  if (target == "screens" || target == "displays") return "screen";
  return std::nullopt;
}

// A non-object reply, a missing "success", or a non-boolean one all count as failure, so the
// process exits 1.
bool reports_success(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("success");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Only ASCII letters change, so UTF-8 bytes pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Steps after the command line: environment, connection, exchange. The connection closes when
// `stream` goes out of scope, on every path.
Result<Reply> exchange(const Invocation& invocation, const EnvironmentLookup& environment,
                       const ClientHooks& hooks) {
  const Json request =
      protocol::control_request(hooks.request_id(), invocation.command, invocation.arguments);
  auto path = environment("TESSELWICK_BRIDGE_SOCKET");
  // A path that is not valid UTF-8 is reported like a missing one; the message names the variable,
  // so classify_client_error maps it to BRIDGE_SOCKET_NOT_CONFIGURED.
  if (!path || !is_valid_utf8(*path)) {
    return make_error("TESSELWICK_BRIDGE_SOCKET is not configured");
  }
  TW_ASSIGN_OR_RETURN(auto stream, hooks.connect(*path));
  const std::string body = protocol::encode_json(request);
  if (auto st = protocol::write_control_frame(*stream, body, protocol::MAX_CONTROL_REQUEST_BYTES,
                                              "control request exceeds the protocol frame limit");
      !st) {
    return std::move(st).error();
  }
  auto reply = protocol::read_control_frame(*stream, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                            "control response frame size is invalid");
  if (!reply) return std::move(reply).error();
  return decode_reply(std::move(reply).value());
}

// Shorter strings are not worth the detour.
constexpr std::size_t kAsideBytes = 512;
// A set-aside string is the string "\0<index>"; the JSON writer escapes the NUL like this.
constexpr std::string_view kWrittenMarker = "\"\\u0000";

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Long string values (not keys) that need no escaping. Strings are found as the parser finds
// them; whatever is malformed around them fails the parse either way.
std::vector<Reply::Span> long_plain_values(std::string_view body) {
  std::vector<Reply::Span> found;
  const char* const start = body.data();
  const char* const end = start + body.size();
  const char* p = start;
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    const char* const text = ++p;
    bool escaped = false;
    // Finds the closing quote: each backslash before the next quote skips itself and the following
    // byte. For `"a\"b"` the first quote found follows a backslash, so the search restarts after
    // `\"` and stops at the last quote.
    for (;;) {
      const auto* quote =
          static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (quote == nullptr) return found;
      const auto* backslash =
          static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(quote - p)));
      if (backslash == nullptr) {
        p = quote;
        break;
      }
      escaped = true;
      p = backslash + 2;
      if (p >= end) return found;
    }
    // When the inner loop ends, p is on the closing quote, so the value spans the bytes between
    // the quotes.
    const std::string_view value(text, static_cast<std::size_t>(p - text));
    ++p;
    // Escaped strings are skipped because their raw bytes differ from the decoded text that would
    // be printed.
    if (escaped || value.size() < kAsideBytes || !protocol::is_plain_json_text(value)) continue;
    const char* next = p;
    while (next < end && is_json_space(*next)) ++next;
    // A string followed by a colon is an object key; keys are always parsed in full.
    if (next < end && *next == ':') continue;
    // Offsets are from the start of body; spans come out in increasing order, which decode_reply
    // relies on.
    found.push_back({static_cast<std::size_t>(text - start), value.size()});
  }
  return found;
}

}  // namespace

Result<Reply> decode_reply(std::string body) {
  Reply reply;
  // Markers must be the only escaped NULs in the written text.
  if (body.find("\\u0000") == std::string::npos) reply.aside = long_plain_values(body);
  if (!reply.aside.empty()) {
    std::string reduced;
    std::size_t at = 0;
    for (std::size_t i = 0; i < reply.aside.size(); ++i) {
      const Reply::Span& span = reply.aside[i];
      reduced.append(body, at, span.offset - at);
      reduced += "\\u0000";
      reduced += std::to_string(i);
      at = span.offset + span.size;
    }
    reduced.append(body, at);
    auto value = protocol::decode_json(reduced);
    if (value) {
      reply.value = std::move(value).value();
      // The body is kept because the spans index into it when printing.
      reply.body = std::move(body);
      return reply;
    }
    // The error as the whole body gives it.
    reply.aside.clear();
  }
  // Reached with no aside, or after the reduced text failed to parse, so any error message
  // describes the real body.
  auto value = protocol::decode_json(body);
  if (!value) return std::move(value).error();
  reply.value = std::move(value).value();
  return reply;
}

void print_reply(std::ostream& out, const Reply& reply, bool compact) {
  if (reply.aside.empty()) return print_json_value(out, reply.value, compact);
  const std::string text =
      compact ? protocol::encode_json(reply.value)
              : reply.value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
  std::size_t at = 0;
  for (;;) {
    // Each marker is the opening quote plus the escaped NUL; the digits after it give the span
    // index, and reply.aside.at throws if the index is out of range, which ctl_main turns into an
    // envelope.
    const std::size_t marker = text.find(kWrittenMarker, at);
    if (marker == std::string::npos) break;
    std::size_t digits = marker + kWrittenMarker.size();
    std::size_t index = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      index = index * 10 + static_cast<std::size_t>(text[digits] - '0');
      ++digits;
    }
    const Reply::Span& span = reply.aside.at(index);
    // Writes up to and including the opening quote, then the original unescaped bytes; resuming at
    // the end of the digits emits the closing quote next.
    out.write(text.data() + at, static_cast<std::streamsize>(marker + 1 - at));
    out.write(reply.body.data() + span.offset, static_cast<std::streamsize>(span.size));
    at = digits;  // the closing quote
  }
  out.write(text.data() + at, static_cast<std::streamsize>(text.size() - at));
  out << '\n';
  out.flush();
}

std::string_view help_text() {
  // Built once on first call; the returned view stays valid for the program's life.
  static const std::string text = build_help_text();
  return text;
}

Json version_object() {
  Json data = Json::object();
  data["name"] = "tesselwickctl";
  data["protocolVersion"] = CONTROL_PROTOCOL_VERSION;
  data["version"] = kProductVersion;
  Json out = Json::object();
  out["data"] = std::move(data);
  out["success"] = true;
  return out;
}

// Erases every copy of the word, not just the first; true when at least one was present.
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

// Order matters: a message naming the socket variable wins over the connection-error texts, and
// only the two transport cases are marked retryable. The timeout match ignores case.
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
  // Option words are taken out wherever they appear, so they may precede or follow the command.
  inv.compact = remove_option_word(arguments, "--json");
  if (!inv.compact) inv.compact = remove_option_word(arguments, "--json-output");
  // Accepted and ignored.
  remove_option_word(arguments, "--no-remote");
  // Checked before the empty test, so `--version` alone or with a command yields the version.
  if (remove_option_word(arguments, "--version")) {
    inv.kind = Invocation::Kind::version;
    return inv;
  }
  // With no words left, or with -h or --help anywhere, the invocation is returned with its kind as
  // constructed and no command.
  if (arguments.empty()) return inv;
  // Both words go, whichever is present.
  const bool help = remove_option_word(arguments, "--help");
  if (remove_option_word(arguments, "-h") || help) return inv;

  std::string word = std::move(arguments.front());
  arguments.erase(arguments.begin());
  // For example `list windows --all` becomes command "window" with arguments ["list", "--all"].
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

// For example process 42 at 1700 ns gives "42-1700".
std::string format_request_id(unsigned long long process_id, unsigned long long unix_nanoseconds) {
  return std::to_string(process_id) + "-" + std::to_string(unix_nanoseconds);
}

std::string make_request_id() {
  return format_request_id(current_process_id(), unix_time_nanoseconds());
}

Result<std::unique_ptr<ByteStream>> connect_control_endpoint(const std::string& path) {
  auto stream = connect_local(path);
  if (!stream) return std::move(stream).error();
  return std::unique_ptr<ByteStream>(std::move(stream).value());
}

namespace {

// What was printed must have reached standard output, or the caller learns nothing.
int printed(std::ostream& out, std::ostream& err, int code) {
  // Checks the stream after the caller's flush; a failed write replaces the intended code with 1
  // and an envelope on err.
  if (out) return code;
  return report_client_error(err, "the output could not be written to standard output");
}

int run_client(std::vector<std::string> arguments, const EnvironmentLookup& environment,
               std::ostream& out, std::ostream& err, const ClientHooks& hooks) {
  auto invocation = parse_invocation(std::move(arguments));
  if (!invocation) return report_client_error(err, std::move(invocation.error().message));
  switch (invocation->kind) {
    case Invocation::Kind::help:
      out << help_text();
      out.flush();
      return printed(out, err, 0);
    case Invocation::Kind::version:
      print_json_value(out, version_object(), invocation->compact);
      return printed(out, err, 0);
    case Invocation::Kind::request:
      break;
  }
  auto reply = exchange(*invocation, environment, hooks);
  if (!reply) return report_client_error(err, std::move(reply.error().message));
  // The reply is printed even when it reports failure; only the exit code reflects "success".
  print_reply(out, *reply, invocation->compact);
  return printed(out, err, reports_success(reply->value) ? 0 : 1);
}

}  // namespace

// Entry point for callers: run_client does the work, and both catch clauses still produce an
// envelope with exit code 1.
int ctl_main(std::vector<std::string> arguments, const EnvironmentLookup& environment,
             std::ostream& out, std::ostream& err, const ClientHooks& hooks) {
  // A failure that leaves by an exception still ends with its envelope.
  try {
    return run_client(std::move(arguments), environment, out, err, hooks);
  } catch (const std::exception& e) {
    return report_client_error(err, std::string("tesselwickctl failed: ") + e.what());
  } catch (...) {
    return report_client_error(err, "tesselwickctl failed");
  }
}

}  // namespace tw::ctl
