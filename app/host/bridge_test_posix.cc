#include "app/host/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/control/session.h"
#include "app/platform/local_socket.h"
#include "protocol/os_error.h"
#include "protocol/pipe_name.h"
#include "tests/support/x_display.h"

namespace tw::host {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

// A session check that can be held until the test lets it go, to make a request slow.
class GatedSession final : public control::SessionApi {
 public:
  bool is_interactive_desktop() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    ++finished_;
    changed_.notify_all();
    return true;
  }
  control::TokenElevation token_elevation() override { return {}; }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  int finished_ = 0;
};

Result<std::string> round_trip(const std::string& name, const std::string& body) {
  auto stream = connect_local(name);
  if (!stream) return std::move(stream).error();
  if (auto st = protocol::write_control_frame(**stream, body, protocol::MAX_CONTROL_REQUEST_BYTES,
                                              "control request exceeds the protocol frame limit");
      !st) {
    return std::move(st).error();
  }
  return protocol::read_control_frame(**stream, protocol::MAX_CONTROL_RESPONSE_BYTES,
                                      "control response frame size is invalid");
}

bool has_thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-bridge-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    name_ = dir_ + "/control";
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool socket_gone() const { return !fs::exists(fs::symlink_status(name_)); }

  GatedSession session_;
  control::Desktop desktop_{&session_};
  std::string dir_;
  std::string name_;
};

constexpr const char* kStatusRequest =
    R"({"arguments":["status"],"command":"bridge","protocolVersion":1,"requestId":"r-1"})";
constexpr const char* kStatusReply =
    R"({"data":{"engine":"tesselwick-native-windows","platform":"windows","protocolVersion":1,)"
    R"("state":"ready","version":"0.3.26"},"debugLogs":[],"error":null,"requestId":"r-1",)"
    R"("success":true})";

TEST_F(BridgeTest, StartsOneServerThatAnswersAndStopsWhenTakenAndJoined) {
  ControlBridge bridge([&] { return name_; }, desktop_);
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(bridge.start());  // no effect: a second server would fail on the same name
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));

  auto reply = round_trip(name_, kStatusRequest);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, kStatusReply);
  EXPECT_EQ(bridge.state().load(), kBridgeReady);
  EXPECT_EQ(bridge.error_message(), std::nullopt);
  // Linux keeps the first 15 bytes of "tesselwick-windows-control".
  EXPECT_TRUE(has_thread_named("tesselwick-wind"));

  auto server = bridge.take_server();
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(bridge.take_server().has_value());
  EXPECT_EQ(bridge.state().load(), kBridgeReady);  // taking leaves the state to the taker
  server->stop.request_stop();
  server->thread.join();
  EXPECT_TRUE(socket_gone());
  EXPECT_FALSE(has_thread_named("tesselwick-wind"));
}

TEST_F(BridgeTest, SecondServerOnALiveNameFailsUntilTheNextEffectiveStart) {
  ControlBridge first([&] { return name_; }, desktop_);
  ControlBridge second([&] { return name_; }, desktop_);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(wait_until([&] { return first.state() == kBridgeReady; }));

  ASSERT_TRUE(second.start());
  ASSERT_TRUE(wait_until([&] { return second.state() == kBridgeFailed; }));
  EXPECT_EQ(second.error_message(), protocol::os_error_text(EACCES));

  // The dead server still fills the slot: starting again does nothing.
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.state().load(), kBridgeFailed);
  // Stopping resets the state but keeps the text for whoever asks why.
  second.stop();
  EXPECT_EQ(second.state().load(), kBridgeStopped);
  EXPECT_EQ(second.error_message(), protocol::os_error_text(EACCES));

  // The live server was not disturbed.
  auto reply = round_trip(name_, kStatusRequest);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(first.state().load(), kBridgeReady);

  auto server = first.take_server();
  server->stop.request_stop();
  server->thread.join();
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.error_message(), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return second.state() == kBridgeReady; }));
  EXPECT_TRUE(round_trip(name_, kStatusRequest));
}

TEST_F(BridgeTest, FolderOthersCanEnterFailsTheServer) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ControlBridge bridge([&] { return name_; }, desktop_);
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeFailed; }));
  EXPECT_EQ(bridge.error_message(), "The control socket folder " + dir_ +
                                        " must be a directory owned by this user with mode 0700: " +
                                        protocol::os_error_text(EACCES));
}

TEST_F(BridgeTest, StopDuringASlowRequestDropsTheReplyAndLetsTheControlThreadEnd) {
  ControlBridge bridge([&] { return name_; }, desktop_);
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));

  session_.close();
  auto client = std::async(std::launch::async, [&] { return round_trip(name_, kStatusRequest); });
  session_.wait_entered(1);

  bridge.stop();
  EXPECT_EQ(bridge.state().load(), kBridgeStopped);
  // The connection is aborted while the request is still running.
  auto reply = client.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "failed to fill whole buffer");
  EXPECT_EQ(session_.finished(), 0);

  // Once the request is done, the control thread finds nobody waiting and ends; the server
  // thread, which waits for it, then removes the socket.
  session_.open();
  ASSERT_TRUE(wait_until([&] { return socket_gone(); }));
  EXPECT_EQ(session_.finished(), 1);
  EXPECT_TRUE(wait_until([] { return !has_thread_named("tesselwick-wind"); }));
  EXPECT_EQ(bridge.state().load(), kBridgeStopped);
  EXPECT_EQ(bridge.error_message(), std::nullopt);
}

// The process-wide bridge on the process's own socket name.
TEST_F(BridgeTest, ProcessBridgeServesControlPipeName) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  unsetenv("DISPLAY");
  const std::string name = protocol::control_pipe_name();
  ASSERT_EQ(name, dir_ + "/tesselwick-control-" + std::to_string(getpid()));

  ASSERT_TRUE(start_bridge());
  ASSERT_TRUE(start_bridge());
  ASSERT_TRUE(wait_until([] { return bridge_state() == kBridgeReady; }));
  auto reply = round_trip(name, R"({"command":"learn"})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_NE(reply->find(R"("requestId":"windows-bridge","success":true})"), std::string::npos);

  stop_bridge();
  EXPECT_EQ(bridge_state().load(), kBridgeStopped);
  EXPECT_FALSE(take_bridge_server().has_value());
  EXPECT_EQ(bridge_error_message(), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::symlink_status(name)); }));
}

}  // namespace
}  // namespace tw::host
