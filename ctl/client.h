#pragma once
// Command line to one control request, reply printing, and the client's own error envelopes.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/result.h"
#include "protocol/envelope.h"
#include "protocol/json.h"

namespace tw::ctl {

// The 29 command words, in help-text order.
extern const std::vector<std::string_view> CONTROL_COMMANDS;

// Exact text printed for help, line feeds included.
std::string_view help_text();

// {"data": {"name", "protocolVersion", "version"}, "success": true}.
protocol::Json version_object();

// Removes every argument equal to `word`; true when the list got shorter.
bool remove_option_word(std::vector<std::string>& arguments, std::string_view word);

// The value and a line feed: compact on one line, or pretty with two-space indentation.
void print_json_value(std::ostream& out, const protocol::Json& value, bool compact);

// A reply body as received, parsed with its long plain strings (an image's base64) set aside:
// they are written back from the body when printed instead of being copied and escaped twice.
struct Reply {
  std::string body;
  // Each set-aside string is a marker here.
  protocol::Json value;
  struct Span {
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Span> aside;
};
Result<Reply> decode_reply(std::string body);

// As print_json_value(out, <the whole reply>, compact), byte for byte.
void print_reply(std::ostream& out, const Reply& reply, bool compact);

struct ClientErrorClass {
  protocol::ErrorCode code;
  bool retryable;
};
ClientErrorClass classify_client_error(std::string_view message);

// The standard-error envelope for a client failure (requestId "client").
protocol::Json client_error_envelope(std::string message);

// Writes the envelope compactly to `err`; returns the exit code 1.
int report_client_error(std::ostream& err, std::string message);

// What the command line asks for once the option words are consumed.
struct Invocation {
  enum class Kind { help, version, request };
  Kind kind = Kind::help;
  bool compact = false;
  std::string command;
  std::vector<std::string> arguments;
};
Result<Invocation> parse_invocation(std::vector<std::string> arguments);

// "<pid>-<nanoseconds since the UNIX epoch>".
std::string format_request_id(unsigned long long process_id, unsigned long long unix_nanoseconds);
std::string make_request_id();

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
using Connector = std::function<Result<std::unique_ptr<ByteStream>>(const std::string&)>;

// Opens the application's control endpoint at `path`. Failures carry the system error text.
Result<std::unique_ptr<ByteStream>> connect_control_endpoint(const std::string& path);

struct ClientHooks {
  Connector connect = connect_control_endpoint;
  std::function<std::string()> request_id = make_request_id;
};

// The whole program without argument 0; returns the exit code.
int ctl_main(std::vector<std::string> arguments, const EnvironmentLookup& environment,
             std::ostream& out, std::ostream& err, const ClientHooks& hooks = {});

}  // namespace tw::ctl
