#include "app/host/bridge.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/control/session_api.h"
#include "base/local_socket.h"
#include "base/os_error.h"
#include "base/pipe_name.h"
#include "base/unique_fd.h"
#include "protocol/frame.h"
#include "tests/support/matchers.h"
#include "tests/support/resident_memory_linux.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace tw::host {
namespace {

// ThreadSanitizer keeps shadow memory for every thread's stack and heap, which counts in the
// resident size: the bound is for the ordinary build, scaled there.
#if defined(__SANITIZE_THREAD__)
constexpr long kResidentScale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kResidentScale = 4;
#else
constexpr long kResidentScale = 1;
#endif
#else
constexpr long kResidentScale = 1;
#endif

namespace fs = std::filesystem;
using testing::ErrorIs;
using testing::IsOk;
using testing::peak_resident_kib;
using testing::reset_peak_resident;
using testing::resident_kib;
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
  TW_ASSIGN_OR_RETURN(auto stream, connect_local(name));
  if (auto st = protocol::write_control_frame(*stream, body, protocol::MAX_CONTROL_REQUEST_BYTES,
                                              "control request exceeds the protocol frame limit");
      !st) {
    return std::move(st).error();
  }
  return protocol::read_control_frame(*stream, protocol::MAX_CONTROL_RESPONSE_BYTES,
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

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Bytes written to a local socket that its reader has not taken yet.
int unread_bytes(int fd) {
  int n = -1;
  ::ioctl(fd, SIOCOUTQ, &n);
  return n;
}

void connect_raw(int fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, name.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

// A client on a plain socket, so a test controls every byte and never blocks on the bridge.
UniqueFd raw_client(const std::string& name, bool connect_now = true) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(fd.get(), 0);
  if (connect_now) connect_raw(fd.get(), name);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

using protocol::frame;
using protocol::frame_header;

// The bridge has closed its end; never waits.
bool closed_by_bridge(int fd) {
  char c;
  const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Reads one reply frame, giving up after `seconds` so a bridge that never answers fails the test.
Result<std::string> read_reply(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[65'536];
  for (;;) {
    const protocol::FrameScan scan = protocol::scan_control_frame(got, ~0u);
    if (scan.state == protocol::FrameScan::State::kComplete) return std::string(scan.body);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return os_error(errno);
    if (n == 0) return make_error("closed without a reply");
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-bridge"};
  void SetUp() override {
    dir_ = temp_.path().string();
    name_ = dir_ + "/control";
  }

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
  EXPECT_THAT(bridge.failure(), IsOk());
  // Linux keeps the first 15 bytes of "tesselwick-windows-control".
  EXPECT_TRUE(has_thread_named("tesselwick-wind"));

  auto server = bridge.take_server();
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(bridge.take_server().has_value());
  EXPECT_EQ(bridge.state().load(), kBridgeReady);  // taking leaves the state to the taker
  ASSERT_TRUE(server->thread.stop_and_join(ThreadDeadline::max()));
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
  EXPECT_THAT(second.failure(), ErrorIs(os_error_text(EACCES)));

  // The dead server still fills the slot: starting again does nothing.
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.state().load(), kBridgeFailed);
  // Stopping resets the state but keeps the text for whoever asks why.
  second.stop();
  EXPECT_EQ(second.state().load(), kBridgeStopped);
  EXPECT_THAT(second.failure(), ErrorIs(os_error_text(EACCES)));

  // The live server was not disturbed.
  auto reply = round_trip(name_, kStatusRequest);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(first.state().load(), kBridgeReady);

  auto server = first.take_server();
  ASSERT_TRUE(server->thread.stop_and_join(ThreadDeadline::max()));
  ASSERT_TRUE(second.start());
  EXPECT_THAT(second.failure(), IsOk());
  ASSERT_TRUE(wait_until([&] { return second.state() == kBridgeReady; }));
  EXPECT_TRUE(round_trip(name_, kStatusRequest));
}

TEST_F(BridgeTest, FolderOthersCanEnterFailsTheServerAndSaysSoOnceOnStandardError) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string why =
      "The control socket folder " + dir_ +
      " must be a directory owned by this user with mode 0700: " + os_error_text(EACCES);
  ControlBridge bridge([&] { return name_; }, desktop_);
  ::testing::internal::CaptureStderr();
  // The probe restarts a failed bridge; the cause is told the first time only.
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(bridge.start());
    ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeFailed; }));
    EXPECT_THAT(bridge.failure(), ErrorIs(why));
    auto server = bridge.take_server();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->thread.stop_and_join(ThreadDeadline::max()));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Tesselwick control socket could not be created: " + why + "\n");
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
  EXPECT_THAT(bridge.failure(), IsOk());
}

