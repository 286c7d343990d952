/*
 * Drives the access commands with a fake session and a fake launcher. The status test pins the
 * JSON key order. The table test checks each elevation branch's answer, launches and exit
 * requests, and the last test checks the fixed answers.
 */
#include "app/control/access.h"

#include <gtest/gtest.h>

#include "app/control/session_fake.h"

namespace tw::control {
namespace {

// Records every launch and returns accept, so a test can act out an accepted or declined elevation
// prompt; path can also hold an error.
class FakeLauncher final : public ElevationLauncher {
 public:
  Result<std::string> executable_path() override {
    ++path_calls;
    return path;
  }
  bool launch_elevated(const std::string& executable) override {
    launched.push_back(executable);
    return accept;
  }
  Result<std::string> path = std::string("C:\\Apps\\tesselwick_app.exe");
  bool accept = true;
  int path_calls = 0;
  std::vector<std::string> launched;
};

TEST(AccessCommands, AccessStatusKeepsDeclarationOrder) {
  testing::FakeSession session(true);
  session.elevation = TokenElevation{false, true};
  // The dump is compared as a whole string, so any change in key order fails the test.
  EXPECT_EQ(get_windows_access_status(session).dump(),
            R"({"elevated":false,"canElevate":true,"interactiveDesktop":true,)"
            R"("screenCapture":true,"uiAutomation":true,"inputSynthesis":true})");
}

TEST(AccessCommands, AdministratorRequest) {
  struct Case {
    const char* name;
    TokenElevation elevation;
    Result<std::string> path;
    bool accept;
    std::string answer;  // "true", "false" or the error text
    int launches;
    int exits;
  } cases[] = {
      {"elevated", {true, true}, std::string("app"), true, "true", 0, 0},
      {"standard user",
       {false, false},
       std::string("app"),
       true,
       "Sign in with an administrator account to enable administrator access",
       0,
       0},
      {"split token, prompt accepted",
       {false, true},
       std::string("C:\\t\\app.exe"),
       true,
       "false",
       1,
       1},
      {"split token, prompt declined",
       {false, true},
       std::string("app"),
       false,
       "Windows did not start Tesselwick as administrator",
       1,
       0},
      {"executable path unreadable",
       {false, true},
       make_error("Access is denied. (os error 5)"),
       true,
       "Access is denied. (os error 5)",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSession session(true);
    session.elevation = c.elevation;
    FakeLauncher launcher;
    launcher.path = c.path;
    launcher.accept = c.accept;
    std::vector<int> exits;
    auto r = request_windows_administrator_access([&](int code) { exits.push_back(code); }, session,
                                                  launcher);
    // Success and error are folded into one string: "true", "false" or the error message.
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().message, c.answer);
    EXPECT_EQ(static_cast<int>(launcher.launched.size()), c.launches);
    // Only when the prompt was reached is the launched path checked against the one
    // executable_path returned.
    if (c.launches == 1 && c.path) {
      EXPECT_EQ(launcher.launched[0], *c.path);
    }
    // Exit requests are compared as a list of codes: a single 0 after an accepted prompt, none
    // otherwise.
    EXPECT_EQ(exits, std::vector<int>(static_cast<std::size_t>(c.exits), 0));
  }
}

TEST(AccessCommands, FixedAnswers) {
  // The permission argument is ignored, an empty one included.
  for (const char* permission : {"accessibility", "screenRecording", ""}) {
    auto r = open_system_access_settings(permission);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "System access settings are only available on macOS");
  }
  EXPECT_FALSE(request_event_synthesizing_access());
  // The second call shows the answer does not change between calls.
  EXPECT_FALSE(request_event_synthesizing_access());
}

}  // namespace
}  // namespace tw::control
