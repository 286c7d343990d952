/*
 * Tests the bridge between page and shell. It covers parsing page and shell messages into calls
 * and building answer and event scripts as compact JSON literals. It also covers queuing those
 * scripts through an Outbox that runs them on a loop and only for the current document, and
 * routing a call through the capability check to a component or the dispatcher. ManualLoop stands
 * in for the main loop: it keeps what the Outbox posts and evaluates, and runs the posted tasks
 * only when a test calls turn(). The BridgeCall fixture handles one call per call(), turns the
 * loop once and hands back the scripts that ran.
 */
#include "app/runtime/ipc.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/runtime/components.h"
#include "app/runtime/invoke.h"
#include "app/runtime/ipc_fake.h"

namespace tw::runtime {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A page call is kept only with a positive integer id, a string cmd and nothing after the object.
// Zero, negative, fractional and string ids are refused, as are a numeric cmd, a missing cmd and
// trailing text.
TEST(PageMessage, OnlyWellFormedCallsCarryAnId) {
  auto call =
      parse_page_message(R"({"id":7,"cmd":"set_connection_enabled","args":{"enabled":true}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "set_connection_enabled");
  EXPECT_EQ(call->arguments.dump(), R"({"enabled":true})");
  // A raw 5e3 stays a floating-point number for the dispatcher to refuse.
  EXPECT_TRUE(parse_page_message(R"({"id":1,"cmd":"x","args":{"n":5e3}})")
                  ->arguments["n"]
                  .is_number_float());
  for (const char* text : {"", "null", "[]", "{\"id\":0,\"cmd\":\"x\",\"args\":{}}",
                           "{\"id\":-3,\"cmd\":\"x\",\"args\":{}}", "{\"id\":1.5,\"cmd\":\"x\"}",
                           "{\"id\":\"1\",\"cmd\":\"x\"}", "{\"id\":1,\"cmd\":5}", "{\"id\":1}",
                           "{\"id\":1,\"cmd\":\"x\",\"args\":{}} trailing"}) {
    EXPECT_FALSE(parse_page_message(text)) << text;
  }
  // Shell messages carry no id and come back with id 0, the id that the bridge answers with no
  // script (see AdmittedCallsReachTheirTarget).
  auto shell = parse_shell_message(R"({"cmd":"plugin:window|start_dragging","args":{}})");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->id, 0u);
}

// resolve_script puts true and the value for a success, and false and the message for an error.
// Because the value is ordered_json, a record keeps its keys in insertion order, as state,
// progress, protocolVersion shows.
TEST(AnswerScripts, CompactJsonThatIsAlwaysValidScript) {
  EXPECT_EQ(resolve_script(7, OrderedJson(true)),
            "window.__TESSELWICK_IPC__.resolve(7, true, true)");
  EXPECT_EQ(resolve_script(8, make_error("Command plugin:window|close not allowed by ACL")),
            "window.__TESSELWICK_IPC__.resolve(8, false, \"Command plugin:window|close not "
            "allowed by ACL\")");
  const OrderedJson record = {{"state", "ready"}, {"progress", nullptr}, {"protocolVersion", 1}};
  EXPECT_EQ(
      resolve_script(9, record),
      R"(window.__TESSELWICK_IPC__.resolve(9, true, {"state":"ready","progress":null,"protocolVersion":1}))");
  // Line separators, quotes and bytes that are not UTF-8 cannot break out of the literal.
  EXPECT_EQ(json_literal(OrderedJson("a\u2028b\"</script>\n")), R"("a\u2028b\"</script>\n")");
  // The invalid byte 0xff comes out as the replacement character U+FFFD, so dumping never fails on
  // it.
  EXPECT_EQ(json_literal(OrderedJson(std::string("bad \xff byte"))), R"("bad \ufffd byte")");
  EXPECT_EQ(emit_script(3, OrderedJson{{"event", "Finished"}}),
            R"(window.__TESSELWICK_IPC__.emit(3, {"event":"Finished"}))");
  // Only an object whose __channel__ is a positive integer names a channel: zero, a string and a
  // bare number all give nothing.
  EXPECT_EQ(channel_id(nlohmann::json::parse(R"({"__channel__":4})")), 4u);
  EXPECT_FALSE(channel_id(nlohmann::json::parse(R"({"__channel__":0})")));
  EXPECT_FALSE(channel_id(nlohmann::json::parse(R"({"__channel__":"4"})")));
  EXPECT_FALSE(channel_id(nlohmann::json::parse(R"(4)")));
}

// An outbox whose main loop the test turns by hand.
struct ManualLoop {
  // Tasks the Outbox hands to its post function, waiting for turn().
  std::vector<std::function<void()>> posted;
  // Every script the Outbox evaluated, in order.
  std::vector<std::string> evaluated;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(
      [this](std::function<void()> task) { posted.push_back(std::move(task)); },
      [this](const std::string& script) { evaluated.push_back(script); });
  void turn() {
    // Taking the tasks out first means a task posted while these run waits for the next turn. The
    // clear is needed because a moved-from vector is in a valid but unspecified state.
    auto tasks = std::move(posted);
    posted.clear();
    for (auto& task : tasks) task();
  }
};

TEST(Outbox, DeliversOnTheLoopInOrderAndOnlyToItsDocument) {
  ManualLoop loop;
  const std::uint64_t first = loop.outbox->document();
  loop.outbox->send(first, "one");
  loop.outbox->send(first, "two");
  EXPECT_TRUE(loop.evaluated.empty());
  // Two sends before a turn made a single posted task, so queued scripts go out together on one
  // pass of the loop.
  EXPECT_EQ(loop.posted.size(), 1u);
  loop.turn();
  EXPECT_EQ(loop.evaluated, (std::vector<std::string>{"one", "two"}));

  // A late answer for the page before a reload never reaches the new page.
  loop.outbox->send(first, "stale");
  // "stale" was queued for the first document, and after new_document it is dropped at the next
  // turn rather than evaluated.
  loop.outbox->new_document();
  const std::uint64_t second = loop.outbox->document();
  EXPECT_NE(first, second);
  // A channel belongs to one document: it is open only while that document is current.
  Channel old_channel(loop.outbox, first, 1);
  Channel channel(loop.outbox, second, 2);
  EXPECT_FALSE(old_channel.open());
  EXPECT_TRUE(channel.open());
  channel.send(OrderedJson{{"event", "Started"}});
  loop.outbox->send(second, "answer");
  loop.turn();
  EXPECT_EQ(
      loop.evaluated,
      (std::vector<std::string>{
          "one", "two", R"(window.__TESSELWICK_IPC__.emit(2, {"event":"Started"}))", "answer"}));

  // After close, further sends are dropped and channels report closed, so the count stays at 4.
  loop.outbox->close();
  loop.outbox->send(second, "after close");
  loop.turn();
  EXPECT_EQ(loop.evaluated.size(), 4u);
  EXPECT_FALSE(channel.open());
}

// Four workers each send 100 scripts at the same time through an outbox whose post function is
// guarded by a mutex, and all 400 arrive.
TEST(Outbox, WorkerThreadsQueueSafely) {
  ManualLoop loop;
  std::mutex posted_mutex;
  auto outbox = std::make_shared<Outbox>(
      [&](std::function<void()> task) {
        std::lock_guard lock(posted_mutex);
        loop.posted.push_back(std::move(task));
      },
      [&](const std::string& script) { loop.evaluated.push_back(script); });
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) outbox->send(1, std::to_string(w) + ":" + std::to_string(i));
    });
  }
  for (auto& t : workers) t.join();
  while (!loop.posted.empty()) loop.turn();
  ASSERT_EQ(loop.evaluated.size(), 400u);
  // Each worker's answers keep their order.
  std::map<char, int> last;
  for (const std::string& s : loop.evaluated) {
    // Each script is "w:i" with a one-digit worker, so the index starts at position 2.
    const int i = std::stoi(s.substr(2));
    // A worker's first index is compared with -1; every later one must be above the last index
    // seen for that worker.
    EXPECT_GT(i, last.count(s[0]) ? last[s[0]] : -1);
    last[s[0]] = i;
  }
}

