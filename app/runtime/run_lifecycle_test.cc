/*
 * ShellRun logs every window creation, set-up call, run event and loop quit, so each test compares
 * that call order with an expected list.
 */
#include "app/runtime/run_lifecycle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/runtime/app_fake.h"

namespace tw::runtime {
namespace {

const char* name(RunEvent event) {
  switch (event) {
    case RunEvent::kReady:
      return "ready";
    case RunEvent::kExitRequested:
      return "exit requested";
    case RunEvent::kExit:
      return "exit";
  }
  return "?";
}

// Three windows, of which "hidden" is configured not to be created. failing_windows and
// setup_result choose which step fails.
struct ShellRun {
  testing::FakeApp app;
  std::vector<std::string> log;
  RunLifecycle lifecycle{[this] { log.push_back("quit loop"); }};
  std::vector<WindowConfig> windows;
  std::set<std::string> failing_windows;
  Status setup_result;

  ShellRun() {
    lifecycle.start([this](App&, RunEvent event) { log.push_back(name(event)); });
    for (const char* label : {"main", "hidden", "second"}) {
      WindowConfig config;
      config.label = label;
      config.create = std::string(label) != "hidden";
      windows.push_back(config);
    }
  }

  // The ready event, and what it wrote to standard error.
  std::string ready() {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around ready() so the tests can check the message fail_start
    // prints.
    lifecycle.ready(
        app, windows,
        [this](const WindowConfig& config) -> Status {
          log.push_back("window " + config.label);
          if (failing_windows.contains(config.label)) return make_error("no display");
          return {};
        },
        [this](App&) {
          log.push_back("setup");
          return setup_result;
        });
    return ::testing::internal::GetCapturedStderr();
  }
};

using Log = std::vector<std::string>;

TEST(RunLifecycle, ReadyCreatesTheWindowsToCreateThenRunsSetUp) {
  ShellRun run;
  EXPECT_EQ(run.ready(), "");
  EXPECT_EQ(run.log, (Log{"window main", "window second", "setup", "ready"}));
}

TEST(RunLifecycle, AFailedStartReportsAndLeavesThroughTheOrdinaryExit) {
  ShellRun window_fails;
  window_fails.failing_windows = {"second"};
  EXPECT_EQ(window_fails.ready(), "Failed to setup app: no display\n");
  // Once "second" fails, the set-up hook and the ready event never run, and the exit goes through
  // the exit request and the loop quit.
  EXPECT_EQ(window_fails.log, (Log{"window main", "window second", "exit requested", "quit loop"}));

  ShellRun setup_fails;
  setup_fails.setup_result = make_error("connector.json is not valid");
  EXPECT_EQ(setup_fails.ready(),
            "Failed to setup app: error encountered during setup hook: connector.json is not "
            "valid\n");
  EXPECT_EQ(setup_fails.log,
            (Log{"window main", "window second", "setup", "exit requested", "quit loop"}));
  // The code 1 from fail_start reaches exited(), and kExit is logged last.
  EXPECT_EQ(setup_fails.lifecycle.exited(setup_fails.app), 1);
  EXPECT_EQ(setup_fails.log.back(), "exit");
}

TEST(RunLifecycle, OnlyTheFirstExitRequestCounts) {
  ShellRun exit_first;
  exit_first.lifecycle.request_exit(exit_first.app, 3);
  // This request and the restart after it add nothing to the log; the first code, 3, stays and the
  // restart flag stays false.
  exit_first.lifecycle.request_exit(exit_first.app, 0);
  exit_first.lifecycle.request_restart(exit_first.app);
  EXPECT_EQ(exit_first.log, (Log{"exit requested", "quit loop"}));
  EXPECT_EQ(exit_first.lifecycle.exited(exit_first.app), 3);
  EXPECT_FALSE(exit_first.lifecycle.restart_requested());

  ShellRun restart_first;
  restart_first.lifecycle.request_restart(restart_first.app);
  // Ignored because the restart already set exiting_, so the exit code stays 0.
  restart_first.lifecycle.request_exit(restart_first.app, 3);
  EXPECT_EQ(restart_first.log, (Log{"exit requested", "quit loop"}));
  EXPECT_EQ(restart_first.lifecycle.exited(restart_first.app), 0);
  EXPECT_TRUE(restart_first.lifecycle.restart_requested());
  EXPECT_EQ(restart_first.log.back(), "exit");
}

}  // namespace
}  // namespace tw::runtime
