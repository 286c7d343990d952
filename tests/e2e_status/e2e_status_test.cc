// The probe over the real road: a control bridge on a private socket with its control thread,
// and the real control client run as a child process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/control/computer_use.h"
#include "app/control/desktop.h"
#include "app/host/bridge.h"
#include "protocol/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using control::NativeControlStatus;

// The control layer's bridge-state constants must equal the host bridge's one for one; these
// asserts stop the build when they drift apart.
static_assert(control::kBridgeStateStopped == host::kBridgeStopped);
static_assert(control::kBridgeStateStarting == host::kBridgeStarting);
static_assert(control::kBridgeStateReady == host::kBridgeReady);
static_assert(control::kBridgeStateFailed == host::kBridgeFailed);

// The exact status JSON of a ready bridge; tests compare dumps against it as text, so key order
// and spacing count.
const std::string kReadyJson =
    R"({"state":"ready","progress":null,"error":null,"version":"0.3.26","protocolVersion":1})";

class StatusProbe : public ::testing::Test {
 protected:
  // One X display serves every test in the suite, created before the first test and deleted after
  // the last.
  static void SetUpTestSuite() { display_ = new testing::XDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  // Each test gets a fresh temporary folder, which holds its socket.
  tw::testing::TempDir temp_{"tw-status"};
  void SetUp() override {
    dir_ = temp_.path().string();
    socket_ = dir_ + "/control.sock";
    // The probe runs the control client built with the tests and points it at the test's socket;
    // tests replace either function to steer the probe.
    settings_.client_path = [] { return Result<std::string>(std::string(TESSELWICKCTL_PATH)); };
    settings_.pipe_name = [this] { return socket_; };
  }
  void TearDown() override {
    bridge_.reset();  // stops and joins a server still in the slot
  }

  // A bridge whose endpoint name is asked at every start.
  void make_bridge(std::function<std::string()> name) {
    bridge_ = std::make_unique<host::ControlBridge>(std::move(name), control::platform_desktop());
    // The adapter holds a reference to *bridge_, so it is made after the bridge it wraps.
    adapter_ = std::make_shared<control::BridgeControlFor<host::ControlBridge>>(*bridge_);
  }

  static testing::XDisplay* display_;
  std::string dir_;
  std::string socket_;
  control::ProbeSettings settings_;
  std::unique_ptr<host::ControlBridge> bridge_;
  std::shared_ptr<control::BridgeControl> adapter_;
  // Fresh status and probe lock for each test, so no stored result carries over.
  control::ComputerUseState state_ = control::create_computer_use_state();
};

testing::XDisplay* StatusProbe::display_ = nullptr;

TEST_F(StatusProbe, RunningBridgeAnswersReady) {
  make_bridge([this] { return socket_; });
  ASSERT_TRUE(bridge_->start());
  EXPECT_EQ(control::get_computer_use_status(state_, *adapter_, settings_).dump(), kReadyJson);
  EXPECT_EQ(state_.status->load(), NativeControlStatus::ready());
  EXPECT_EQ(bridge_->state().load(), host::kBridgeReady);
}

TEST_F(StatusProbe, StoppedBridgeIsStartedByTheProbe) {
  make_bridge([this] { return socket_; });
  EXPECT_EQ(control::probe_native_control(*state_.probe_lock, *adapter_, settings_),
            NativeControlStatus::ready());
  EXPECT_EQ(bridge_->state().load(), host::kBridgeReady);
}

TEST_F(StatusProbe, FailedBridgeIsRestartedThenReady) {
  // The first server cannot create its endpoint; the restart gets a usable name.
  std::atomic<int> starts{0};
  // Far longer than a Unix socket path may be (about 108 bytes), so the first start fails with
  // ENAMETOOLONG, os error 36.
  const std::string too_long = dir_ + "/" + std::string(200, 'x');
  // starts++ == 0 picks the long name only for the first start; every later start gets socket_.
  make_bridge([&] { return starts++ == 0 ? too_long : socket_; });
  ASSERT_TRUE(bridge_->start());
  ASSERT_TRUE(testing::wait_until([&] { return bridge_->state().load() == host::kBridgeFailed; }));
  ASSERT_FALSE(bridge_->failure().ok());
  EXPECT_EQ(bridge_->failure().error().message, "File name too long (os error 36)");

  EXPECT_EQ(control::probe_native_control(*state_.probe_lock, *adapter_, settings_),
            NativeControlStatus::ready());
  // Two starts: the test's own, then the probe's restart of the failed bridge.
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(bridge_->state().load(), host::kBridgeReady);
  EXPECT_TRUE(bridge_->failure().ok());  // cleared by the effective start
}

TEST_F(StatusProbe, BridgeThatNeverBecomesReadyReportsItsFailure) {
  std::atomic<int> starts{0};
  make_bridge([&] {
    ++starts;
    // Every start gets an unusable name, so the restart fails like the first.
    return dir_ + "/" + std::string(200, 'y');
  });
  ASSERT_TRUE(bridge_->start());
  ASSERT_TRUE(testing::wait_until([&] { return bridge_->state().load() == host::kBridgeFailed; }));
  // Set before probing, to keep the probe's wait on the restarted bridge short.
  settings_.bridge_wait_interval = 2ms;
  EXPECT_EQ(control::probe_native_control(*state_.probe_lock, *adapter_, settings_),
            NativeControlStatus::failed("File name too long (os error 36)"));
  EXPECT_EQ(starts.load(), 2);  // restarted once per probe
}

TEST_F(StatusProbe, ClientErrorEnvelopeBecomesTheFailureText) {
  make_bridge([this] { return socket_; });
  ASSERT_TRUE(bridge_->start());
  // The client is pointed at an endpoint nobody serves.
  settings_.pipe_name = [this] { return dir_ + "/nobody.sock"; };
  const NativeControlStatus status =
      control::probe_native_control(*state_.probe_lock, *adapter_, settings_);
  ASSERT_EQ(status.state, "failed");
  ASSERT_TRUE(status.error);
  auto envelope = protocol::decode_json(*status.error);
  ASSERT_TRUE(envelope) << *status.error;
  EXPECT_EQ((*envelope)["requestId"], "client");
  EXPECT_EQ((*envelope)["success"], false);
  EXPECT_EQ((*envelope)["error"]["code"], "CONTROL_HOST_UNAVAILABLE");
  EXPECT_EQ((*envelope)["error"]["message"], "No such file or directory (os error 2)");
  // The error text holds the client's envelope as a single line of JSON.
  EXPECT_EQ(status.error->find('\n'), std::string::npos);
}

TEST_F(StatusProbe, MissingClientFailsWithoutTouchingTheBridge) {
  make_bridge([this] { return socket_; });
  const std::string app = dir_ + "/tesselwick_app";
  // Derives the client's path beside an app that is not there, so the client lookup fails.
  settings_.client_path = [app] { return control::control_client_path_for(app, ""); };
  EXPECT_EQ(
      control::get_computer_use_status(state_, *adapter_, settings_).dump(),
      R"({"state":"failed","progress":null,"error":"The bundled Tesselwick control CLI is missing","version":"0.3.26","protocolVersion":1})");
  // Still stopped: the probe failed before it would start the bridge.
  EXPECT_EQ(bridge_->state().load(), host::kBridgeStopped);
}

TEST_F(StatusProbe, ConcurrentStatusCallsBothAnswer) {
  make_bridge([this] { return socket_; });
  ASSERT_TRUE(bridge_->start());
  // Three callers share one state, adapter and settings; each must still get the full ready
  // answer.
  std::string answers[3];
  std::vector<std::jthread> callers;
  for (auto& answer : answers) {
    callers.emplace_back(
        [&] { answer = control::get_computer_use_status(state_, *adapter_, settings_).dump(); });
  }
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, kReadyJson);
}

TEST_F(StatusProbe, MonitorAndRefreshStoreTheRealResult) {
  make_bridge([this] { return socket_; });
  ASSERT_TRUE(bridge_->start());
  control::MonitorSettings monitor;
  monitor.period = 20ms;
  {
    // The monitor thread lives only inside this block; leaving it destroys the OwnedThread.
    OwnedThread thread =
        control::startup_native_control_probe(state_, adapter_, settings_, monitor);
    EXPECT_TRUE(
        testing::wait_until([&] { return state_.status->load() == NativeControlStatus::ready(); }));
  }
  // Reset to checking so that only the refresh can bring back ready.
  state_.status->store(NativeControlStatus::checking());
  ThreadGroup tasks;
  control::refresh_computer_use(tasks, state_, adapter_, settings_);
  EXPECT_TRUE(
      testing::wait_until([&] { return state_.status->load() == NativeControlStatus::ready(); }));
  // The refresh thread may still hold the lock; the next probe waits for it.
  EXPECT_EQ(control::probe_native_control(*state_.probe_lock, *adapter_, settings_),
            NativeControlStatus::ready());
}

}  // namespace
}  // namespace tw
