/*
 * Tests the computer-use probe against the scripted FakeBridge, with pauses recorded instead of
 * slept, so the bridge waits and the restart can be counted call by call. They cover the JSON
 * record and its key order, the default waits, where the control client is looked for, and
 * ProbeLock's arrival order. They also cover the monitor thread's store-then-pause rounds and the
 * refresh and status commands. The client is made to fail through client_path or a missing
 * program, so only the last test runs a real client.
 */
#include "app/control/computer_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/control/computer_use_fake.h"
#include "app/platform/process.h"
#include "base/utf8_path.h"
#include "build_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;
using testing::PauseRecorder;

// A ready status as the front end receives it; its version and protocol values follow the build's
// product and protocol versions.
constexpr const char* kReadyJson =
    R"({"state":"ready","progress":null,"error":null,"version":"0.3.26","protocolVersion":1})";

TEST(NativeControlStatus, JsonKeepsDeclarationOrder) {
  EXPECT_EQ(native_control_status_json(NativeControlStatus::ready()).dump(), kReadyJson);
  EXPECT_EQ(
      native_control_status_json(NativeControlStatus::checking()).dump(),
      R"({"state":"checking","progress":null,"error":null,"version":"0.3.26","protocolVersion":1})");
  EXPECT_EQ(
      native_control_status_json(NativeControlStatus::failed("It broke.")).dump(),
      R"({"state":"failed","progress":null,"error":"It broke.","version":"0.3.26","protocolVersion":1})");
  // A new state holds checking until a probe stores a result.
  EXPECT_EQ(create_computer_use_state().status->load(), NativeControlStatus::checking());
}

TEST(NativeControlProbe, FixedWaitsAndPeriods) {
  const ProbeSettings probe;
  EXPECT_EQ(probe.bridge_waits, 50);
  EXPECT_EQ(probe.bridge_wait_interval, 100ms);
  EXPECT_EQ(probe.client_deadline, 30s);
  EXPECT_EQ(MonitorSettings{}.period, 5s);
}

TEST(ControlClientPath, BesideTheExecutableThenTheDevelopmentFallback) {
  tw::testing::TempDir beside{"tw-computer-use"};
  tw::testing::TempDir elsewhere{"tw-computer-use"};
  const std::string app = (beside.path() / "tesselwick_app").string();
  const std::string client = (beside.path() / std::string(control_client_file_name())).string();
  const std::string fallback = (elsewhere.path() / "tesselwickctl-dev").string();
  constexpr const char* kMissing = "The bundled Tesselwick control CLI is missing";

  // Folds a result into one string, so each expectation compares paths and errors alike.
  auto path = [](const Result<std::string>& exe, std::string_view dev) {
    auto r = control_client_path_for(exe, dev);
    return r ? "path " + *r : "error " + r.error().message;
  };
  EXPECT_EQ(path(make_error("no exe (os error 2)"), ""), "error no exe (os error 2)");
  EXPECT_EQ(path(std::string("tesselwick_app"), ""),
            "error The Tesselwick executable has no parent directory");
  EXPECT_EQ(path(app, ""), std::string("error ") + kMissing);
  // The fallback is named but not yet created, so the missing text comes back.
  EXPECT_EQ(path(app, fallback), std::string("error ") + kMissing);

  std::ofstream(fallback) << "dev";
  EXPECT_EQ(path(app, fallback), "path " + fallback);
  EXPECT_EQ(path(app, ""), std::string("error ") + kMissing);  // a release build never falls back

  // A folder of that name is not the client.
  std::filesystem::create_directory(client);
  EXPECT_EQ(path(app, ""), std::string("error ") + kMissing);
  std::filesystem::remove(client);
  std::ofstream(client) << "ctl";
  // With both files present, the client beside the executable wins.
  EXPECT_EQ(path(app, fallback), "path " + client);

  // An install folder whose name is not ASCII, as UTF-8 like every path the system hands over.
  const auto odd = beside.path() / utf8_path("J\xc3\xb6rg \xe6\x97\xa5\xe6\x9c\xac");
  std::filesystem::create_directory(odd);
  const auto odd_client = odd / utf8_path(control_client_file_name());
  std::ofstream(odd_client) << "ctl";
  // The non-ASCII folder survives path_utf8 and utf8_path, so the found path equals the one built.
  EXPECT_EQ(path(path_utf8(odd / "tesselwick_app"), ""), "path " + path_utf8(odd_client));
}

TEST(NativeControlProbe, MissingClientFailsAtOnce) {
  FakeBridge bridge(kBridgeStateStarting);
  PauseRecorder pauses;
  ProbeSettings settings;
  settings.client_path = [] {
    return Result<std::string>(make_error("The bundled Tesselwick control CLI is missing"));
  };
  settings.pause = pauses.as_function();
  ProbeLock lock;
  EXPECT_EQ(probe_native_control(lock, bridge, settings),
            NativeControlStatus::failed("The bundled Tesselwick control CLI is missing"));
  // The client path is checked first, so the bridge is neither called nor waited on.
  EXPECT_TRUE(bridge.calls().empty());
  EXPECT_TRUE(pauses.pauses.empty());
}

