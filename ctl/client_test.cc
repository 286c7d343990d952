/*
 * Pins down the control client's behaviour byte for byte: command-line parsing, error
 * classification and envelopes, help and version text, pretty and compact JSON printing, reply
 * printing from set-aside spans, request ids and UTF-8 checking. The CtlMain fixture runs ctl_main
 * end to end through ClientHooks. Its connector hands out a MemoryStream over the fixture's
 * FakeConnection. Each test stages reply bytes in conn_ first, then inspects what the client
 * wrote, how many connects happened and whether the stream was closed. Tests that loop over cases
 * reset conn_ each time so written bytes and counters from one case never leak into the next.
 */
#include "ctl/client.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <streambuf>

#include "base/utf8.h"
#include "protocol/frame.h"

namespace tw::ctl {
namespace {

using protocol::ErrorCode;
using protocol::frame;
using protocol::Json;
using Kind = Invocation::Kind;

// One table row: a raw command line and the Invocation fields parse_invocation must produce from
// it.
struct InvocationCase {
  std::vector<std::string> args;
  Kind kind;
  bool compact;
  std::string command;
  std::vector<std::string> arguments;
};

// The rows cover several rules. Option words are dropped wherever they stand and however often
// they appear. --version wins over --help in either order, and help words after a command still
// give help. Matching is case-sensitive, so --JSON and Click pass through as they are. List
// targets and their aliases are rewritten to app, window or screen, with list moved into the
// arguments. For example, {"--no-remote","see","--no-remote","--JSON"} drops both --no-remote
// words, keeps --JSON as an argument and leaves compact false.
TEST(ParseInvocation, OptionWordsAliasesAndCommands) {
  const std::vector<InvocationCase> cases = {
      {{}, Kind::help, false, "", {}},
      {{"--json"}, Kind::help, true, "", {}},
      {{"--no-remote"}, Kind::help, false, "", {}},
      {{"--version", "--help"}, Kind::version, false, "", {}},
      {{"--help", "--version"}, Kind::version, false, "", {}},
      {{"see", "--version", "--json-output"}, Kind::version, true, "", {}},
      {{"see", "-h"}, Kind::help, false, "", {}},
      {{"Click", "--help"}, Kind::help, false, "", {}},
      {{"--json", "--json", "see"}, Kind::request, true, "see", {}},
      // With both words present, --json-output stays and travels as an ordinary argument.
      {{"see", "--json", "--json-output"}, Kind::request, true, "see", {"--json-output"}},
      {{"see", "--json-output", "--json-output"}, Kind::request, true, "see", {}},
      {{"click", "--json", "--x", "5", "--y", "7"},
       Kind::request,
       true,
       "click",
       {"--x", "5", "--y", "7"}},
      {{"type", "--text", "--json"}, Kind::request, true, "type", {"--text"}},
      {{"--no-remote", "see", "--no-remote", "--JSON"}, Kind::request, false, "see", {"--JSON"}},
      {{"list", "apps"}, Kind::request, false, "app", {"list"}},
      {{"list", "applications"}, Kind::request, false, "app", {"list"}},
      {{"list", "windows", "--x", "1"}, Kind::request, false, "window", {"list", "--x", "1"}},
      {{"list", "screens"}, Kind::request, false, "screen", {"list"}},
      {{"--json", "list", "displays"}, Kind::request, true, "screen", {"list"}},
      {{"window", "list", "apps"}, Kind::request, false, "window", {"list", "apps"}},
  };
  // SCOPED_TRACE prints the row's arguments, so a failing expectation names the command line that
  // caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto inv = parse_invocation(c.args);
    // ASSERT ends this row before the result is dereferenced and shows the parser's own message.
    ASSERT_TRUE(inv.ok()) << inv.error().message;
    EXPECT_EQ(inv->kind, c.kind);
    EXPECT_EQ(inv->compact, c.compact);
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->arguments, c.arguments);
  }
}

