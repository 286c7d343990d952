/*
 * Drives dispatch_command with the product's services, except that start entries live in a map,
 * the executable path is fixed and spawned tasks are queued instead of run. Because of that queue,
 * the test decides when worker bodies run and can show that an answer arrives only from its task.
 * manage_all puts a connector state loaded from a temporary folder, a computer-use state and an
 * in-memory manager into product_parts; tests that skip it see the unmanaged-state answers. Each
 * call records its answers in an Answer, and run() executes queued tasks and requires exactly one
 * answer.
 */
#include "app/shell/command_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/connector/connector_state.h"
#include "app/runtime/ipc_fake.h"
#include "app/shell/product_parts.h"
#include "tests/support/temp_dir.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

using IdentifiedApp = runtime::testing::BridgeApp;

// Keeps the switch in memory. writes counts enable and disable calls, so tests can show that a
// failed command wrote nothing.
class MemoryStartManager final : public StartAtSignInManager {
 public:
  Result<bool> is_enabled() override { return on; }
  Status enable() override {
    on = true;
    ++writes;
    return {};
  }
  Status disable() override {
    on = false;
    ++writes;
    return {};
  }
  bool on = false;
  int writes = 0;
};

// A map-backed store; an unknown name reads as an empty optional, the same answer RunKeyStore
// gives for a missing value.
class MemoryEntries final : public StartEntryStore {
 public:
  Result<std::optional<std::string>> read(const std::string& name) override {
    const auto it = values.find(name);
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(const std::string& name, const std::string& data) override {
    values[name] = data;
    return {};
  }
  std::map<std::string, std::string> values;
};

// Answers of one call; `answered` counts them (each call must be answered exactly once).
struct Answer {
  // Counts responder calls; anything other than one after run() fails the test.
  int answered = 0;
  std::optional<OrderedJson> value;
  std::optional<std::string> error;
};

class Dispatcher : public ::testing::Test {
 protected:
  // Declared before the other members, so the temporary folder exists before SetUp reads its path.
  tw::testing::TempDir temp_{"tw-commands"};
  void SetUp() override {
    folder = temp_.path();
    app.inner.data_dir = folder;
    // Starts from the product's services and overrides three; bridge, session, elevation and
    // connector_app stay the platform ones.
    services = product_command_services();
    services.start_entries = [this]() -> StartEntryStore& { return entries; };
    services.executable = [] { return Result<std::string>(std::string("/opt/tesselwick_app")); };
    // Queues worker bodies; nothing runs until run() or the test calls them.
    services.spawn_task = [this](runtime::App&, std::function<void()> body) {
      tasks.push_back(std::move(body));
    };
  }

  // The ASSERT_TRUE returns only from this helper, so a failed load leaves the parts unset while
  // the test goes on.
  void manage_all() {
    auto state = connector::load_or_create_connector_state(folder);
    ASSERT_TRUE(state);
    connector = *state;
    ProductParts& parts = product_parts(app);
    parts.connector.set(connector);
    parts.computer_use.set(
        std::make_shared<control::ComputerUseState>(control::create_computer_use_state()));
    parts.start_at_sign_in.set(manager);
  }

  // Dispatches; false when the name is none of the 19.
  bool call(const std::string& name, nlohmann::json args, Answer& answer) {
    runtime::Invocation invocation{name, std::move(args), [&answer](Result<OrderedJson> result) {
                                     ++answer.answered;
                                     if (result) {
                                       answer.value = *result;
                                     } else {
                                       answer.error = result.error().message;
                                     }
                                   }};
    return dispatch_command(app, invocation, services);
  }
  // Runs every queued task before checking the count, so worker commands are answered by the time
  // this returns.
  Answer run(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    Answer answer;
    EXPECT_TRUE(call(name, std::move(args), answer)) << name;
    for (auto& task : tasks) task();
    tasks.clear();
    EXPECT_EQ(answer.answered, 1) << name;
    return answer;
  }
  // Returns "" when there was no error, so the caller's EXPECT_EQ shows the mismatch.
  std::string error_of(const std::string& name, nlohmann::json args) {
    Answer answer = run(name, std::move(args));
    EXPECT_TRUE(answer.error) << name << " answered " << (answer.value ? answer.value->dump() : "");
    return answer.error.value_or("");
  }

