#include "app/control/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "app/control/session_fake.h"

namespace tw::control {
namespace {

using protocol::decode_json;
using protocol::encode_json;

using tw::testing::FakeSession;
using Fault = FakeSession::Fault;

Json parse(std::string_view text) {
  auto value = decode_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : Json();
}

const std::string kFix =
    "Capture or list the current desktop state, use exact fresh identifiers or coordinates, and "
    "verify the result before retrying.";

std::string error_wire(const std::string& id, const std::string& code, const std::string& msg) {
  return R"({"data":null,"debugLogs":[],"error":{"code":")" + code +
         R"(","details":null,"message":")" + msg + R"(","recommendedFix":")" + kFix +
         R"(","retryable":false},"requestId":")" + id + R"(","success":false})";
}

std::string unsupported_message(const std::string& word) {
  return "`tesselwickctl " + word + "` is not available in the Windows native engine";
}

struct Dispatch : ::testing::Test {
  FakeSession session{true};
  Desktop desktop{&session};
  std::string run(std::string_view request) {
    return encode_json(dispatch_control_request(parse(request), desktop));
  }
};

TEST_F(Dispatch, RequestWithoutCommandAnswersInvalidArgument) {
  const std::string no_command = "Control request has no command";
  const struct {
    const char* request;
    const char* id;
  } cases[] = {
      {R"([])", "windows-bridge"},
      {R"("learn")", "windows-bridge"},
      {R"({})", "windows-bridge"},
      {R"({"command":7,"requestId":"r"})", "r"},
      {R"({"command":null})", "windows-bridge"},
      {R"({"requestId":"x","arguments":[]})", "x"},
      {R"({"requestId":42})", "windows-bridge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.request), error_wire(c.id, "INVALID_ARGUMENT", no_command)) << c.request;
  }
}

TEST_F(Dispatch, LearnEnvelopeByteForByteAndRequestIdEcho) {
  const std::string data =
      R"({"platform":"windows","workflow":"Capture the desktop or list windows, act with current )"
      R"(screen coordinates or an exact window ID, then capture again to verify."})";
  const struct {
    const char* request;
    const char* id;
  } cases[] = {
      {R"({"command":"learn"})", "windows-bridge"},
      {R"({"command":"learn","requestId":42})", "windows-bridge"},
      {R"({"command":"learn","requestId":""})", ""},
      {R"({"command":"learn","requestId":"77-1","protocolVersion":2,"extra":1})", "77-1"},
      {R"({"command":"learn","arguments":["x","--y","1"],"requestId":"a"})", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.request), R"({"data":)" + data +
                                  R"(,"debugLogs":[],"error":null,"requestId":")" + c.id +
                                  R"(","success":true})")
        << c.request;
  }
}

TEST_F(Dispatch, FixedRepliesFollowTheSession) {
  for (const bool interactive : {true, false}) {
    FakeSession fake(interactive);
    Desktop d{&fake};
    const std::string z = interactive ? "true" : "false";
    const std::string state = interactive ? "ready" : "waiting-for-interactive-desktop";
    auto data = [&](const char* command, std::vector<std::string> args) {
      return encode_json(
          dispatch_control_request(protocol::control_request("i", command, std::move(args)), d));
    };
    EXPECT_EQ(data("permissions", {"status", "--x", "1"}),
              R"({"data":{"accessibility":)" + z + R"(,"eventSynthesizing":)" + z +
                  R"(,"interactiveDesktop":)" + z + R"(,"screenRecording":)" + z +
                  R"(},"debugLogs":[],"error":null,"requestId":"i","success":true})");
    EXPECT_EQ(data("bridge", {"status", "extra"}),
              R"({"data":{"engine":"tesselwick-native-windows","platform":"windows",)"
              R"("protocolVersion":1,"state":")" +
                  state +
                  R"(","version":"0.3.26"},"debugLogs":[],"error":null,)"
                  R"("requestId":"i","success":true})");
    // One probe per status reply.
    EXPECT_EQ(fake.calls, 2);
  }
  Desktop no_session{};
  const Json reply =
      dispatch_control_request(parse(R"({"command":"bridge","arguments":["status"]})"), no_session);
  EXPECT_EQ(reply["data"]["state"], "waiting-for-interactive-desktop");
}

