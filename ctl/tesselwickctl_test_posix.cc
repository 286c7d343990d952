// Runs the built program against a fake control server on a real Unix socket.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "protocol/frame.h"
#include "protocol/json.h"
#include "tests/support/temp_dir.h"

namespace tw::ctl {
namespace {

using protocol::frame;
using protocol::frame_header;
using protocol::Json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Accepts one connection, reads one request frame (or until the client closes), answers with
// canned bytes and closes.
class FakeServer {
 public:
  FakeServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = socket_address(path);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() { finish(); }

  // Call once the client has exited; wakes a server that is still waiting to accept.
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  bool connected = false;
  std::string received;

 private:
  bool read_exact(int fd, std::size_t n) {
    while (n > 0) {
      char buffer[65536];
      const ssize_t got = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
      if (got <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connected = true;
    if (read_exact(fd, protocol::kFrameHeaderBytes)) {
      if (read_exact(fd, protocol::frame_length(received))) {
        ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }

  std::string reply_;
  int listener_ = -1;
  std::thread thread_;
};

struct ProcessRun {
  int code = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

unsigned long long now_ns() {
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
}

class Tesselwickctl : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"twctl"};
  void SetUp() override {
    dir_ = temp_.path();
    socket_ = (dir_ / "control.sock").string();
  }

  // The environment holds only the socket variable, when given.
  ProcessRun run(const std::vector<std::string>& args, std::optional<std::string> socket_path) {
    std::vector<std::string> words = {TESSELWICKCTL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words;
    if (socket_path) env_words.push_back("TESSELWICK_BRIDGE_SOCKET=" + *socket_path);
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ProcessRun r;
    const int rc = ::posix_spawn(&r.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0) return r;
    int status = 0;
    while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status));
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
  }

  // Checks the standard-error envelope; stdout must be empty.
  static void expect_client_error(const ProcessRun& r, const std::string& code,
                                  const std::string& message, bool retryable) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    auto e = protocol::decode_json(r.err);
    ASSERT_TRUE(e.ok()) << r.err;
    EXPECT_EQ((*e)["success"], false);
    EXPECT_EQ((*e)["requestId"], "client");
    EXPECT_EQ((*e)["data"], nullptr);
    EXPECT_EQ((*e)["debugLogs"], Json::array());
    EXPECT_EQ((*e)["error"]["code"], code);
    EXPECT_EQ((*e)["error"]["message"], message);
    EXPECT_EQ((*e)["error"]["retryable"], retryable);
    EXPECT_EQ((*e)["error"]["details"], nullptr);
  }

  fs::path dir_;
  std::string socket_;
};

constexpr std::string_view kReadyReply =
    R"({"success":true,"requestId":"r1","error":null,"debugLogs":[],"data":{"state":"ready","protocolVersion":1,"items":[],"extra":{}}})";

TEST_F(Tesselwickctl, SuccessReplyPrettyAndWhatTheServerReceived) {
  FakeServer server(socket_, frame(kReadyReply));
  const auto before = now_ns();
  const auto r = run({"bridge", "status"}, socket_);
  const auto after = now_ns();
  server.finish();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"data\": {\n"
            "    \"extra\": {},\n"
            "    \"items\": [],\n"
            "    \"protocolVersion\": 1,\n"
            "    \"state\": \"ready\"\n"
            "  },\n"
            "  \"debugLogs\": [],\n"
            "  \"error\": null,\n"
            "  \"requestId\": \"r1\",\n"
            "  \"success\": true\n"
            "}\n");

  ASSERT_GE(server.received.size(), 4u);
  const std::string body = server.received.substr(4);
  EXPECT_EQ(server.received.substr(0, 4), frame_header(static_cast<std::uint32_t>(body.size())));
  const std::string prefix =
      R"({"arguments":["status"],"command":"bridge","protocolVersion":1,"requestId":")" +
      std::to_string(r.pid) + "-";
  ASSERT_EQ(body.substr(0, prefix.size()), prefix) << body;
  ASSERT_EQ(body.substr(body.size() - 2), "\"}");
  const auto ns = std::stoull(body.substr(prefix.size(), body.size() - prefix.size() - 2));
  EXPECT_GE(ns, before);
  EXPECT_LE(ns, after);
}

TEST_F(Tesselwickctl, CompactOutputWithJsonAndArgumentsInOrder) {
  FakeServer server(socket_, frame(kReadyReply));
  const auto r = run({"click", "--json", "--x", "5", "--no-remote", "--y", "7"}, socket_);
  server.finish();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      R"({"data":{"extra":{},"items":[],"protocolVersion":1,"state":"ready"},"debugLogs":[],"error":null,"requestId":"r1","success":true})"
      "\n");
  const Json request = protocol::decode_json(server.received.substr(4)).value();
  EXPECT_EQ(request["command"], "click");
  EXPECT_EQ(request["arguments"], Json({"--x", "5", "--y", "7"}));
}

