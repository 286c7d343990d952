#include "app/connector/connector_state.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/connector/connector_commands.h"
#include "tests/support/connector_test_support.h"
#include "tests/support/not_a_file_posix.h"

extern char** environ;

namespace tw::connector {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::temporaries;

constexpr const char* kValidId = "connector-0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1";

std::string written(const std::string& id, const std::string& owner, bool enabled) {
  return "{\n  \"id\": \"" + id + "\",\n  \"ownerUserId\": " + owner +
         ",\n  \"enabled\": " + (enabled ? "true" : "false") + "\n}\n";
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

TEST(ConnectorState, FirstStartWritesTheExactFileAndTheNextKeepsIt) {
  TempDir dir;
  const auto folder = dir.path() / "data" / "local.tesselwick.vorra";
  auto state = load_or_create_connector_state(folder);
  ASSERT_TRUE(state.ok()) << state.error().message;
  const std::string text = read_text(folder / "connector.json");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex("\\{\n  \"id\": \"(connector-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                 "[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\n  \"ownerUserId\": null,\n"
                 "  \"enabled\": false\n\\}\n")))
      << text;
  EXPECT_FALSE(is_connection_enabled(**state));
  EXPECT_EQ(testing::file_mode(folder), 0700u);
  EXPECT_EQ(testing::file_mode(folder / "connector.json"), 0600u);
  auto identity = read_connector_identity_command(**state);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->dump(), "{\"id\":\"" + match[1].str() + "\",\"ownerUserId\":null}");

  const auto before = inode(folder / "connector.json");
  auto again = load_or_create_connector_state(folder);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(read_connector_identity(**again)->id, match[1].str());
  EXPECT_EQ(read_text(folder / "connector.json"), text);
  EXPECT_EQ(inode(folder / "connector.json"), before);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(ConnectorState, ReaderMessages) {
  const std::string id = kValidId;
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  };
  const std::string bad_uuid = "Invalid connector state: id must use a lowercase hyphenated UUID.";
  const std::vector<Case> cases = {
      {"{\"id\":\"" + id + "\",\"enabled\":false}", ""},
      {"{\"id\":\"" + id + "\",\"ownerUserId\":null,\"enabled\":true}\n\t \r\n", ""},
      {"{\"id\":\"connector-00000000-0000-0000-0000-000000000000\",\"enabled\":false}", ""},
      {"{\"id\":\"" + id + "\",\"ownerUserId\":\"\",\"enabled\":false}",
       "Invalid connector state: ownerUserId cannot be empty."},
      {"{\"id\":\"connector-0F8E2C4A-1B3D-4E5F-9A7B-C6D5E4F3A2B1\",\"enabled\":false}", bad_uuid},
      {"{\"id\":\"connector-0f8e2c4a1b3d4e5f9a7bc6d5e4f3a2b1\",\"enabled\":false}", bad_uuid},
      {"{\"id\":\"connector\",\"enabled\":false}",
       "Invalid connector state: id must start with connector-."},
      {"{\"id\":\"device-0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1\",\"enabled\":false}",
       "Invalid connector state: id must start with connector-."},
      {"{\"id\":\"connector-\",\"enabled\":false}",
       "Invalid connector state: id contains an invalid UUID: invalid length: expected 32 or 36 "
       "characters, found 0"},
      {"{\"id\":\"connector-0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2bx\",\"enabled\":false}",
       "Invalid connector state: id contains an invalid UUID: invalid character: expected a "
       "hexadecimal digit, found 'x' at position 36"},
      {"{\"id\":\"" + id + "\",\"enabled\":false,\"extra\":null}",
       "Invalid connector state: unknown field \"extra\", expected one of \"id\", "
       "\"ownerUserId\", \"enabled\" at line 1, column 78"},
      {"{\"id\":\"" + id + "\",\"id\":\"" + id + "\",\"enabled\":false}",
       "Invalid connector state: duplicate field \"id\" at line 1, column 59"},
      {"{\"id\":\"" + id + "\"}",
       "Invalid connector state: missing field \"enabled\" in Connector at line 1, column 55"},
      {"{\"enabled\":false}",
       "Invalid connector state: missing field \"id\" in Connector at line 1, column 17"},
      {"{\"id\":\"" + id + "\",\"enabled\":\"true\"}",
       "Invalid connector state: invalid type: string, expected a boolean for field \"enabled\" "
       "in Connector at line 1, column 71"},
      {"{\"id\":\"" + id + "\",\"enabled\":1}",
       "Invalid connector state: invalid type: integer `1`, expected a boolean for field "
       "\"enabled\" in Connector at line 1, column 66"},
      {"{\"id\":\"" + id + "\",\"ownerUserId\":5,\"enabled\":false}",
       "Invalid connector state: invalid type: integer `5`, expected a string or null for field "
       "\"ownerUserId\" in Connector at line 1, column 70"},
      {"{\"id\":7,\"enabled\":false}",
       "Invalid connector state: invalid type: integer `7`, expected a string for field \"id\" in "
       "Connector at line 1, column 7"},
      // In the written form, on a line of its own.
      {"{\n  \"id\": \"" + id + "\",\n  \"ownerUserId\": null,\n  \"enabled\": [true]\n}\n",
       "Invalid connector state: invalid type: array, expected a boolean for field \"enabled\" in "
       "Connector at line 4, column 19"},
      {"{\n  \"id\": \"" + id +
           "\",\n  \"ownerUserId\": null,\n  \"enabled\": false,\n"
           "  \"owner\": {\"a\": 1}\n}\n",
       "Invalid connector state: unknown field \"owner\", expected one of \"id\", \"ownerUserId\", "
       "\"enabled\" at line 5, column 9"},
      {"[]", "Invalid connector state: invalid type: array, expected Connector"},
      {"{\"id\":\"" + id + "\",\"enabled\":false} x",
       "Invalid connector state: parse error at line 1, column 73: syntax error while parsing "
       "value - invalid literal; expected end of input"},
      {"{\"id\":\"" + id + "\",\"enabled\":false}{}",
       "Invalid connector state: parse error at line 1, column 72: syntax error while parsing "
       "value - unexpected '{'; expected end of input"},
      {"",
       "Invalid connector state: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"\xEF\xBB\xBF{\"id\":\"" + id + "\",\"enabled\":false}",
       "Invalid connector state: expected a JSON value at line 1, column 1, found a byte order "
       "mark"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_connector_state(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
  }
}

TEST(ConnectorState, SyntaxErrorsDoNotEchoTheText) {
  auto parsed = parse_connector_state("{\"id\":\"secret-value");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message.find("secret-value"), std::string::npos)
      << parsed.error().message;
}

TEST(ConnectorState, ABrokenFileFailsStartUpAndIsLeftAsItIs) {
  TempDir dir;
  const std::string broken = "{\"id\":\"" + std::string(kValidId) + "\",\"enabled\":false,\"x\":1}";
  write_text(dir.path() / "connector.json", broken);
  auto state = load_or_create_connector_state(dir.path());
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message.rfind("Invalid connector state: ", 0), 0u);
  EXPECT_EQ(read_text(dir.path() / "connector.json"), broken);

  std::filesystem::remove(dir.path() / "connector.json");
  std::filesystem::create_directory(dir.path() / "connector.json");
  state = load_or_create_connector_state(dir.path());
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message, "Could not read " + (dir.path() / "connector.json").string() +
                                       ": Is a directory (os error 21)");
}

