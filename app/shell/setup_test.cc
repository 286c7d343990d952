/*
 * Tests setup_app through a Recorder that replaces every SetupServices entry with a stub that logs
 * its step name, so a run yields the ordered list of steps it reached, and a step can be made to
 * fail by naming it. A FakeApp supplies the arguments, the windows, the data folder and a log of
 * window calls. The tests check the step order, what ends up in ProductParts, the values handed to
 * the tunnel, the exact matching of the login argument, and that ProductParts keeps only its first
 * value.
 */
#include "app/shell/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runtime/app_fake.h"
#include "app/shell/product_parts.h"

namespace tw::shell {
namespace {

using runtime::testing::FakeApp;
using ::testing::ElementsAre;

// A start-at-sign-in manager that reports itself disabled and does nothing, so the autostart step
// has something to store.
class NoManager final : public StartAtSignInManager {
 public:
  Result<bool> is_enabled() override { return false; }
  Status enable() override { return {}; }
  Status disable() override { return {}; }
};

// Records each step; the step named in `failing` fails with "<step> failed".
struct Recorder {
  std::vector<std::string> steps;
  std::string failing;
  // The TunnelStart exactly as the tunnel stub received it, kept so the test can inspect it.
  std::optional<TunnelStart> tunnel;
  // A copy of the state the probe stub received, compared later with the state stored in the
  // parts.
  std::optional<control::ComputerUseState> probed;
  // Whether the parts already held a computer-use state at the moment the probe ran.
  bool probe_saw_managed_state = false;
  // The key set returned by the SSH stub; the test compares it by pointer with what the tunnel
  // received.
  std::shared_ptr<AuthorizedKeySet> keys = std::make_shared<AuthorizedKeySet>();

  // Records the name first and fails only on an exact match of the whole name, so a failing
  // connector or SSH step must name its folder, as in kAllSteps.
  Status step(const std::string& name) {
    steps.push_back(name);
    if (failing == name) return make_error(name + " failed");
    return {};
  }

  // The lambdas capture this Recorder and the app by reference, so both must outlive the returned
  // services.
  SetupServices services(FakeApp& app) {
    SetupServices s;
    s.register_autostart =
        [this](const runtime::App&) -> Result<std::shared_ptr<StartAtSignInManager>> {
      TW_TRY(step("autostart"));
      return std::shared_ptr<StartAtSignInManager>(std::make_shared<NoManager>());
    };
    s.start_bridge = [this] { return step("bridge"); };
    // This step, the probe and the tunnel only push their names and never fail, which is why the
    // failure cases never pick them.
    s.create_computer_use_state = [this] {
      steps.push_back("computer-use state");
      return control::create_computer_use_state();
    };
    s.start_probe = [this, &app](const control::ComputerUseState& state) {
      steps.push_back("probe");
      probed = state;
      probe_saw_managed_state = product_parts(app).computer_use.get() != nullptr;
      return OwnedThread();
    };
    s.load_connector_state = [this](const std::filesystem::path& folder)
        -> Result<std::shared_ptr<connector::ConnectorState>> {
      // The folder becomes part of the step name, which checks that setup_app passed the app's
      // data folder.
      TW_TRY(step("connector " + folder.string()));
      return std::make_shared<connector::ConnectorState>(
          folder / "connector.json",
          connector::Connector{"connector-00000000-0000-4000-8000-000000000000", {}, false});
    };
    s.start_desktop_ssh_server =
        [this](
            const Result<std::filesystem::path>& folder) -> Result<host::DesktopSshServerHandle> {
      TW_TRY(step("ssh " + folder->string()));
      // A fixed loopback address and port, checked later on the TunnelStart.
      return host::DesktopSshServerHandle{keys, {"127.0.0.1", 40022}, OwnedThread()};
    };
    s.start_computer_tunnel = [this](TunnelStart start) {
      steps.push_back("tunnel");
      tunnel.emplace(std::move(start));
      return OwnedThread();
    };
    s.build_tray = [this](runtime::App&) { return step("tray"); };
    return s;
  }
};

// The order that setup_app must follow; the two folder-named entries assume FakeApp's default data
// folder.
const std::vector<std::string> kAllSteps = {"autostart",
                                            "bridge",
                                            "computer-use state",
                                            "probe",
                                            "connector /data/com.tesselwick.vorra",
                                            "ssh /data/com.tesselwick.vorra",
                                            "tunnel",
                                            "tray"};

TEST(Setup, RunsEveryStepInOrderAndManagesTheThreeStates) {
  FakeApp app;
  app.add_window("main");
  Recorder recorder;
  ASSERT_TRUE(setup_app(app, recorder.services(app)).ok());
  EXPECT_EQ(recorder.steps, kAllSteps);
  // With no "--open-at-login" among the arguments, no window call reaches the log.
  EXPECT_TRUE(app.log.empty());  // no "--open-at-login": the window is left alone

  // The probe started before the state was managed, on the same cell.
  EXPECT_FALSE(recorder.probe_saw_managed_state);
  ProductParts& parts = product_parts(app);
  // The copy the probe saw and the managed state compare equal on both status and probe_lock.
  const auto computer_use = parts.computer_use.get();
  ASSERT_NE(computer_use, nullptr);
  EXPECT_EQ(computer_use->status, recorder.probed->status);
  EXPECT_EQ(computer_use->probe_lock, recorder.probed->probe_lock);

  // One ConnectorState behind the commands and the tunnel supervisor.
  const auto connector = parts.connector.get();
  ASSERT_NE(connector, nullptr);
  ASSERT_TRUE(recorder.tunnel.has_value());
  EXPECT_EQ(recorder.tunnel->state, connector);
  EXPECT_EQ(recorder.tunnel->authorized_keys, recorder.keys);
  EXPECT_EQ(recorder.tunnel->ssh_server.ip, "127.0.0.1");
  EXPECT_EQ(recorder.tunnel->ssh_server.port, 40022);
  EXPECT_EQ(recorder.tunnel->app->identifier(), "com.tesselwick.vorra");
  EXPECT_NE(parts.start_at_sign_in.get(), nullptr);

  // The supervisor's receiver has seen the value of its subscription: only a publish wakes it.
  EXPECT_FALSE(recorder.tunnel->enabled.wait_changed_for(std::chrono::milliseconds(0), {}));
  ASSERT_TRUE(connector::set_connection_enabled(*connector, true).ok());
  EXPECT_TRUE(recorder.tunnel->enabled.wait_changed_for(std::chrono::milliseconds(0), {}));
}

// steps_run counts the steps reached, the failing one included. For example, the connector case
// stops at step five: the computer-use state is already stored, but the connector state is not.
TEST(Setup, TheFirstFailingStepEndsItWithItsOwnText) {
  struct Case {
    std::string failing;
    std::size_t steps_run;
    bool computer_use_managed;
    bool connector_managed;
  };
  const Case cases[] = {
      {"autostart", 1, false, false},
      {"bridge", 2, false, false},
      {"connector /data/com.tesselwick.vorra", 5, true, false},
      {"ssh /data/com.tesselwick.vorra", 6, true, true},
      {"tray", 8, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeApp app;
    Recorder recorder;
    recorder.failing = c.failing;
    const Status result = setup_app(app, recorder.services(app));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.failing + " failed");
    EXPECT_EQ(recorder.steps,
              std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + c.steps_run));
    EXPECT_EQ(product_parts(app).computer_use.get() != nullptr, c.computer_use_managed);
    EXPECT_EQ(product_parts(app).connector.get() != nullptr, c.connector_managed);
  }