// Messages are compared exactly because ctl_main later classifies them by their text. Note that
// {"list","--json"} is refused as missing its target, because --json is consumed before the target
// is looked for. The empty string is refused as a command word like any other unknown word.
TEST(ParseInvocation, RefusedCommandLines) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"list"}, "list requires apps, windows, or screens"},
      {{"list", "--json"}, "list requires apps, windows, or screens"},
      {{"list", "Apps"}, "unsupported list target: Apps"},
      {{"list", "window"}, "unsupported list target: window"},
      {{"Click"}, "unknown command: Click"},
      {{"timed out"}, "unknown command: timed out"},
      {{"--x", "see"}, "unknown command: --x"},
      // The word left first after the option words are consumed is the command word.
      {{"--json", "--json-output", "see"}, "unknown command: --json-output"},
      {{""}, "unknown command: "},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto inv = parse_invocation(args);
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(inv.error().message, message);
  }
}

// The size check makes any change to the command list fail here, and each word must reach the
// request unchanged with its following argument kept.
TEST(ParseInvocation, EveryCommandWordIsSentAsIs) {
  ASSERT_EQ(CONTROL_COMMANDS.size(), 29u);
  for (auto word : CONTROL_COMMANDS) {
    auto inv = parse_invocation({std::string(word), "x"});
    ASSERT_TRUE(inv.ok()) << word;
    EXPECT_EQ(inv->command, word);
    EXPECT_EQ(inv->arguments, std::vector<std::string>{"x"});
  }
}

// Matching is exact, so --JSON and --json=1 survive and the order of the rest is kept. A second
// call has nothing to remove, so it returns false and leaves the five entries untouched.
TEST(RemoveOptionWord, RemovesEveryExactCopyAndKeepsOrder) {
  std::vector<std::string> args = {"a", "--json", "b", "--json", "--JSON", "--json=1", "c"};
  EXPECT_TRUE(remove_option_word(args, "--json"));
  EXPECT_EQ(args, (std::vector<std::string>{"a", "b", "--JSON", "--json=1", "c"}));
  EXPECT_FALSE(remove_option_word(args, "--json"));
  EXPECT_EQ(args.size(), 5u);
}

// These rows fix both precedence and letter case. The socket-variable name, matched
// case-sensitively, wins over everything else. Next, a case-sensitive "No such file" or
// "Connection refused" means the host is unavailable. Only after that does "timed out", in any
// letter case, mean a timeout. For example, "No such file, timed out" stops at the second rule.
// Everything else, the empty message included, is a non-retryable client failure.
TEST(ClassifyClientError, OrderAndCaseRules) {
  struct Case {
    std::string message;
    ErrorCode code;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"TESSELWICK_BRIDGE_SOCKET is not configured", ErrorCode::BRIDGE_SOCKET_NOT_CONFIGURED,
       false},
      {"unknown command: TESSELWICK_BRIDGE_SOCKET No such file timed out",
       ErrorCode::BRIDGE_SOCKET_NOT_CONFIGURED, false},
      {"tesselwick_bridge_socket", ErrorCode::CLIENT_FAILURE, false},
      {"No such file or directory (os error 2)", ErrorCode::CONTROL_HOST_UNAVAILABLE, true},
      {"Connection refused (os error 111)", ErrorCode::CONTROL_HOST_UNAVAILABLE, true},
      {"No such file, timed out", ErrorCode::CONTROL_HOST_UNAVAILABLE, true},
      {"no such file or directory", ErrorCode::CLIENT_FAILURE, false},
      {"connection refused", ErrorCode::CLIENT_FAILURE, false},
      {"unknown command: timed out", ErrorCode::CONTROL_TRANSPORT_TIMEOUT, true},
      {"Connection Timed Out (os error 110)", ErrorCode::CONTROL_TRANSPORT_TIMEOUT, true},
      {"TIMED OUT", ErrorCode::CONTROL_TRANSPORT_TIMEOUT, true},
      {"timedout", ErrorCode::CLIENT_FAILURE, false},
      {"The system cannot find the file specified. (os error 2)", ErrorCode::CLIENT_FAILURE, false},
      {"failed to fill whole buffer", ErrorCode::CLIENT_FAILURE, false},
      {"", ErrorCode::CLIENT_FAILURE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto cls = classify_client_error(c.message);
    EXPECT_EQ(cls.code, c.code);
    EXPECT_EQ(cls.retryable, c.retryable);
  }
}