// The session text as agents read it, from every kind of handler that touches the desktop.
TEST_F(Dispatch, DisconnectedSessionRefusesDesktopCommandsWithTheSessionText) {
  session = FakeSession(false);
  const std::string text =
      "The Windows session is disconnected; reconnect this session to the console or RDP before "
      "using native UI control";
  for (const std::string request :
       {R"({"command":"click","arguments":["--x","1","--y","1"]})",
        R"({"command":"window","arguments":["activate","--window_id","5"]})",
        R"({"command":"see","arguments":["--window_id","5"]})",
        R"({"command":"clipboard","arguments":["get"]})"}) {
    EXPECT_EQ(run(request), error_wire("windows-bridge", "WINDOWS_CONTROL_ERROR", text)) << request;
  }
}

TEST_F(Dispatch, ToolsCatalogueInEveryStateAndWithAnyArguments) {
  const std::string expected =
      R"({"capabilities":["screen.capture","app.launch","window.list","window.activate",)"
      R"("input.mouse","input.keyboard","clipboard.read","clipboard.write","browser.navigate"],)"
      R"("commands":["bridge status","permissions status","screen","capture","see","app list",)"
      R"("app launch","window list","window activate","click","type","press","paste",)"
      R"("clipboard read","clipboard write","browser navigate","move","drag","scroll","tools",)"
      R"("learn"],"engine":"tesselwick-native-windows"})";
  EXPECT_EQ(encode_json(list_tools()), expected);
  for (const bool interactive : {true, false}) {
    FakeSession fake(interactive);
    Desktop d{&fake};
    for (const char* request :
         {R"({"command":"tools"})", R"({"command":"tools","arguments":["all","--x","1","y"]})"}) {
      const Json reply = dispatch_control_request(parse(request), d);
      EXPECT_EQ(encode_json(reply["data"]), expected) << request;
    }
  }
}

TEST_F(Dispatch, UnsupportedNamesTheCommandWordOnly) {
  const struct {
    const char* request;
    const char* word;
  } cases[] = {
      {R"({"command":"window"})", "window"},
      {R"({"command":"window","arguments":["close"]})", "window"},
      {R"({"command":"Window","arguments":["list"]})", "Window"},
      {R"({"command":"app","arguments":["close","x"]})", "app"},
      {R"({"command":"app","arguments":["--x","1"]})", "app"},
      {R"({"command":"bridge","arguments":["Status"]})", "bridge"},
      {R"({"command":"clipboard","arguments":[""]})", "clipboard"},
      {R"({"command":""})", ""},
      {R"({"command":"list"})", "list"},
      {R"({"command":"tools "})", "tools "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.request),
              error_wire("windows-bridge", "COMMAND_UNSUPPORTED", unsupported_message(c.word)))
        << c.request;
  }
}

TEST_F(Dispatch, HandlerExceptionsBecomeControlErrors) {
  const struct {
    Fault fault;
    const char* message;
  } cases[] = {
      {Fault::kThrow, "Control request failed: probe broke"},
      {Fault::kOutOfMemory, "Control request failed: std::bad_alloc"},
      {Fault::kThrowNonException, "Control request failed."},
  };
  for (const auto& c : cases) {
    session.fault = c.fault;
    EXPECT_EQ(run(R"({"command":"bridge","arguments":["status"],"requestId":"t"})"),
              error_wire("t", "WINDOWS_CONTROL_ERROR", c.message));
    session.fault = Fault::kNone;
    // The dispatcher keeps answering.
    EXPECT_EQ(parse(run(R"({"command":"bridge","arguments":["status"]})"))["success"], true);
  }
}