  fs::path folder;
  // An identifier that IsDevelopmentFollowsTheIdentifierExactly shows to answer false.
  IdentifiedApp app{"com.tesselwick.vorra"};
  CommandServices services;
  std::vector<std::function<void()>> tasks;
  std::shared_ptr<connector::ConnectorState> connector;
  std::shared_ptr<MemoryStartManager> manager = std::make_shared<MemoryStartManager>();
  MemoryEntries entries;
};

// Case changes, a trailing space, a prefix, a plugin-style name and the empty name are all
// rejected, with no answer given, so the invocation is left untouched.
TEST_F(Dispatcher, KnowsExactlyTheNineteenNames) {
  EXPECT_EQ(application_command_names().size(), 19u);
  for (const char* name : {"Get_connection_enabled", "get_connection_enabled ", "get_connection",
                           "plugin:app|version", "", "GET_CONNECTION_ENABLED"}) {
    Answer answer;
    EXPECT_FALSE(call(name, nlohmann::json::object(), answer)) << name;
    EXPECT_EQ(answer.answered, 0) << name;
  }
  Answer answer;
  invoke_handler(app,
                 runtime::Invocation{"get_connection_enabled ", {}, [&](Result<OrderedJson> r) {
                                       answer.error = r.error().message;
                                     }});
  EXPECT_EQ(answer.error, "Command get_connection_enabled  not found");
}

TEST_F(Dispatcher, ArgumentFailuresNameTheKeyAndTheCommand) {
  manage_all();
  // A complete, valid argument set; with() swaps in one bad value so that only that key fails.
  const nlohmann::json full = {{"deviceCode", "d"},
                               {"requestedConnectorId", "c"},
                               {"expiresIn", 600},
                               {"intervalMs", 5000},
                               {"verificationUrl", "x"}};
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json args = full;
    args[key] = std::move(value);
    return args;
  };
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string text;
  };
  const std::string bytes_payload =
      "expected a value for key enabled but the IPC call used a "
      "bytes payload";
  // An array payload is reported as a missing key, while raw bytes get their own text. Some cases
  // pass argument reading and fail later: the platform check, the empty token and the non-HTTPS
  // sign-in address.
  const Case cases[] = {
      {"set_open_at_login", nlohmann::json::object(),
       "invalid args `enabled` for command `set_open_at_login`: command set_open_at_login missing "
       "required key enabled"},
      {"set_connection_enabled",
       {{"enabled", 1}},
       "invalid args `enabled` for command `set_connection_enabled`: invalid value: integer `1`, "
       "expected a boolean"},
      {"set_connection_enabled",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `set_connection_enabled`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_connection_enabled",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_connection_enabled`: invalid type: null, "
       "expected a boolean"},
      {"set_connection_enabled", nlohmann::json::array({true}),
       "invalid args `enabled` for command `set_connection_enabled`: command "
       "set_connection_enabled missing required key enabled"},
      {"set_connection_enabled", nlohmann::json::binary({1, 2}),
       "invalid args `enabled` for command `set_connection_enabled`: command "
       "set_connection_enabled " +
           bytes_payload},
      {"open_system_access_settings", nlohmann::json::object(),
       "invalid args `permission` for command `open_system_access_settings`: command "
       "open_system_access_settings missing required key permission"},
      {"open_system_access_settings",
       {{"permission", "screen"}},
       "System access settings are only available on macOS"},
      {"store_connector_session",
       {{"token", 7}},
       "invalid args `token` for command `store_connector_session`: invalid value: integer `7`, "
       "expected a string"},
      {"store_connector_session", {{"token", ""}}, "The connector session token cannot be empty."},
      {"await_connector_authorization", with("intervalMs", 5000.5),
       "invalid args `intervalMs` for command `await_connector_authorization`: invalid type: "
       "floating point `5000.5`, expected u64"},
      {"await_connector_authorization", with("intervalMs", nlohmann::json::parse("5e3")),
       "invalid args `intervalMs` for command `await_connector_authorization`: invalid type: "
       "floating point `5000.0`, expected u64"},
      {"await_connector_authorization", with("intervalMs", -1),
       "invalid args `intervalMs` for command `await_connector_authorization`: invalid value: "
       "integer `-1`, expected u64"},
      {"await_connector_authorization", with("expiresIn", "600"),
       "invalid args `expiresIn` for command `await_connector_authorization`: invalid type: "
       "string \"600\", expected u64"},
      {"await_connector_authorization",
       {{"requestedConnectorId", "c"}, {"expiresIn", 1}, {"intervalMs", 1}},
       "invalid args `deviceCode` for command `await_connector_authorization`: command "
       "await_connector_authorization missing required key deviceCode"},
      {"await_connector_authorization", with("verificationUrl", "file:///etc/passwd"),
       "Could not open the sign-in page: the sign-in page address is not an HTTPS address."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.command, c.args), c.text) << c.command << " " << c.args.dump();
  }
  // None of them changed anything.
  EXPECT_FALSE(run("get_connection_enabled").value->get<bool>());
  EXPECT_EQ(manager->writes, 0);
  EXPECT_FALSE(fs::exists(folder / "session"));
}