TEST(NativeControlProbe, BridgeThatNeverBecomesReady) {
  struct Case {
    const char* name;
    std::uint32_t initial;
    bool has_server;
    Status stop_result;
    Status start_result;
    std::uint32_t after_start;
    std::optional<std::string> failure;
    std::string error;
    std::vector<std::string> calls;
    std::size_t pauses;
  };
  // The calls FakeBridge logs when the probe stops, resets and starts the bridge.
  const std::vector<std::string> restart = {"take", "stopped", "start"};
  // Pause counts follow the two waits of 50. A bridge that stays starting through both gives 100.
  // A failed or stopped state skips the first wait and gives 50. A restart that fails gives 0.
  const Case cases[] = {
      {"starting for ever, with a failure text",
       kBridgeStateStarting,
       true,
       {},
       {},
       kBridgeStateStarting,
       "Access is denied. (os error 5)",
       "Access is denied. (os error 5)",
       restart,
       100},
      {"starting for ever, no failure text",
       kBridgeStateStarting,
       true,
       {},
       {},
       kBridgeStateStarting,
       std::nullopt,
       "Tesselwick native control could not start",
       restart,
       100},
      // A failed state ends the first wait at once but not the second.
      {"failed before and after the restart",
       kBridgeStateFailed,
       true,
       {},
       {},
       kBridgeStateFailed,
       "pipe broke",
       "pipe broke",
       restart,
       50},
      {"stopped, empty slot",
       kBridgeStateStopped,
       false,
       {},
       {},
       kBridgeStateStopped,
       std::nullopt,
       "Tesselwick native control could not start",
       restart,
       50},
      {"old server cannot be waited for",
       kBridgeStateFailed,
       true,
       make_error("join failed"),
       {},
       kBridgeStateReady,
       std::nullopt,
       "join failed",
       {"take"},
       0},
      {"start fails",
       kBridgeStateFailed,
       true,
       {},
       make_error("start failed"),
       kBridgeStateReady,
       std::nullopt,
       "start failed",
       restart,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(c.initial);
    bridge.has_server = c.has_server;
    bridge.stop_result = c.stop_result;
    bridge.start_result = c.start_result;
    bridge.state_after_start = c.after_start;
    bridge.failure_text = c.failure;
    PauseRecorder pauses;
    ProbeSettings settings;
    // Neither the client nor the pipe is reached, since the bridge never becomes ready.
    settings.client_path = [] { return Result<std::string>(std::string("unused")); };
    settings.pipe_name = [] { return std::string("unused"); };
    settings.pause = pauses.as_function();
    ProbeLock lock;
    EXPECT_EQ(probe_native_control(lock, bridge, settings), NativeControlStatus::failed(c.error));
    EXPECT_EQ(bridge.calls(), c.calls);
    EXPECT_EQ(pauses.pauses.size(), c.pauses);
    // Each pause uses the default interval of 100 ms.
    for (auto p : pauses.pauses) EXPECT_EQ(p, 100ms);
  }
}

TEST(NativeControlProbe, WaitsEndAsSoonAsTheBridgeIsReady) {
  // Ready during the first wait: no restart. Ready during the second: the client runs.
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    FakeBridge bridge(restart ? kBridgeStateFailed : kBridgeStateStarting);
    PauseRecorder pauses;
    // The third pause makes the bridge ready, so whichever wait is running ends after three
    // pauses.
    pauses.on_pause = [&](std::size_t n) {
      if (n == 3) bridge.set_state(kBridgeStateReady);
    };
    ProbeSettings settings;
    // A program in a folder that does not exist, so the launch fails with the system's error.
    const auto missing = std::filesystem::temp_directory_path() / "tw-no-such-dir" / "client";
    settings.client_path = [&] { return Result<std::string>(missing.string()); };
    settings.pipe_name = [] { return std::string("unused"); };
    settings.pause = pauses.as_function();
    ProbeLock lock;
    const NativeControlStatus status = probe_native_control(lock, bridge, settings);
    // The client cannot start: the system's text, not a bridge text.
    EXPECT_EQ(status.state, "failed");
    ASSERT_TRUE(status.error);
    EXPECT_NE(status.error->find("(os error "), std::string::npos) << *status.error;
    EXPECT_EQ(pauses.pauses.size(), 3u);
    EXPECT_EQ(bridge.calls(), restart ? std::vector<std::string>({"take", "stopped", "start"})
                                      : std::vector<std::string>{});
  }
}