TEST(ConnectorState, ANameThatIsNoRegularFileFailsStartUpNamingItAndStaysAsItIs) {
  for (const auto& c : tw::testing::not_a_file_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path() / "connector.json";
    c.make(path, kDataFileMaxBytes + 1);
    auto state = load_or_create_connector_state(dir.path());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().message.rfind("Could not read " + path.string() + ": it ", 0), 0u)
        << state.error().message;
    EXPECT_TRUE(c.unchanged(path, kDataFileMaxBytes + 1));
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
  }

  // A link to a regular file is read through.
  TempDir dir;
  write_text(dir.path() / "elsewhere.json", written(kValidId, "null", true));
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", dir.path() / "connector.json");
  auto state = load_or_create_connector_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().message;
  EXPECT_TRUE(is_connection_enabled(**state));
}

TEST(ConnectorState, APathWithoutFolderHasItsOwnMessage) {
  auto written_here = write_state_file_atomically(
      "connector.json", "{}", false, "The connector state path has no parent directory.");
  ASSERT_FALSE(written_here.ok());
  EXPECT_EQ(written_here.error().message, "The connector state path has no parent directory.");
}

TEST(ConnectorState, SwitchWritesOnlyOnChangeAndWakesReceivers) {
  TempDir dir;
  write_text(dir.path() / "connector.json", written(kValidId, "\"user-7\"", false));
  auto state = load_or_create_connector_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().message;
  auto receiver = (*state)->subscribe();
  const auto path = dir.path() / "connector.json";

  const auto before = inode(path);
  auto same = set_connection_enabled_command(**state, false);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->dump(), "false");
  EXPECT_EQ(inode(path), before);
  EXPECT_FALSE(receiver.wait_changed_for(std::chrono::milliseconds(0), {}));

  auto on = set_connection_enabled(**state, true);
  ASSERT_TRUE(on.ok()) << on.error().message;
  EXPECT_TRUE(*on);
  EXPECT_EQ(read_text(path), written(kValidId, "\"user-7\"", true));
  EXPECT_TRUE(receiver.wait_changed_for(std::chrono::milliseconds(0), {}));
  EXPECT_TRUE(receiver.current());
  EXPECT_TRUE(is_connection_enabled(**state));
  EXPECT_EQ(get_connection_enabled_command(**state).dump(), "true");

  // Already on: nothing written, nobody woken.
  const auto after = inode(path);
  ASSERT_TRUE(set_connection_enabled(**state, true).ok());
  EXPECT_EQ(inode(path), after);
  EXPECT_FALSE(receiver.wait_changed_for(std::chrono::milliseconds(0), {}));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(ConnectorState, AFailedWriteChangesNothing) {
  TempDir dir;
  const auto path = dir.path() / "connector.json";
  write_text(path, written(kValidId, "null", false));
  auto state = load_or_create_connector_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().message;
  auto receiver = (*state)->subscribe();
  // The move onto a folder fails, whoever runs the test (root ignores permissions).
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);

  auto on = set_connection_enabled(**state, true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().message, "Is a directory (os error 21)");
  EXPECT_FALSE(is_connection_enabled(**state));
  EXPECT_FALSE(receiver.wait_changed_for(std::chrono::milliseconds(0), {}));

  auto owner = set_connector_owner(**state, {kValidId, "user-9"});
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(read_connector_identity(**state)->ownerUserId, std::nullopt);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(ConnectorState, OwnerReplacesIdAndOwnerButNotTheSwitch) {
  TempDir dir;
  const auto path = dir.path() / "connector.json";
  write_text(path, written(kValidId, "null", true));
  auto state = load_or_create_connector_state(dir.path());
  ASSERT_TRUE(state.ok()) << state.error().message;
  auto receiver = (*state)->subscribe();

  const std::string other = "connector-11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(set_connector_owner(**state, {other, "user \"q\""}).ok());
  EXPECT_EQ(read_text(path), written(other, "\"user \\\"q\\\"\"", true));
  EXPECT_EQ(read_connector_identity(**state).value(), (ConnectorIdentity{other, "user \"q\""}));
  EXPECT_FALSE(receiver.wait_changed_for(std::chrono::milliseconds(0), {}));

  struct Case {
    ConnectorIdentity identity;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{other, std::nullopt}, "The connector owner user ID cannot be empty."},
           {{other, ""}, "The connector owner user ID cannot be empty."},
           {{"connector-1", "user"},
            "Invalid connector state: id contains an invalid UUID: invalid length: expected 32 or "
            "36 characters, found 1"},
           {{"agent-1", "user"}, "Invalid connector state: id must start with connector-."},
       }) {
    auto result = set_connector_owner(**state, c.identity);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(read_text(path), written(other, "\"user \\\"q\\\"\"", true));
}

