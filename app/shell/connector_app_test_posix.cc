// The sign-in's browser step as the page reaches it: await_connector_authorization through the
// dispatcher, the shell's own connector application and a stand-in xdg-open on PATH.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/connector/connector_state.h"
#include "app/runtime/ipc_fake.h"
#include "app/shell/command_table.h"
#include "app/shell/product_parts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

// Each test gets fresh data and handler directories, a PATH that finds the scripted xdg-open
// first, and a copy of the command services whose spawned tasks are queued instead of started.
class SignInPage : public ::testing::Test {
 protected:
  void SetUp() override {
    app.inner.data_dir = data.path();
    // The state is loaded from the test's own data directory and set as the application's
    // connector part. A load failure stops set-up with its message.
    auto state = connector::load_or_create_connector_state(data.path());
    ASSERT_TRUE(state) << state.error().message;
    product_parts(app).connector.set(*state);
    services = product_command_services();
    // Bodies are collected rather than started, so sign_in runs them on the test thread and can
    // count the answers deterministically.
    services.spawn_task = [this](runtime::App&, std::function<void()> body) {
      tasks.push_back(std::move(body));
    };
  }

  // An xdg-open that records the address it is given and ends with `status`.
  void install_handler(int status) {
    // The script writes each argument on its own line to args, so handed_over yields the address
    // followed by exactly one newline.
    std::ofstream(handlers.path() / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (handlers.path() / "args").string()
        << "'\nexit " << status << "\n";
    // owner_all includes the execute bit, which the PATH lookup needs to run the script.
    fs::permissions(handlers.path() / "xdg-open", fs::perms::owner_all);
  }
  std::string handed_over() const {
    std::ifstream in(handlers.path() / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The page's call with a code that has already expired: nothing is polled once the page is
  // open. The command's failure text.
  std::optional<std::string> sign_in() {
    std::optional<std::string> failure;
    int answers = 0;
    // With expiresIn and intervalMs both 0, the outcome depends only on whether the open step
    // succeeded.
    runtime::Invocation invocation{"await_connector_authorization",
                                   {{"deviceCode", "device-1"},
                                    {"requestedConnectorId", "c"},
                                    {"expiresIn", 0},
                                    {"intervalMs", 0},
                                    {"verificationUrl", kPage}},
                                   [&](Result<nlohmann::ordered_json> result) {
                                     ++answers;
                                     if (!result) failure = result.error().message;
                                   }};
    // Dispatch must accept the command, but its answer arrives only once the queued tasks run.
    EXPECT_TRUE(dispatch_command(app, invocation, services));
    for (auto& task : tasks) task();
    tasks.clear();
    // Exactly one answer is expected, whether the handler failed or the wait ran out.
    EXPECT_EQ(answers, 1);
    return failure;
  }

  static constexpr const char* kPage = "https://sign-in.example/device?user_code=ABCD-EFGH";
  tw::testing::TempDir data{"tw-sign-in-data"};
  tw::testing::TempDir handlers{"tw-sign-in-handler"};
  // The handler directory comes first so its xdg-open shadows any system one, while the standard
  // directories keep other commands reachable.
  tw::testing::ScopedEnv path{"PATH", handlers.path().string() + ":/usr/bin:/bin"};
  runtime::testing::BridgeApp app{"com.tesselwick.vorra"};
  CommandServices services;
  std::vector<std::function<void()>> tasks;
};

TEST_F(SignInPage, AHandlerThatCannotOpenThePageFailsTheSignIn) {
  install_handler(3);
  EXPECT_EQ(sign_in(),
            "Could not open the sign-in page: xdg-open could not open the address "
            "(exit status 3)");
  EXPECT_EQ(handed_over(), std::string(kPage) + "\n");
  // A failed open leaves no session file in the data directory.
  EXPECT_FALSE(fs::exists(data.path() / "session"));
}

TEST_F(SignInPage, AnOpenedPageGoesOnToTheWait) {
  install_handler(0);
  // Reaching the expiry message shows that the open succeeded and the command went on to the wait.
  EXPECT_EQ(sign_in(), "The connector sign-in request expired. Please try again.");
  EXPECT_EQ(handed_over(), std::string(kPage) + "\n");
}

}  // namespace
}  // namespace tw::shell