TEST_F(Dispatcher, MissingManagedStateIsAnsweredWithTheManageText) {
  // Each command paired with the field its missing part is named by. The {"enabled", 1} payload is
  // itself invalid, but the part is checked first, so the manage text is what comes back.
  const std::pair<const char*, const char*> cases[] = {
      {"get_connection_enabled", "control"},      {"set_connection_enabled", "control"},
      {"read_connector_identity", "state"},       {"refresh_computer_use", "computerUse"},
      {"get_computer_use_status", "computerUse"}, {"await_connector_authorization", "state"},
  };
  for (const auto& [command, key] : cases) {
    EXPECT_EQ(error_of(command, {{"enabled", 1}}),
              std::string("state not managed for field `") + key + "` on command `" + command +
                  "`. You must call `.manage()` before using this command");
  }
}

// Each worker command queues exactly one task and stays unanswered until that task runs.
// await_connector_authorization with an empty payload still answers once, with its argument error.
TEST_F(Dispatcher, LongRunningCommandsAnswerFromTheirTask) {
  manage_all();
  for (const char* name : {"get_computer_use_status", "request_event_synthesizing_access",
                           "await_connector_authorization"}) {
    Answer answer;
    ASSERT_TRUE(call(name, nlohmann::json::object(), answer));
    EXPECT_EQ(answer.answered, 0) << name << " answered before its task ran";
    ASSERT_EQ(tasks.size(), 1u);
    tasks.front()();
    tasks.clear();
    EXPECT_EQ(answer.answered, 1) << name;
  }
  Answer answer;
  // A main-thread command answers inside the dispatch call and queues nothing.
  ASSERT_TRUE(call("get_connection_enabled", {}, answer));
  EXPECT_EQ(answer.answered, 1);
  EXPECT_TRUE(tasks.empty());
}