TEST(Routing, CommandTable) {
  const struct {
    const char* command;
    std::vector<std::string> arguments;
    const char* action;
    const char* options;  // what the action is given
    std::vector<std::string> positionals;
  } cases[] = {
      {"app", {"list", "--x", "1", "p"}, "list_windows", "{}", {}},
      {"app", {"open", "Notepad", "--wait", "p2"}, "launch_app", R"({"wait":"p2"})", {"Notepad"}},
      {"app", {"launch", "a", "b"}, "launch_app", "{}", {"a", "b"}},
      {"window", {"list"}, "list_windows", "{}", {}},
      {"window",
       {"activate", "--window-id", "5", "p"},
       "activate_window",
       R"({"window_id":5})",
       {}},
      {"window", {"focus"}, "activate_window", "{}", {}},
      {"browser", {"open", "--url", "u", "p"}, "navigate_browser", R"({"url":"u"})", {}},
      {"browser", {"navigate"}, "navigate_browser", "{}", {}},
      {"clipboard", {"get", "--x", "1"}, "read_clipboard_text", "{}", {}},
      {"clipboard", {"read"}, "read_clipboard_text", "{}", {}},
      {"clipboard", {"set", "hello", "world"}, "write_clipboard_text", "{}", {"hello", "world"}},
      {"clipboard", {"write", "--text", ""}, "write_clipboard_text", R"({"text":""})", {}},
      {"permissions", {"status", "p"}, "permissions_status", "{}", {}},
      {"bridge", {"status"}, "bridge_status", "{}", {}},
      {"see", {"--window-id", "3"}, "capture_window_or_region", R"({"window_id":3})", {}},
      {"see", {"p", "--x", "1"}, "capture_window_or_region", R"({"x":1})", {}},
      {"capture", {"--window", "0"}, "capture_window_or_region", R"({"window":0})", {}},
      {"screen", {"--window_id"}, "capture_window_or_region", R"({"window_id":true})", {}},
      {"image", {"--window", "abc"}, "capture_window_or_region", R"({"window":"abc"})", {}},
      {"capture", {"--x", "1"}, "capture_desktop", R"({"x":1})", {}},
      {"screen", {}, "capture_desktop", "{}", {}},
      {"image", {"--windows", "1"}, "capture_desktop", R"({"windows":1})", {}},
      {"type",
       {"hello", "there", "--delay", "3"},
       "type_text",
       R"({"delay":3})",
       {"hello", "there"}},
      {"move", {"--x", "1", "--y", "2"}, "move_cursor", R"({"x":1,"y":2})", {}},
      {"drag", {"--from-x", "1"}, "drag_mouse", R"({"from_x":1})", {}},
      {"click", {"left", "--x", "5", "--y", "5"}, "click_mouse", R"({"x":5,"y":5})", {}},
      {"scroll", {"--dy", "-3"}, "scroll_wheel", R"({"dy":-3})", {}},
      {"press", {"ctrl+c", "enter"}, "press_keys", "{}", {"ctrl+c", "enter"}},
      {"press", {"", "a"}, "press_keys", "{}", {"", "a"}},
      {"paste", {"-", "x"}, "paste_text", "{}", {"-", "x"}},
      {"tools", {"all", "--x", "1"}, "list_tools", "{}", {}},
      {"learn", {"more"}, "learn", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + ::testing::PrintToString(c.arguments));
    auto route = resolve_control_route(c.command, parse_arguments(c.arguments));
    ASSERT_TRUE(route.ok()) << route.error().message;
    EXPECT_EQ(route->action, c.action);
    EXPECT_FALSE(route->arguments.subcommand.has_value());
    EXPECT_EQ(encode_json(Json(route->arguments.options)), c.options);
    EXPECT_EQ(route->arguments.positionals, c.positionals);
  }
}

TEST(Routing, NonTextArgumentsAreSkipped) {
  FakeSession fake(true);
  Desktop d{&fake};
  const Json reply = dispatch_control_request(
      parse(R"({"command":"bridge","arguments":[1,"status",null,{"a":1},["x"]]})"), d);
  EXPECT_EQ(reply["data"]["state"], "ready");
  // "arguments" that is not an array counts as empty.
  const Json bad =
      dispatch_control_request(parse(R"({"command":"bridge","arguments":"status"})"), d);
  EXPECT_EQ(bad["error"]["code"], "COMMAND_UNSUPPORTED");
  EXPECT_EQ(bad["error"]["message"], unsupported_message("bridge"));
}