  // When the app data folder is an error, set-up stops after four steps, with no connector step
  // recorded, and returns that error's text unchanged.
  FakeApp no_folder;
  no_folder.data_dir = make_error("no roaming folder");
  Recorder recorder;
  const Status result = setup_app(no_folder, recorder.services(no_folder));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "no roaming folder");
  EXPECT_EQ(recorder.steps.size(), 4u);
}

// The match is exact and case-sensitive: a prefix, an "=value" suffix, a single dash or a leading
// space does not count.
TEST(Setup, OnlyTheExactArgumentHidesWindowMain) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/opt/tesselwick_app", "--open-at-login"}, true},
      {{"/opt/tesselwick_app", "a", "--open-at-login", "b"}, true},
      {{"--open-at-login"}, true},  // the program path takes part in the search
      {{"/opt/tesselwick_app", "--Open-at-login"}, false},
      {{"/opt/tesselwick_app", "--open-at-login=1"}, false},
      {{"/opt/tesselwick_app", "-open-at-login"}, false},
      {{"/opt/tesselwick_app", " --open-at-login"}, false},
  };
  for (const auto& [arguments, hides] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    FakeApp app(arguments);
    app.add_window("main");
    Recorder recorder;
    ASSERT_TRUE(setup_app(app, recorder.services(app)).ok());
    EXPECT_EQ(app.log, hides ? std::vector<std::string>{"main.hide"} : std::vector<std::string>{});
  }

  // Without a window "main" there is nothing to hide; a refused hide ends set-up.
  FakeApp windowless({"/opt/tesselwick_app", "--open-at-login"});
  Recorder recorder;
  EXPECT_TRUE(setup_app(windowless, recorder.services(windowless)).ok());

  // The hide is refused by the fake window, so set-up ends right after autostart and returns the
  // window's error text.
  FakeApp refusing({"/opt/tesselwick_app", "--open-at-login"});
  refusing.add_window("main").failing = {"hide"};
  Recorder stopped;
  const Status result = setup_app(refusing, stopped.services(refusing));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "the hide request was refused");
  EXPECT_THAT(stopped.steps, ElementsAre("autostart"));
}

// set accepts only the first value; a later set returns false, keeps the first value and drops its
// hold on the refused one.
TEST(ProductParts, KeepTheFirstValueOfEachPart) {
  ProductParts parts;
  EXPECT_EQ(parts.connector.get(), nullptr);
  auto first = std::make_shared<connector::ConnectorState>(
      "/a", connector::Connector{"connector-00000000-0000-4000-8000-000000000001", {}, false});
  auto second = std::make_shared<connector::ConnectorState>(
      "/b", connector::Connector{"connector-00000000-0000-4000-8000-000000000002", {}, false});
  EXPECT_TRUE(parts.connector.set(first));
  EXPECT_FALSE(parts.connector.set(second));
  EXPECT_EQ(parts.connector.get(), first);
  // A count of one means only this test still holds the refused state.
  EXPECT_EQ(second.use_count(), 1);  // the refused value was let go
}

}  // namespace
}  // namespace tw::shell