// The envelope prints its keys in sorted order, with null data and details and an empty debugLogs.
// Its code, retryable flag and fix text come from classifying the message. Here a refused command
// word that merely contains "timed out" becomes a retryable transport timeout.
TEST(ClientErrorEnvelope, ExactCompactLine) {
  std::ostringstream err;
  EXPECT_EQ(report_client_error(err, "unknown command: timed out"), 1);
  EXPECT_EQ(err.str(),
            "{\"data\":null,\"debugLogs\":[],\"error\":{\"code\":\"CONTROL_TRANSPORT_TIMEOUT\","
            "\"details\":null,\"message\":\"unknown command: timed out\",\"recommendedFix\":"
            "\"Check `tesselwickctl bridge status --json`; inspect current UI state before "
            "retrying because a mutation may have been dispatched.\",\"retryable\":true},"
            "\"requestId\":\"client\",\"success\":false}\n");
}

// Compared byte for byte, blank lines and final line feed included; the twenty-nine listed words
// match the CONTROL_COMMANDS size checked above.
TEST(HelpText, ExactBytes) {
  EXPECT_EQ(help_text(),
            "Tesselwick native computer use\n"
            "Usage: tesselwickctl <command> [options]\n"
            "\n"
            "Commands:\n"
            "  bridge\n  permissions\n  screen\n  image\n  capture\n  see\n  verify\n"
            "  click\n  type\n  set-value\n  action\n  press\n  scroll\n  paste\n  drag\n"
            "  move\n  window\n  menu\n  menubar\n  app\n  dock\n  dialog\n  browser\n"
            "  space\n  clipboard\n  clean\n  tools\n  learn\n  completions\n"
            "\n"
            "Use --json or --json-output for compact structured output.\n");
}

// The input has keys out of order and a non-ASCII key, so both forms show several rules. Keys are
// sorted by their bytes, so "é" lands after "z" because its first UTF-8 byte is above every ASCII
// letter. Empty containers print as {} and [] even in pretty form. Non-ASCII text is written raw
// rather than escaped, and -2.5 keeps its written form.
TEST(PrintJsonValue, PrettyAndCompactForms) {
  const Json value = protocol::decode_json(
                         R"({"z":1,"a":{"y":[],"b":{}},"m":[1,"x",null,true,{"k":-2.5}],"é":"ü"})")
                         .value();
  std::ostringstream pretty;
  print_json_value(pretty, value, false);
  EXPECT_EQ(pretty.str(),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": {},\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"m\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    null,\n"
            "    true,\n"
            "    {\n"
            "      \"k\": -2.5\n"
            "    }\n"
            "  ],\n"
            "  \"z\": 1,\n"
            "  \"é\": \"ü\"\n"
            "}\n");
  std::ostringstream compact;
  print_json_value(compact, value, true);
  EXPECT_EQ(compact.str(),
            "{\"a\":{\"b\":{},\"y\":[]},\"m\":[1,\"x\",null,true,{\"k\":-2.5}],\"z\":1,\"é\":\"ü\"}"
            "\n");
  // A lone scalar still gets the trailing line feed.
  std::ostringstream scalar;
  print_json_value(scalar, Json(nullptr), false);
  EXPECT_EQ(scalar.str(), "null\n");
}