TEST(EngineErrors, TheKindPicksTheProtocolCode) {
  const struct {
    Error error;
    ErrorCode code;
  } cases[] = {
      {invalid_argument("bad"), ErrorCode::INVALID_ARGUMENT},
      {invalid_argument("bad").with_context("outer"), ErrorCode::INVALID_ARGUMENT},
      {area_unavailable("see"), ErrorCode::COMMAND_UNSUPPORTED},
      {control_error("gone"), ErrorCode::WINDOWS_CONTROL_ERROR},
      {windows_control_error(5), ErrorCode::WINDOWS_CONTROL_ERROR},
      {make_error("missing", ErrorKind::kNotFound), ErrorCode::WINDOWS_CONTROL_ERROR},
      {make_error("there", ErrorKind::kAlreadyExists), ErrorCode::WINDOWS_CONTROL_ERROR},
  };
  for (const auto& c : cases) {
    const EngineError mapped = engine_error(c.error);
    EXPECT_EQ(mapped.message, c.error.message);
    EXPECT_EQ(mapped.code, c.code) << c.error.message;
    EXPECT_FALSE(mapped.retryable);
  }
}

// A sink that hands the reply over; dropped uncalled, the receiver finds no value.
ReplySink sink_to(OneShotSender<Json> reply) {
  auto slot = std::make_shared<OneShotSender<Json>>(std::move(reply));
  return [slot](Json value) { (void)slot->send(std::move(value)); };
}

// Runs `done` when it goes.
template <class Done>
struct OnExit {
  Done done;
  ~OnExit() { done(); }
};
template <class Done>
OnExit(Done) -> OnExit<Done>;

PageBuffer pages_holding(std::string_view text) {
  auto pages = PageBuffer::reserve(text.size());
  EXPECT_TRUE(pages.ok());
  EXPECT_TRUE(pages->make_usable(text.size()).ok());
  std::copy(text.begin(), text.end(), pages->data());
  return std::move(pages).value();
}

TEST(ControlLoop, AnswersInOrderSkipsWhatIsNoRequestAndEndsWithTheSenders) {
  FakeSession fake(true);
  fake.alternate = true;  // ready, waiting, ready, ... in execution order
  Desktop d{&fake};
  // Not a structured binding: the guard's lambda below captures the sender.
  auto channel = make_channel<ControlJob>();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  struct Sent {
    const char* what;
    std::variant<std::string, PageBuffer> body;
    std::optional<std::string> state;  // the reply's state; nothing for no reply
  };
  const auto status = [](int i) {
    return encode_json(protocol::control_request(std::to_string(i), "bridge", {"status"}));
  };
  std::vector<Sent> sent;
  sent.push_back({"first", status(0), "ready"});
  sent.push_back({"second, in pages", pages_holding(status(1)), "waiting-for-interactive-desktop"});
  sent.push_back({"no JSON value", std::string("{\"command\":"), std::nullopt});
  sent.push_back({"after one that was skipped", status(3), "ready"});
  sent.push_back({"requester gone", status(4), std::nullopt});
  sent.push_back({"last", status(5), "ready"});
  std::vector<OneShotReceiver<Json>> replies;
  for (Sent& s : sent) {
    auto [reply_sender, reply_receiver] = make_oneshot<Json>();
    ASSERT_TRUE(sender.send(ControlJob{std::move(s.body), sink_to(std::move(reply_sender))}));
    replies.push_back(std::move(reply_receiver));
  }
  replies[4].close();
  {
    std::thread worker(run_control_loop, std::move(receiver), std::ref(d));
    // However the block is left, the last sender goes first: the loop returns once every
    // sender is gone.
    const OnExit end_loop{[&] {
      sender.reset();
      worker.join();
    }};
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i == 4) continue;
      const auto reply = replies[i].wait();
      EXPECT_EQ(reply.has_value(), sent[i].state.has_value()) << sent[i].what;
      if (!reply || !sent[i].state) continue;
      EXPECT_EQ((*reply)["requestId"], std::to_string(i)) << sent[i].what;
      EXPECT_EQ((*reply)["data"]["state"], *sent[i].state) << sent[i].what;
    }
    // A later request is still served, and a job without a sink is run all the same.
    auto [late_sender, late_receiver] = make_oneshot<Json>();
    EXPECT_TRUE(sender.send(ControlJob{std::string(status(6)), {}}));
    EXPECT_TRUE(sender.send(
        ControlJob{std::string(R"({"command":"learn"})"), sink_to(std::move(late_sender))}));
    const auto late = late_receiver.wait();
    EXPECT_TRUE(late.has_value() && (*late)["success"] == true);
  }
  EXPECT_EQ(fake.calls, 6);
}

}  // namespace
}  // namespace tw::control