// Every client below announces the largest request and then stalls, as any local program could.
TEST_F(BridgeTest, CrowdOfStalledClientsStaysBoundedAndANormalClientIsStillAnswered) {
  // A deadline far beyond the test: whatever keeps the bridge bounded here, it is not the clock.
  ControlBridge bridge([&] { return name_; }, desktop_, BridgeLimits{std::chrono::minutes(2)});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));
  ASSERT_TRUE(round_trip(name_, kStatusRequest));  // the bridge's own threads are up
  const std::size_t threads_before = thread_count();
  const long rss_before = resident_kib();

  constexpr std::size_t kCrowd = 300;
  std::vector<UniqueFd> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    crowd.push_back(raw_client(name_));
    send_all(crowd.back().get(), frame_header(protocol::MAX_CONTROL_REQUEST_BYTES));
  }
  // Beyond the cap the oldest stalled ones make room; only they may have been closed.
  auto closed = [&] {
    std::size_t n = 0;
    for (const auto& fd : crowd) n += closed_by_bridge(fd.get()) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return closed() >= kCrowd - kMaxControlConnections; }));
  EXPECT_LE(thread_count(), threads_before + kMaxControlConnections + 8);
  EXPECT_LT(resident_kib() - rss_before, kResidentScale * 64 * 1024)
      << "KiB held for " << kCrowd << " clients";

  // A well-behaved client is served at once, not after the crowd's deadline.
  UniqueFd normal = raw_client(name_);
  send_all(normal.get(), frame(kStatusRequest));
  auto reply = read_reply(normal.get(), 30);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, kStatusReply);
  EXPECT_LT(closed(), kCrowd / 2) << "the crowd was cleared instead of the newcomer being served";
  EXPECT_EQ(bridge.state().load(), kBridgeReady);
}

// A hundred clients send the largest request while the control thread is busy, so every body is
// in at once: the bridge holds each one once, and gives the memory back once all are answered.
TEST_F(BridgeTest, BurstOfLargestRequestsIsHeldOnceAndGivenBack) {
  if (testing::kSanitizerHoldsMemory) {
    GTEST_SKIP() << "the sanitizer's own memory bookkeeping hides the figure";
  }
  constexpr int kClients = 100;
  ControlBridge bridge([&] { return name_; }, desktop_, BridgeLimits{std::chrono::minutes(2)});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));
  ASSERT_TRUE(round_trip(name_, kStatusRequest));

  const std::string head = R"({"arguments":[")";
  const std::string tail =
      R"("],"command":"no-such-command","protocolVersion":1,"requestId":"large"})";
  const std::string request = frame(
      head + std::string(protocol::MAX_CONTROL_REQUEST_BYTES - head.size() - tail.size(), 'x') +
      tail);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(raw_client(name_));
  const long idle = resident_kib();
  ASSERT_TRUE(reset_peak_resident());

  session_.close();
  auto slow = std::async(std::launch::async, [&] { return round_trip(name_, kStatusRequest); });
  session_.wait_entered(1);
  {
    std::vector<std::jthread> senders;
    for (const auto& client : clients) {
      senders.emplace_back([&request, fd = client.get()] { send_all(fd, request); });
    }
  }
  ASSERT_TRUE(wait_until(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const UniqueFd& fd) { return unread_bytes(fd.get()) == 0; });
      },
      60));
  const long waiting = resident_kib() - idle;
  session_.open();
  ASSERT_TRUE(slow.get());
  for (const auto& client : clients) {
    auto reply = read_reply(client.get(), 60);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_NE(reply->find(R"("code":"COMMAND_UNSUPPORTED")"), std::string::npos);
  }
  const long peak = peak_resident_kib() - idle;
  const long in_flight = kClients * long{protocol::MAX_CONTROL_REQUEST_BYTES} / 1024;
  long after = 0;
  const bool given_back = wait_until([&] {
    after = resident_kib() - idle;
    return after < 50 * 1024;
  });
  std::printf("%d requests of %ld KiB: %ld KiB while waiting, peak %ld KiB, %ld KiB after\n",
              kClients, in_flight / kClients, waiting, peak, after);
  EXPECT_LT(peak, 2 * in_flight);
  EXPECT_TRUE(given_back) << after << " KiB above the idle figure";
}