// Long strings are printed from the received body; the text must be what printing the whole
// parsed reply gives, and a body that does not parse must fail as the parser says.
TEST(PrintReply, SameTextAsPrintingTheParsedReply) {
  // 4000 characters makes each value string long enough to be set aside, while the 600-character
  // key tests the rule for keys.
  const std::string image(4000, 'Q');
  const std::string keyish(600, 'k');
  const std::vector<std::string> bodies = {
      R"({"success":true,"data":{"image":{"base64":")" + image + R"(","mimeType":"image/png"}}})",
      // Set aside twice, out of key order, with spaces, in an array, as a duplicate key.
      "{ \"z\" : \"" + image + "\" , \"a\":[\"" + image + "1\",\"" + image + "2\"], \"z\":\"" +
          image + "3\"}",
      // A long key stays; so do strings with escapes, non-ASCII text and short strings.
      R"({")" + keyish + R"(":")" + image + R"(","e":")" + image + R"(\n","u":")" + image +
          "é\",\"s\":\"x\"}",
      // An escaped NUL in the body: printed the ordinary way.
      R"({"a":")" + image + R"(","b":"\u0000"})",
      R"(")" + image + R"(")",
  };
  // Each reply printed from its spans must match a plain parse printed whole, in both forms. A
  // span with a wrong offset or size, or one that keeps the losing copy of a duplicate key, would
  // show up as a text difference.
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    auto reply = decode_reply(body);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    const Json whole = protocol::decode_json(body).value();
    for (const bool compact : {true, false}) {
      std::ostringstream ours, expected;
      print_reply(ours, *reply, compact);
      print_json_value(expected, whole, compact);
      EXPECT_EQ(ours.str(), expected.str());
    }
  }
  // Each bad body fails in a different place: text after the value, a missing comma, a raw control
  // byte inside a long string, and input that ends inside a string. decode_reply must fail with
  // exactly the message decode_json gives for the same bytes.
  for (const std::string& bad : {R"({"a":")" + image + R"("} x)", R"({"a":")" + image + R"(" "b"})",
                                 R"({"a":")" + image + "\x01\"}", R"([")" + image}) {
    auto reply = decode_reply(bad);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, protocol::decode_json(bad).error().message);
  }
}

// Both forms sort data before success and name, protocolVersion, version inside data, and both end
// with a line feed.
TEST(VersionObject, PrettyAndCompact) {
  std::ostringstream pretty;
  print_json_value(pretty, version_object(), false);
  EXPECT_EQ(pretty.str(),
            "{\n  \"data\": {\n    \"name\": \"tesselwickctl\",\n    \"protocolVersion\": 1,\n"
            "    \"version\": \"0.3.26\"\n  },\n  \"success\": true\n}\n");
  std::ostringstream compact;
  print_json_value(compact, version_object(), true);
  EXPECT_EQ(compact.str(),
            "{\"data\":{\"name\":\"tesselwickctl\",\"protocolVersion\":1,\"version\":\"0.3.26\"},"
            "\"success\":true}\n");
}

// format_request_id writes both numbers in plain decimal with no padding, so 512 and 0 give
// "512-0". make_request_id is checked only for its shape: a non-zero process id before the first
// hyphen.
TEST(RequestId, ProcessIdHyphenNanoseconds) {
  EXPECT_EQ(format_request_id(512, 0), "512-0");
  EXPECT_EQ(format_request_id(7, 1'700'000'000'123'456'789ULL), "7-1700000000123456789");
  const std::string id = make_request_id();
  const auto dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_NE(std::stoull(id.substr(0, dash)), 0u);
  // After 2001-09-09 every nanosecond count has 19 digits.
  EXPECT_EQ(id.size() - dash - 1, 19u) << id;
}

// Some rejected rows have correctly patterned lead and continuation bytes, so is_valid_utf8 must
// check decoded value ranges as well as byte shapes. It must also reject truncated sequences and
// stray continuation bytes, while the empty string passes.
TEST(Utf8, StrictValidation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xFF", false},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF0\x9F\x98", false},
      {"a\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
  }
}

// An in-memory connection: serves `reply` bytes and keeps what the client wrote.
struct FakeConnection {
  // Served to the client in order across read_some calls; each new MemoryStream starts again from
  // the first byte.
  std::string reply;
  // Accumulates every write made through any stream built over this connection.
  std::string written;
  // Incremented only by the fixture's run() connector, so tests using their own hooks leave it at
  // zero.
  int connects = 0;
  // Set only by MemoryStream's destructor, so true means ctl_main destroyed the stream it was
  // handed.
  bool closed = false;
  // Last path the connector received, compared with the socket variable's value.
  std::string path;
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(FakeConnection& c) : c_(c) {}
  ~MemoryStream() override { c_.closed = true; }
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    // Once every reply byte is served, n is zero. The reply-failure cases show the client treating
    // that as the end of input and reporting "failed to fill whole buffer" when a frame is
    // incomplete.
    const std::size_t n = std::min(size, c_.reply.size() - offset_);
    std::copy_n(c_.reply.data() + offset_, n, data);
    offset_ += n;
    return n;
  }
  // Writes always succeed in full, so any error a test expects comes from the reply bytes or the
  // request size, never from sending.
  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    c_.written.append(data, size);
    return size;
  }

 private:
  // A reference into the fixture, which owns conn_ and outlives every stream built during a run.
  FakeConnection& c_;
  std::size_t offset_ = 0;
};

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