// The road of one call: capability check, then component or dispatcher, answered once.
class BridgeCall : public ::testing::Test {
 protected:
  BridgeCall() {
    // Stands in for the dispatcher: it records each command, answers false for
    // get_connection_enabled and answers "not found" for anything else.
    app.handler = [this](App&, Invocation invocation) {
      dispatched.push_back(invocation.command);
      if (invocation.command == "get_connection_enabled") {
        invocation.respond(OrderedJson(false));
      } else {
        invocation.respond(make_error("Command " + invocation.command + " not found"));
      }
    };
  }
  // The default id 5 matches the id that refused() builds into its expected script.
  std::vector<std::string> call(const std::string& window, const std::string& command,
                                nlohmann::json args = nlohmann::json::object(),
                                std::uint64_t id = 5) {
    // The window name is passed for both endpoint fields.
    BridgeEndpoint endpoint{&app, window, window, loop.outbox};
    handle_bridge_call(endpoint, BridgeMessage{id, command, std::move(args)});
    // One turn delivers the single answer that handle_bridge_call queued.
    loop.turn();
    auto out = std::move(loop.evaluated);
    loop.evaluated.clear();
    return out;
  }
  static std::string refused(const std::string& text) {
    return "window.__TESSELWICK_IPC__.resolve(5, false, " + json_literal(OrderedJson(text)) + ")";
  }