TEST(PoisonMutex, AnExceptionInsideLeavesItPoisoned) {
  PoisonMutex mutex;
  EXPECT_TRUE(static_cast<bool>(mutex.lock()));
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(static_cast<bool>(mutex.lock()));
  EXPECT_EQ(kPoisonedLock, "poisoned lock: another task failed inside");
}

// Child side of the concurrent creation test: runs only when the parent asks for it.
TEST(ConnectorStateChild, CreateWhenAsked) {
  const char* folder = std::getenv("TW_CONNECTOR_CHILD_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "only run by ConcurrentFirstStartsAgreeOnOneId";
  char go = 0;
  ASSERT_EQ(::read(0, &go, 1), 0);  // the parent closes the pipe to start everyone at once
  auto state = load_or_create_connector_state(folder);
  ASSERT_TRUE(state.ok()) << state.error().message;
  std::ofstream(std::string(std::getenv("TW_CONNECTOR_CHILD_OUT")))
      << read_connector_identity(**state)->id;
}

TEST(ConnectorState, ConcurrentFirstStartsAgreeOnOneId) {
  constexpr int kRounds = 5;
  constexpr int kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const auto folder = dir.path() / "data";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const std::string out = (dir.path() / ("id-" + std::to_string(i))).string();
      std::vector<std::string> env_text = {"TW_CONNECTOR_CHILD_FOLDER=" + folder.string(),
                                           "TW_CONNECTOR_CHILD_OUT=" + out};
      std::vector<char*> env;
      for (auto& e : env_text) env.push_back(e.data());
      for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
      env.push_back(nullptr);
      std::string self = "/proc/self/exe";
      std::string filter = "--gtest_filter=ConnectorStateChild.CreateWhenAsked";
      char* argv[] = {self.data(), filter.data(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
      posix_spawn_file_actions_addclose(&actions, gate[1]);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
      posix_spawn_file_actions_destroy(&actions);
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    for (int i = 0; i < kProcesses; ++i)
      ids.insert(read_text(dir.path() / ("id-" + std::to_string(i))));
    ASSERT_EQ(ids.size(), 1u);
    auto on_disk = parse_connector_state(read_text(folder / "connector.json"));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->id, *ids.begin());
    std::vector<std::string> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      leftovers.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(leftovers, std::vector<std::string>{"connector.json"});
  }
}

}  // namespace
}  // namespace tw::connector