class CtlMain : public testing::Test {
 protected:
  // The request id is fixed at "42-7" so written frames can be compared exactly. The environment
  // answers only the socket variable, and only when with_socket is set, so every other lookup sees
  // an unset variable.
  RunResult run(std::vector<std::string> args, bool with_socket = true) {
    ClientHooks hooks;
    hooks.connect = [this](const std::string& p) -> Result<std::unique_ptr<ByteStream>> {
      ++conn_.connects;
      conn_.path = p;
      return std::unique_ptr<ByteStream>(std::make_unique<MemoryStream>(conn_));
    };
    hooks.request_id = [] { return std::string("42-7"); };
    EnvironmentLookup env = [with_socket](std::string_view name) -> std::optional<std::string> {
      if (with_socket && name == "TESSELWICK_BRIDGE_SOCKET") return "/run/ctl.sock";
      return std::nullopt;
    };
    std::ostringstream out;
    std::ostringstream err;
    const int code = ctl_main(std::move(args), env, out, err, hooks);
    return {code, out.str(), err.str()};
  }

  // Standard error is expected to hold one envelope as its whole text; the compact line plus line
  // feed parses as a single JSON value.
  static Json error_of(const RunResult& r) { return protocol::decode_json(r.err).value(); }

  FakeConnection conn_;
};

// --json alone and a help word after a command both print the help text. --version with --json
// prints the version object compactly. None of these cases reach the connector.
TEST_F(CtlMain, HelpAndVersionExitZeroWithoutConnecting) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--json"}, {"see", "-h"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, help_text());
    EXPECT_EQ(r.err, "");
  }
  const auto v = run({"--version", "--json"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, protocol::encode_json(version_object()) + "\n");
  EXPECT_EQ(conn_.connects, 0);
}