TEST_F(Tesselwickctl, FailedReplyIsPrintedOnStandardOutputWithExitOne) {
  const std::string reply =
      R"({"success":false,"requestId":"r2","data":null,"debugLogs":[],"error":{"retryable":false,"message":"No window.","details":null,"code":"INVALID_ARGUMENT","recommendedFix":"fix"}})";
  FakeServer server(socket_, frame(reply));
  const auto r = run({"list", "windows"}, socket_);
  server.finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"data\": null,\n"
            "  \"debugLogs\": [],\n"
            "  \"error\": {\n"
            "    \"code\": \"INVALID_ARGUMENT\",\n"
            "    \"details\": null,\n"
            "    \"message\": \"No window.\",\n"
            "    \"recommendedFix\": \"fix\",\n"
            "    \"retryable\": false\n"
            "  },\n"
            "  \"requestId\": \"r2\",\n"
            "  \"success\": false\n"
            "}\n");
  const Json request = protocol::decode_json(server.received.substr(4)).value();
  EXPECT_EQ(request["command"], "window");
  EXPECT_EQ(request["arguments"], Json({"list"}));
}

TEST_F(Tesselwickctl, BrokenRepliesAreClientFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {frame_header(0), "control response frame size is invalid"},
      {frame_header(201'326'593), "control response frame size is invalid"},
      {"", "failed to fill whole buffer"},
      {frame_header(100) + "{\"success\":true}", "failed to fill whole buffer"},
      {frame("{\"success\":true}x"), "trailing characters"},
      {frame(std::string("{\"success\":true}\0garbage{", 25)), "trailing characters"},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
    FakeServer server(socket_, reply);
    const auto r = run({"see", "--json"}, socket_);
    server.finish();
    EXPECT_TRUE(server.connected);
    expect_client_error(r, "CLIENT_FAILURE", message, false);
    fs::remove(socket_);
  }
  // A number out of the double's range is a decoding failure like any other, not an abort.
  FakeServer server(socket_, frame(R"({"success":true,"data":1e400})"));
  const auto r = run({"see", "--json"}, socket_);
  server.finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const auto e = protocol::decode_json(r.err);
  ASSERT_TRUE(e.ok()) << r.err;
  EXPECT_EQ((*e)["error"]["code"], "CLIENT_FAILURE");
  EXPECT_NE((*e)["error"]["message"].get<std::string>().find("1e400"), std::string::npos);
}

TEST_F(Tesselwickctl, NoSocketVariableExactEnvelope) {
  const auto r = run({"bridge", "status", "--json"}, std::nullopt);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      R"({"data":null,"debugLogs":[],"error":{"code":"BRIDGE_SOCKET_NOT_CONFIGURED","details":null,"message":"TESSELWICK_BRIDGE_SOCKET is not configured","recommendedFix":"Run the bundled CLI through Tesselwick's authorized SSH shell, or set TESSELWICK_BRIDGE_SOCKET to the socket exported by the running desktop app.","retryable":false},"requestId":"client","success":false})"
      "\n");
}

TEST_F(Tesselwickctl, UnreachableEndpoints) {
  expect_client_error(run({"see"}, socket_), "CONTROL_HOST_UNAVAILABLE",
                      "No such file or directory (os error 2)", true);
  expect_client_error(run({"see"}, ""), "CONTROL_HOST_UNAVAILABLE",
                      "No such file or directory (os error 2)", true);

  // A socket file that nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto address = socket_address(socket_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  expect_client_error(run({"see"}, socket_), "CONTROL_HOST_UNAVAILABLE",
                      "Connection refused (os error 111)", true);

  const std::string long_path = "/tmp/" + std::string(103, 'x');
  expect_client_error(run({"see"}, long_path), "CLIENT_FAILURE",
                      "control socket path is too long: 108 bytes, at most 107 are allowed", false);
}

TEST_F(Tesselwickctl, OversizedRequestIsRefusedBeforeWriting) {
  FakeServer server(socket_, frame(kReadyReply));
  // Control characters grow sixfold in JSON ("\u0001"), so the body passes 4 MiB while the
  // command line stays well below the kernel's argument limits.
  std::vector<std::string> args = {"type", "--text"};
  for (int i = 0; i < 8; ++i) args.emplace_back(100'000, '\x01');
  const auto r = run(args, socket_);
  server.finish();
  expect_client_error(r, "CLIENT_FAILURE", "control request exceeds the protocol frame limit",
                      false);
  EXPECT_TRUE(server.connected);
  EXPECT_EQ(server.received, "");
}

TEST_F(Tesselwickctl, CommandLineHandledWithoutTheServer) {
  const auto help = run({}, std::nullopt);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.substr(0, 31), "Tesselwick native computer use\n");
  EXPECT_EQ(help.err, "");

  const auto version = run({"--json", "--version", "see"}, std::nullopt);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(
      version.out,
      R"({"data":{"name":"tesselwickctl","protocolVersion":1,"version":"0.3.26"},"success":true})"
      "\n");

  expect_client_error(run({"Click"}, socket_), "CLIENT_FAILURE", "unknown command: Click", false);
  expect_client_error(run({"see", "\xC3\x28"}, socket_), "CLIENT_FAILURE",
                      "command-line argument 2 is not valid UTF-8", false);
}

}  // namespace
}  // namespace tw::ctl