TEST_F(BridgeTest, ARequestOfExactlyTheLimitIsAnswered) {
  // A deadline of its own, far beyond the test: moving 4 MiB can take a loaded machine longer
  // than the usual one, and the size is what is tested here.
  ControlBridge bridge([&] { return name_; }, desktop_, BridgeLimits{std::chrono::minutes(10)});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));
  std::string largest = R"({"arguments":["status"],"command":"bridge","requestId":"big","pad":")";
  largest += std::string(protocol::MAX_CONTROL_REQUEST_BYTES - largest.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), protocol::MAX_CONTROL_REQUEST_BYTES);
  UniqueFd client = raw_client(name_);
  send_all(client.get(), frame(largest));
  auto reply = read_reply(client.get(), 600);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_NE(reply->find(R"("requestId":"big","success":true)"), std::string::npos) << *reply;
}

TEST_F(BridgeTest, RequestsThatDoNotCompleteInTimeAreClosedAndOthersServed) {
  ControlBridge bridge([&] { return name_; }, desktop_,
                       BridgeLimits{std::chrono::milliseconds(300)});
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));

  const std::string request = frame(kStatusRequest);
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {{"nothing", ""},
                        {"half a header", request.substr(0, 2)},
                        {"a header", request.substr(0, 4)},
                        {"most of the body", request.substr(0, request.size() - 1)}};
  std::vector<UniqueFd> stalled;
  for (const Case& c : cases) {
    stalled.push_back(raw_client(name_));
    send_all(stalled.back().get(), c.sent);
  }
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(wait_until([&] { return closed_by_bridge(stalled[i].get()); })) << cases[i].what;
    char c;
    EXPECT_EQ(::recv(stalled[i].get(), &c, 1, MSG_DONTWAIT), 0) << cases[i].what << ": no reply";
  }
  UniqueFd normal = raw_client(name_);
  send_all(normal.get(), request);
  auto reply = read_reply(normal.get(), 30);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, kStatusReply);
}

// Whether the bytes come at once or the body later, the answer is the same: no reply.
TEST_F(BridgeTest, WhatIsNoRequestIsClosedWithoutAReplyAndOthersServed) {
  ControlBridge bridge([&] { return name_; }, desktop_);
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));

  struct Case {
    const char* what;
    std::string first;
    std::string later;
  };
  const std::string no_json = frame(R"({"command":)");
  const Case cases[] = {
      {"a body that is no JSON value", no_json, ""},
      {"the same, its body sent later", no_json.substr(0, 4), no_json.substr(4)},
      {"an empty frame", frame_header(0), ""},
      {"a frame above the limit", frame_header(protocol::MAX_CONTROL_REQUEST_BYTES + 1), ""},
  };
  for (const Case& c : cases) {
    UniqueFd client = raw_client(name_);
    send_all(client.get(), c.first);
    if (!c.later.empty()) send_all(client.get(), c.later);
    auto reply = read_reply(client.get(), 30);
    ASSERT_FALSE(reply) << c.what << ": " << *reply;
    EXPECT_EQ(reply.error().message, "closed without a reply") << c.what;
  }
  UniqueFd normal = raw_client(name_);
  send_all(normal.get(), frame(kStatusRequest));
  auto reply = read_reply(normal.get(), 30);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, kStatusReply);
}

// A shortage of descriptors passes; the bridge answers once they are back.
TEST_F(BridgeTest, DescriptorShortageAtAcceptIsWaitedOut) {
  ControlBridge bridge([&] { return name_; }, desktop_);
  ASSERT_TRUE(bridge.start());
  ASSERT_TRUE(wait_until([&] { return bridge.state() == kBridgeReady; }));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  UniqueFd client = raw_client(name_, false);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::dup(client.get()));
    if (fd.get() < 0) break;
    filler.push_back(std::move(fd));
  }
  const int full = errno;
  connect_raw(client.get(), name_);
  send_all(client.get(), frame(kStatusRequest));
  // Every accept fails now; the bridge must neither give up nor spin out of its state.
  EXPECT_FALSE(wait_until([&] { return bridge.state() != kBridgeReady; }, 1));
  filler.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(full, EMFILE);

  auto reply = read_reply(client.get(), 30);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, kStatusReply);
  EXPECT_EQ(bridge.state().load(), kBridgeReady);
  EXPECT_THAT(bridge.failure(), IsOk());
}

// The process-wide bridge on the process's own socket name.
TEST_F(BridgeTest, ProcessBridgeServesControlPipeName) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  unsetenv("DISPLAY");
  const std::string name = control_pipe_name();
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
  EXPECT_THAT(bridge_failure(), IsOk());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::symlink_status(name)); }));
}

}  // namespace
}  // namespace tw::host