// Parse errors are reported before the environment or connector is consulted. The "timed out" case
// shows that classification reads only the message text, so a mistyped command word becomes a
// retryable timeout.
TEST_F(CtlMain, CommandLineErrorsGoToStandardErrorAndSendNothing) {
  const auto r = run({"list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const Json e = error_of(r);
  EXPECT_EQ(e["error"]["message"], "list requires apps, windows, or screens");
  EXPECT_EQ(e["error"]["code"], "CLIENT_FAILURE");
  EXPECT_EQ(e["requestId"], "client");
  EXPECT_EQ(conn_.connects, 0);

  const auto t = run({"timed out", "--json"});
  EXPECT_EQ(error_of(t)["error"]["code"], "CONTROL_TRANSPORT_TIMEOUT");
  EXPECT_EQ(error_of(t)["error"]["retryable"], true);
}

// Without the variable the client stops before connecting, with a non-retryable envelope.
TEST_F(CtlMain, MissingSocketVariable) {
  const auto r = run({"see"}, /*with_socket=*/false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const Json e = error_of(r);
  EXPECT_EQ(e["error"]["code"], "BRIDGE_SOCKET_NOT_CONFIGURED");
  EXPECT_EQ(e["error"]["message"], "TESSELWICK_BRIDGE_SOCKET is not configured");
  EXPECT_EQ(e["error"]["retryable"], false);
  EXPECT_EQ(conn_.connects, 0);
}

// The request frame carries its keys sorted and compact. The reply arrives with keys out of order
// and is reprinted sorted, in compact form because of --json. The stream is closed by the time
// ctl_main returns.
TEST_F(CtlMain, SendsOneCompactSortedFrameAndPrintsTheReply) {
  conn_.reply = frame(
      R"({"success":true,"requestId":"42-7","error":null,"debugLogs":[],"data":{"b":2,"a":[]}})");
  const auto r = run({"click", "--x", "5", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(conn_.path, "/run/ctl.sock");
  EXPECT_EQ(
      conn_.written,
      frame(
          R"({"arguments":["--x","5"],"command":"click","protocolVersion":1,"requestId":"42-7"})"));
  EXPECT_TRUE(conn_.closed);
  EXPECT_EQ(
      r.out,
      R"({"data":{"a":[],"b":2},"debugLogs":[],"error":null,"requestId":"42-7","success":true})"
      "\n");
  EXPECT_EQ(r.err, "");
}

// Only a top-level boolean true under success gives exit 0. A string, a number, a nested success
// or a non-object reply gives 1, yet the reply is still printed in pretty form on standard output
// with nothing on standard error. Whitespace after the body is accepted.
TEST_F(CtlMain, ExitCodeFollowsSuccessTrueOnly) {
  const std::vector<std::pair<std::string, int>> cases = {
      {R"({"success":true})", 0},
      {R"({"success":false,"data":null})", 1},
      {R"({"success":"true"})", 1},
      {R"({"success":1})", 1},
      {R"({"data":{"success":true}})", 1},
      {R"([true])", 1},
      {R"(true)", 1},
      {"{\"success\":true} \r\n\t", 0},
  };
  for (const auto& [body, code] : cases) {
    SCOPED_TRACE(body);
    // Resetting the whole connection clears written bytes, the connect count and the closed flag
    // from the previous case.
    conn_ = {};
    conn_.reply = frame(body);
    const auto r = run({"see"});
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, protocol::decode_json(body).value().dump(2) + "\n");
  }
}

// The first cases damage the four-byte length prefix. A zero length and the other fixed prefix are
// refused as invalid, while input that ends early, even inside the prefix, reads as "failed to
// fill whole buffer". Every case must still close the stream.
TEST_F(CtlMain, ReplyFailuresBecomeClientFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(4, '\0'), "control response frame size is invalid"},
      {std::string("\x0C\x00\x00\x01", 4), "control response frame size is invalid"},
      {"", "failed to fill whole buffer"},
      {std::string(2, '\0'), "failed to fill whole buffer"},
      {frame("{\"success\":true}").substr(0, 10), "failed to fill whole buffer"},
      {frame("{\"success\":true}x"), "trailing characters"},
      {frame("{} {}"), "trailing characters"},
      {frame(std::string("{\"success\":true}\0garbage{", 25)), "trailing characters"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
    conn_ = {};
    conn_.reply = reply;
    const auto r = run({"see"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const Json e = error_of(r);
    EXPECT_EQ(e["error"]["message"], message);
    EXPECT_EQ(e["error"]["code"], "CLIENT_FAILURE");
    EXPECT_EQ(e["error"]["retryable"], false);
    EXPECT_TRUE(conn_.closed);
  }
  // Text that is not JSON and a number too large to hold both become client failures, and nothing
  // is printed on standard output.
  for (const char* body : {"not json", R"({"success":true,"data":1e400})"}) {
    SCOPED_TRACE(body);
    conn_ = {};
    conn_.reply = frame(body);
    const auto r = run({"see"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(error_of(r)["error"]["code"], "CLIENT_FAILURE");
  }
}

// overhead is the request's length with an empty filler argument, so a filler of
// MAX_CONTROL_REQUEST_BYTES minus overhead makes the body exactly the limit. The written frame is
// then the four prefix bytes plus the limit. One more filler byte goes over the limit.
TEST_F(CtlMain, RequestSizeLimitIsExact) {
  // {"arguments":["<filler>"],"command":"see","protocolVersion":1,"requestId":"42-7"}
  const std::size_t overhead =
      std::string(R"({"arguments":[""],"command":"see","protocolVersion":1,"requestId":"42-7"})")
          .size();
  const std::string fits(protocol::MAX_CONTROL_REQUEST_BYTES - overhead, 'a');
  conn_.reply = frame(R"({"success":true})");
  auto r = run({"see", fits});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(conn_.written.size(), 4u + protocol::MAX_CONTROL_REQUEST_BYTES);
  // The prefix is compared with fixed bytes, so the prefix encoding is pinned as well as the total
  // size.
  EXPECT_EQ(conn_.written.substr(0, 4), std::string("\x00\x40\x00\x00", 4));

  conn_ = {};
  conn_.reply = frame(R"({"success":true})");
  r = run({"see", fits + "a"});
  EXPECT_EQ(r.code, 1);
  // The size check runs after connecting, so the connector was called once, nothing was sent, and
  // the stream was still closed.
  EXPECT_EQ(conn_.connects, 1);
  EXPECT_EQ(conn_.written, "");
  EXPECT_TRUE(conn_.closed);
  EXPECT_EQ(error_of(r)["error"]["message"], "control request exceeds the protocol frame limit");
  EXPECT_EQ(error_of(r)["error"]["code"], "CLIENT_FAILURE");
}

TEST_F(CtlMain, ConnectFailureTextIsClassified) {
  ClientHooks hooks;
  hooks.connect = [](const std::string&) -> Result<std::unique_ptr<ByteStream>> {
    // "timed out" matches regardless of case, so this system error text is classified as a
    // transport timeout and passed on unchanged as the message.
    return make_error("Connection timed out (os error 110)");
  };
  std::ostringstream out;
  std::ostringstream err;
  const int code = ctl_main(
      {"see"}, [](std::string_view) { return std::optional<std::string>("/x"); }, out, err, hooks);
  EXPECT_EQ(code, 1);
  const Json e = protocol::decode_json(err.str()).value();
  EXPECT_EQ(e["error"]["code"], "CONTROL_TRANSPORT_TIMEOUT");
  EXPECT_EQ(e["error"]["message"], "Connection timed out (os error 110)");
}

// A stream whose every write fails, like standard output on a pipe nobody reads any more.
class BrokenStream final : public std::streambuf {
 protected:
  // Both hooks report failure, so every write through an ostream on this buffer sets its error
  // state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// No failure ends the client without its envelope on standard error: neither output that could
// not be written nor a failure that leaves by an exception.
TEST_F(CtlMain, EveryFailureEndsWithItsEnvelope) {
  // Help, version and a successful request all write to standard output. On each path the client
  // must notice the failed write and return 1 with the envelope instead of 0.
  BrokenStream broken;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--version"}, {"see"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    conn_ = {};
    conn_.reply = frame(R"({"success":true})");
    ClientHooks hooks;
    hooks.connect = [this](const std::string&) -> Result<std::unique_ptr<ByteStream>> {
      return std::unique_ptr<ByteStream>(std::make_unique<MemoryStream>(conn_));
    };
    std::ostream out(&broken);
    std::ostringstream err;
    const int code = ctl_main(
        args, [](std::string_view) { return std::optional<std::string>("/x"); }, out, err, hooks);
    EXPECT_EQ(code, 1);
    const Json e = protocol::decode_json(err.str()).value();
    EXPECT_EQ(e["error"]["code"], "CLIENT_FAILURE");
    EXPECT_EQ(e["error"]["message"], "the output could not be written to standard output");
  }

  // The connector throws instead of returning an error. ctl_main must catch the exception, leave
  // standard output empty and report it with the "tesselwickctl failed: " prefix before its
  // description.
  ClientHooks hooks;
  hooks.connect = [](const std::string&) -> Result<std::unique_ptr<ByteStream>> {
    throw std::bad_alloc();
  };
  std::ostringstream out;
  std::ostringstream err;
  const int code = ctl_main(
      {"see"}, [](std::string_view) { return std::optional<std::string>("/x"); }, out, err, hooks);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.str(), "");
  const Json e = protocol::decode_json(err.str()).value();
  EXPECT_EQ(e["error"]["code"], "CLIENT_FAILURE");
  EXPECT_EQ(e["error"]["message"], "tesselwickctl failed: std::bad_alloc");
}

}  // namespace
}  // namespace tw::ctl