TEST(ProbeLock, ServesWaitersInArrivalOrder) {
  ProbeLock lock;
  lock.lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  // Let go before the waiters join, also when an assertion leaves early.
  struct Held {
    ProbeLock& lock;
    bool held = true;
    void release() {
      if (std::exchange(held, false)) lock.unlock();
    }
    ~Held() { release(); }
  } held{lock};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Each waiter records its index while holding the ProbeLock, so `order` shows the order in
      // which the lock was granted.
      std::lock_guard guard(lock);
      std::lock_guard o(order_mutex);
      order.push_back(i);
    });
    // Waiting for the queue to grow by one before starting the next thread fixes the arrival order
    // as 0, 1, 2, 3.
    ASSERT_TRUE(
        tw::testing::wait_until([&] { return lock.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  held.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // Once every waiter has left, the lock is free and nothing counts as waiting.
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(ComputerUseMonitor, StoresEveryResultThenWaitsThePeriod) {
  auto state = create_computer_use_state();
  auto bridge = std::make_shared<FakeBridge>(kBridgeStateReady);
  std::atomic<int> probes{0};
  ProbeSettings probe;
  probe.client_path = [&] {
    return Result<std::string>(make_error("probe " + std::to_string(++probes)));
  };
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::chrono::milliseconds> periods;
  int released = 0;
  MonitorSettings monitor;
  // Records the period, then blocks until the test releases that round or the thread is stopped.
  monitor.pause = [&](std::chrono::milliseconds period, std::stop_token stop) {
    std::unique_lock lock(mutex);
    periods.push_back(period);
    const std::size_t mine = periods.size();
    changed.notify_all();
    // `mine` is the round number; the pause returns once `released` has reached it.
    changed.wait(lock, stop, [&] { return released >= static_cast<int>(mine); });
  };
  OwnedThread thread = startup_native_control_probe(state, bridge, probe, monitor);
  // Each round waits for the monitor to reach its pause, checks the stored result, then releases
  // the pause.
  for (int round = 1; round <= 3; ++round) {
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(
          changed.wait_for(lock, 10s, [&] { return periods.size() == std::size_t(round); }));
      // The round's result is stored before its pause, and no probe runs during the pause.
      EXPECT_EQ(state.status->load(),
                NativeControlStatus::failed("probe " + std::to_string(round)));
      EXPECT_EQ(probes.load(), round);
      ++released;
    }
    changed.notify_all();
  }
  // Stopping wakes any pause still blocked through its stop token, so the join returns.
  ASSERT_TRUE(thread.stop_and_join(ThreadDeadline::max()));
  for (auto p : periods) EXPECT_EQ(p, 5s);
}

TEST(ComputerUseCommands, RefreshAnswersAtOnceAndStoresLater) {
  ThreadGroup tasks;
  auto state = create_computer_use_state();
  auto bridge = std::make_shared<FakeBridge>(kBridgeStateReady);
  ProbeSettings probe;
  probe.client_path = [] { return Result<std::string>(make_error("refreshed")); };
  // With the probe lock held here the background probe cannot run, yet refresh returns.
  state.probe_lock->lock();
  refresh_computer_use(tasks, state, bridge, probe);
  // Still the initial checking status, since the queued probe has not run.
  EXPECT_EQ(state.status->load(), NativeControlStatus::checking());
  state.probe_lock->unlock();
  // With the lock free, the background probe runs and stores its failure.
  EXPECT_TRUE(tw::testing::wait_until([&] { return state.status->load().state == "failed"; }));
  EXPECT_EQ(state.status->load(), NativeControlStatus::failed("refreshed"));

  // A second bridge shows that get_computer_use_status uses the bridge it is given and also stores
  // its answer in the shared cell.
  FakeBridge direct(kBridgeStateReady);
  probe.client_path = [] { return Result<std::string>(make_error("asked")); };
  EXPECT_EQ(
      get_computer_use_status(state, direct, probe).dump(),
      R"({"state":"failed","progress":null,"error":"asked","version":"0.3.26","protocolVersion":1})");
  EXPECT_EQ(state.status->load(), NativeControlStatus::failed("asked"));
}

// This test program lies in the build folder without a client beside it: a development build
// finds the client it built there, a release build none.
TEST(ControlClientPath, OnlyADevelopmentBuildFallsBackOnTheClientItBuilt) {
  // The build identifier decides which of the two expectations applies.
  const bool development =
      std::string_view(TESSELWICK_BUILD_IDENTIFIER) == "local.tesselwick.vorra";
  auto path = control_client_path();
  if (!development) {
    EXPECT_EQ(development_client_path(), "");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message, "The bundled Tesselwick control CLI is missing");
    return;
  }
  ASSERT_TRUE(path.ok()) << path.error().message;
  const auto file = utf8_path(*path);
  // In a development build the fallback client lies in a `binaries` folder under a name starting
  // with tesselwickctl-.
  EXPECT_EQ(file.parent_path().filename(), "binaries");
  EXPECT_TRUE(file.filename().string().starts_with("tesselwickctl-")) << *path;
  ProcessOptions version;
  version.program = *path;
  version.arguments = {"--version"};
  version.pipe_stdout = true;
  // Running the found client with --version checks that it starts and reports this product
  // version.
  auto run = run_process(version, 30s);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->exit_code, 0u);
  EXPECT_NE(run->out.find("0.3.26"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace tw::control