  testing::BridgeApp app;
  ManualLoop loop;
  std::vector<std::string> dispatched;
};

// Main is refused close, autostart and reveal_item_in_dir, and other is refused even version and
// get_connection_enabled. An unknown plugin and unknown commands get "not found". The command with
// a trailing space passes the check, so the dispatcher's own answer, with two spaces, comes back.
TEST_F(BridgeCall, EveryRefusalOfTheCheckAndTheRoute) {
  struct Case {
    std::string window;
    std::string command;
    std::string text;
  };
  const Case cases[] = {
      {"main", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"main", "plugin:autostart|enable", "Command plugin:autostart|enable not allowed by ACL"},
      {"main", "plugin:opener|reveal_item_in_dir",
       "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
      {"other", "plugin:app|version", "Command plugin:app|version not allowed by ACL"},
      {"other", "get_connection_enabled", "Command get_connection_enabled not allowed by ACL"},
      {"main", "plugin:macos-permissions|check_accessibility_permission",
       "plugin macos-permissions not found"},
      {"main", "plugin:menu|new", "Command plugin:menu|new not found"},
      {"main", "plugin:window|title", "Command plugin:window|title not found"},
      {"main", "get_connection_enabled ", "Command get_connection_enabled  not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.window, c.command), std::vector<std::string>{refused(c.text)}) << c.command;
  }
  // Nothing refused by the check reached the dispatcher.
  EXPECT_EQ(dispatched, std::vector<std::string>{"get_connection_enabled "});
}

TEST_F(BridgeCall, AdmittedCallsReachTheirTarget) {
  // get_connection_enabled goes to the dispatcher, while plugin:app|version is answered without
  // it.
  EXPECT_EQ(call("main", "get_connection_enabled"),
            std::vector<std::string>{"window.__TESSELWICK_IPC__.resolve(5, true, false)"});
  EXPECT_EQ(call("main", "plugin:app|version"),
            std::vector<std::string>{"window.__TESSELWICK_IPC__.resolve(5, true, \"0.3.26\")"});
  // The shell's own scripts (id 0) get no answer.
  EXPECT_TRUE(call("main", "plugin:window|close", {}, 0).empty());
  // Unlike close above, which the check refuses, this call is admitted, and it still produces no
  // script.
  EXPECT_TRUE(call("main", "plugin:app|version", {}, 0).empty());
}

}  // namespace
}  // namespace tw::runtime
