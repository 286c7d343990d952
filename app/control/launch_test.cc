#include <gtest/gtest.h>

#include <functional>

#include "app/control/desktop_fake.h"
#include "app/control/launch_api.h"

namespace tw::control {
namespace {

using testing::FakeDesktop;
using testing::message_of;

class FakeLaunch final : public LaunchApi {
 public:
  struct Call {
    std::string file;
    std::optional<std::string> parameters;
  };
  std::vector<Call> calls;
  ShellExecution result{{}, 0x99};
  std::uint32_t pid = 4321;
  OsCall close{};
  int closes = 0;
  std::vector<int> sleeps;
  std::function<void(int)> on_sleep;  // told how many sleeps there have been

  ShellExecution shell_execute(const std::string& file,
                               const std::optional<std::string>& parameters) override {
    calls.push_back({file, parameters});
    return result;
  }
  std::uint32_t process_id(ProcessHandle process) override {
    EXPECT_EQ(process, result.process);
    return pid;
  }
  OsCall close_handle(ProcessHandle) override {
    ++closes;
    return close;
  }
  void sleep_ms(int milliseconds) override {
    sleeps.push_back(milliseconds);
    if (on_sleep) on_sleep(static_cast<int>(sleeps.size()));
  }
};

struct LaunchDesktop : FakeDesktop {
  FakeLaunch launch;
  LaunchDesktop() { desktop.launch = &launch; }
  void add_window(WindowHandle handle, std::uint32_t pid, bool iconic = false) {
    windows.windows.emplace_back(handle, u"window", WindowRect{0, 0, 50, 40}, pid, pid);
    windows.windows.back().iconic = iconic;
  }
};

TEST(LaunchApp, TakesTargetAndParametersInOrderOfPreference) {
  const struct {
    std::vector<std::string> arguments;
    std::string file;
    std::optional<std::string> parameters;
  } cases[] = {
      {{"open", "--path", "a", "--name", "b", "--app", "c", "p"}, "a", {}},
      {{"open", "--path", "5", "--name", "b"}, "b", {}},
      {{"launch", "--app", "c", "p"}, "c", {}},
      {{"open", "p", "q"}, "p", {}},
      {{"open", "--name", "b", "--arguments", "x y", "--argument", "z"}, "b", "x y"},
      {{"open", "--name", "b", "--arguments", "true", "--argument", "z", "--args", "w"}, "b", "z"},
      {{"open", "--name", "b", "--args", "w"}, "b", "w"},
      {{"open", "--name", "b", "--arguments", ""}, "b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[2]);
    LaunchDesktop d;
    d.launch.on_sleep = [&](int) { d.add_window(7, d.launch.pid); };
    const Json reply = d.call("app", c.arguments);
    ASSERT_EQ(message_of(reply), "ok");
    ASSERT_EQ(d.launch.calls.size(), 1u);
    EXPECT_EQ(d.launch.calls[0].file, c.file);
    EXPECT_EQ(d.launch.calls[0].parameters, c.parameters);
  }
}

TEST(LaunchApp, RefusesWhatItCannotStart) {
  const std::string nul("a\0b", 3);
  const struct {
    std::vector<std::string> arguments;
    bool interactive;
    std::string code, message;
  } cases[] = {
      {{"open", "--name", "12"},
       true,
       "INVALID_ARGUMENT",
       "Missing required --name or --path option"},
      {{"open", "--path", "true"},
       true,
       "INVALID_ARGUMENT",
       "Missing required --name or --path option"},
      {{"open", "--name", nul},
       true,
       "INVALID_ARGUMENT",
       "The launch target and its arguments must not contain NUL characters"},
      {{"open", "--name", "b", "--args", nul},
       true,
       "INVALID_ARGUMENT",
       "The launch target and its arguments must not contain NUL characters"},
      {{"open", "--name", "b"},
       false,
       "WINDOWS_CONTROL_ERROR",
       std::string(kSessionDisconnectedMessage)},
  };
  for (const auto& c : cases) {
    LaunchDesktop d;
    d.session = tw::testing::FakeSession(c.interactive);
    const Json reply = d.call("app", c.arguments);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_TRUE(d.launch.calls.empty());
  }
}

TEST(LaunchApp, ReportsARunningInstanceInsteadOfStartingOne) {
  LaunchDesktop d;
  d.add_window(1, 42);
  d.add_window(2, 77);
  d.add_window(3, 42, true);
  d.windows.images[42] = u"C:\\Windows\\notepad.exe";
  d.windows.images[77] = u"C:\\Tools\\other.exe";
  const Json reply = d.call("app", {"open", "--path", "C:\\Windows\\NOTEPAD.EXE"});
  ASSERT_EQ(message_of(reply), "ok");
  EXPECT_TRUE(d.launch.calls.empty());
  const Json& data = reply["data"];
  EXPECT_EQ(data["launched"], false);
  EXPECT_EQ(data["pid"], 42);
  ASSERT_EQ(data["windows"].size(), 2u);
  EXPECT_EQ(data["windows"][0]["windowId"], 1);
  EXPECT_EQ(data["windows"][1]["windowId"], 3);
  EXPECT_FALSE(data["windows"][0].contains("index"));

  // With parameters, or without the extension, a new process is started.
  for (const auto& arguments :
       {std::vector<std::string>{"open", "--path", "notepad.exe", "--args", "f.txt"},
        std::vector<std::string>{"open", "--name", "notepad"}}) {
    LaunchDesktop again;
    again.add_window(1, 42);
    again.windows.images[42] = u"C:\\Windows\\notepad.exe";
    const Json started = again.call("app", arguments);
    EXPECT_EQ(again.launch.calls.size(), 1u);
    EXPECT_EQ(started["data"]["launched"], true);
  }
}

TEST(LaunchApp, WatchesForTheNewWindowThirtyTimes) {
  struct Case {
    int appears_after;  // sleeps; 0: never
    ShellExecution result;
    std::uint32_t new_window_pid;
    std::uint32_t pid;
    std::size_t windows;
  };
  const Case cases[] = {
      {3, {{}, 0x99}, 4321, 4321, 1},           // its own window
      {0, {{}, 0x99}, 4321, 4321, 0},           // none within 30 looks
      {2, {{}, 0}, 555, 0, 1},                  // handed to a running program: no handle, pid 0
      {1, {{}, ~ProcessHandle{0}}, 555, 0, 1},  // the invalid handle value counts as none
  };
  for (const Case& c : cases) {
    LaunchDesktop d;
    d.add_window(1, 9);  // in the snapshot: never reported
    d.launch.result = c.result;
    d.launch.on_sleep = [&](int n) {
      if (n == c.appears_after) d.add_window(50, c.new_window_pid);
    };
    const Json reply = d.call("app", {"open", "--name", "tool"});
    ASSERT_EQ(message_of(reply), "ok");
    EXPECT_EQ(reply["data"]["launched"], true);
    EXPECT_EQ(reply["data"]["pid"], c.pid);
    ASSERT_EQ(reply["data"]["windows"].size(), c.windows);
    if (c.windows > 0) {
      EXPECT_EQ(reply["data"]["windows"][0]["windowId"], 50);
    }
    const std::size_t sleeps =
        c.appears_after == 0 ? 30 : static_cast<std::size_t>(c.appears_after);
    EXPECT_EQ(d.launch.sleeps, std::vector<int>(sleeps, 100));
    EXPECT_EQ(d.launch.closes, c.pid == 0 ? 0 : 1);
  }
}

TEST(LaunchApp, ShellAndHandleFailuresAreErrors) {
  LaunchDesktop refused;
  refused.launch.result = {{false, 2}, 0};
  EXPECT_EQ(message_of(refused.call("app", {"open", "--name", "nothing.exe"})),
            "Windows could not launch nothing.exe: " + windows_control_error(2).message);
  LaunchDesktop unclosable;
  unclosable.launch.close = {false, 6};
  EXPECT_EQ(message_of(unclosable.call("app", {"open", "--name", "tool"})),
            windows_control_error(6).message);
}

TEST(LaunchTargetName, IsTheLastComponentOfAWindowsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Tools\\app.exe", "app.exe"},
      {"app.exe", "app.exe"},
      {"xterm", "xterm"},
      {"/usr/bin/xterm", "xterm"},
      {"C:\\Tools\\", "Tools"},
      {"dir/./", "dir"},
      {"C:\\Tools\\..", "C:\\Tools\\.."},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\a.exe", "a.exe"},
      {".", "."},
      {".\\a.exe", "a.exe"},
      {"", ""},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(launch_target_name(target), name) << target;
}

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const struct {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b c\" d e", {"a b c", "d", "e"}},
      {"\"ab\\\"c\" \"\\\\\" d", {"ab\"c", "\\", "d"}},
      {"a\\\\\\b d\"e f\"g h", {"a\\\\\\b", "de fg", "h"}},
      {"a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
      {"a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
      {"a\"b\"\" c d", {"ab\"", "c", "d"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\" x", {"", "x"}},
      {"\"\"\"\"", {"\""}},
      {"$(touch x); `y` | z", {"$(touch", "x);", "`y`", "|", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.arguments) << c.line;
}

TEST(NavigateBrowser, ChecksTheUrlBeforeTheSession) {
  const std::string nul("https://a\0b", 11);
  const struct {
    std::vector<std::string> arguments;
    std::string code, message;
  } cases[] = {
      {{"open"}, "INVALID_ARGUMENT", "Browser navigate requires --url"},
      {{"open", "--url", "5"}, "INVALID_ARGUMENT", "Browser navigate requires --url"},
      {{"navigate", "--url", "HTTPS://a.test"},
       "INVALID_ARGUMENT",
       "Browser navigation supports HTTP and HTTPS URLs only"},
      {{"open", "--url", "ftp://a.test"},
       "INVALID_ARGUMENT",
       "Browser navigation supports HTTP and HTTPS URLs only"},
      {{"open", "--url", " https://a.test"},
       "INVALID_ARGUMENT",
       "Browser navigation supports HTTP and HTTPS URLs only"},
      {{"open", "--url", nul}, "INVALID_ARGUMENT", "The URL must not contain NUL characters"},
      {{"open", "--url", "http://"},
       "WINDOWS_CONTROL_ERROR",
       std::string(kSessionDisconnectedMessage)},
  };
  for (const auto& c : cases) {
    LaunchDesktop d;
    d.session = tw::testing::FakeSession(false);
    const Json reply = d.call("browser", c.arguments);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(reply["error"]["code"], c.code);
  }
}

TEST(NavigateBrowser, HandsAnEscapedUrlToTheShell) {
  LaunchDesktop d;
  const std::string url = "https://a.test/x y\"<>`\x01\x7f%41?q=$(id)";
  const Json reply = d.call("browser", {"open", "--url", url});
  ASSERT_EQ(message_of(reply), "ok");
  ASSERT_EQ(d.launch.calls.size(), 1u);
  EXPECT_EQ(d.launch.calls[0].file, "https://a.test/x%20y%22%3C%3E%60%01%7F%41?q=$(id)");
  EXPECT_EQ(d.launch.calls[0].parameters, std::nullopt);
  EXPECT_EQ(reply["data"], (Json{{"outcome", "unverifiable"}, {"pid", 4321}, {"url", url}}));

  LaunchDesktop refused;
  refused.launch.result = {{false, 5}, 0};
  EXPECT_EQ(message_of(refused.call("browser", {"open", "--url", "http://x"})),
            "Windows could not open http://x: " + windows_control_error(5).message);
  LaunchDesktop bare;
  bare.launch.result = {{}, 0};
  EXPECT_EQ(bare.call("browser", {"open", "--url", "http://x"})["data"]["pid"], 0);
}

TEST(NavigateBrowser, TypesIntoTheNamedWindow) {
  const struct {
    std::string url;
    std::size_t typed;
  } cases[] = {{"https://example.test", 40}, {"http://\xF0\x9F\x98\x80", 14 + 4}};
  for (const auto& c : cases) {
    LaunchDesktop d;
    d.add_window(77, 5);
    const Json reply = d.call("browser", {"navigate", "--window", "77", "--url", c.url});
    ASSERT_EQ(message_of(reply), "ok");
    EXPECT_EQ(reply["data"], (Json{{"outcome", "unverifiable"}, {"url", c.url}, {"windowId", 77}}));
    EXPECT_TRUE(d.launch.calls.empty());
    const auto& in = d.input.inserted;
    ASSERT_EQ(in.size(), 4 + c.typed + 2);
    EXPECT_EQ(std::vector<KeyboardInput>(in.begin(), in.begin() + 4),
              (std::vector<KeyboardInput>{{0x11, 0, 0}, {0x4C, 0, 0}, {0x4C, 0, 2}, {0x11, 0, 2}}));
    EXPECT_EQ(in[4], (KeyboardInput{0, static_cast<std::uint16_t>(c.url[0]), 4}));
    EXPECT_EQ(in[5], (KeyboardInput{0, static_cast<std::uint16_t>(c.url[0]), 6}));
    EXPECT_EQ(std::vector<KeyboardInput>(in.end() - 2, in.end()),
              (std::vector<KeyboardInput>{{0x0D, 0, 0}, {0x0D, 0, 2}}));
    std::vector<int> pauses;
    for (const int ms : d.input.sleeps) {
      if (ms == 75 || ms == 25) pauses.push_back(ms);
    }
    EXPECT_EQ(pauses, (std::vector<int>{75, 25}));
  }
  LaunchDesktop gone;
  EXPECT_EQ(message_of(gone.call("browser", {"open", "--window-id", "9", "--url", "http://x"})),
            kWindowUnavailableMessage);
}

}  // namespace
}  // namespace tw::control