TEST_F(Dispatcher, BodiesAnswerTheirRecords) {
  manage_all();
  EXPECT_EQ(run("get_registered_connector_name").value->dump(), "\"Tesselwick for Windows\"");
  // Whatever the payload, even raw bytes.
  EXPECT_EQ(run("get_system_access_platform", nlohmann::json::binary({0xff})).value->dump(),
            "\"windows\"");
  EXPECT_EQ(run("get_event_synthesizing_access").value->dump(), "false");
  EXPECT_EQ(run("request_event_synthesizing_access").value->dump(), "false");
  EXPECT_EQ(run("refresh_computer_use").value->dump(), "null");

  // Only the shape of the identity is checked: an id beginning "connector-" and a null owner.
  const std::string identity = run("read_connector_identity").value->dump();
  EXPECT_TRUE(identity.starts_with("{\"id\":\"connector-")) << identity;
  EXPECT_TRUE(identity.ends_with("\",\"ownerUserId\":null}")) << identity;

  // An extra key named like a managed state is just ignored.
  EXPECT_EQ(run("set_connection_enabled", {{"enabled", true}, {"control", false}}).value->dump(),
            "true");
  EXPECT_EQ(run("get_connection_enabled").value->dump(), "true");
  // The switch is also written to connector.json in the data folder.
  std::ifstream file(folder / "connector.json");
  const std::string stored((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(stored.find("\"enabled\": true"), std::string::npos) << stored;

  EXPECT_EQ(run("read_connector_session").value->dump(), "null");
  EXPECT_EQ(run("store_connector_session", {{"token", "tok-1"}}).value->dump(), "null");
  EXPECT_EQ(run("read_connector_session").value->dump(), "\"tok-1\"");
  EXPECT_EQ(run("clear_connector_session").value->dump(), "null");
  EXPECT_EQ(run("read_connector_session").value->dump(), "null");

  // Goes through the in-memory manager set by manage_all, not the registry.
  EXPECT_EQ(run("get_open_at_login").value->dump(), "false");
  EXPECT_EQ(run("set_open_at_login", {{"enabled", true}}).value->dump(), "true");
  EXPECT_EQ(run("get_open_at_login").value->dump(), "true");
  EXPECT_EQ(run("set_open_at_login", {{"enabled", false}}).value->dump(), "false");

  // Only the three keys and their order are checked, since the values depend on the machine.
  const std::string access = run("get_windows_access_status").value->dump();
  EXPECT_TRUE(access.starts_with("{\"elevated\":")) << access;
  EXPECT_NE(access.find(",\"canElevate\":"), std::string::npos);
  EXPECT_NE(access.find(",\"inputSynthesis\":"), std::string::npos);
}

TEST_F(Dispatcher, IsDevelopmentFollowsTheIdentifierExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.tesselwick.vorra", "false"},
      {"local.tesselwick.vorra", "true"},
  };
  for (const auto& [identifier, answer] : cases) {
    IdentifiedApp other(identifier);
    Answer a;
    runtime::Invocation invocation{
        "is_development", {}, [&](Result<OrderedJson> r) { a.value = *r; }};
    ASSERT_TRUE(dispatch_command(other, invocation, services));
    EXPECT_EQ(a.value->dump(), answer);
  }
  // A capital first letter is enough to fall outside both known identifiers.
  IdentifiedApp odd("Com.tesselwick.vorra");
  Answer a;
  runtime::Invocation invocation{
      "is_development", {}, [&](Result<OrderedJson> r) { a.error = r.error().message; }};
  ASSERT_TRUE(dispatch_command(odd, invocation, services));
  EXPECT_EQ(a.error, "Unsupported Tesselwick application identifier: Com.tesselwick.vorra");
}

// Reads the key "n" for command "c" from a one-key JSON object.
TEST(ArgumentReaders, UnsignedIntegersAcceptTheWholeRange) {
  const auto read = [](const char* json) {
    return runtime::u64_argument(nlohmann::json::parse(std::string("{\"n\":") + json + "}"), "c",
                                 "n");
  };
  EXPECT_EQ(*read("0"), 0u);
  EXPECT_EQ(*read("5000"), 5000u);
  // 2^64 - 1 is the largest value accepted; one more is parsed as floating point, which gives the
  // floating-point error below.
  EXPECT_EQ(*read("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(read("18446744073709551616").error().message,
            "invalid args `n` for command `c`: invalid type: floating point "
            "`18446744073709551616.0`, expected u64");
  // A float with a zero fraction and a boolean are both rejected.
  EXPECT_FALSE(read("5.0"));
  EXPECT_FALSE(read("true"));
  EXPECT_EQ(read("{}").error().message,
            "invalid args `n` for command `c`: invalid type: map, expected u64");
  EXPECT_EQ(read("[]").error().message,
            "invalid args `n` for command `c`: invalid type: sequence, expected u64");
}

}  // namespace
}  // namespace tw::shell
