// The real tesselwickctl against a running tesselwick_app, on a private X display and a private
// runtime folder.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/json.h"
#include "tests/support/app_under_test.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using tw::protocol::frame;
using tw::protocol::frame_header;
using tw::protocol::Json;
using tw::testing::wait_until;

// Paths supplied by the build as macros.
constexpr const char* kAppPath = TESSELWICK_APP_PATH;
constexpr const char* kCtlPath = TESSELWICKCTL_PATH;

// `exit_code` is the process's exit status, or 128 plus the signal number when a signal ended it.
struct RunResult {
  pid_t pid = -1;
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Starts a program with exactly `env`, its standard output and error on pipes.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out[2], int err[2], std::optional<Identity> as = std::nullopt) {
  // The pipes are close-on-exec, so the child's originals close at execve. The copies that dup2
  // makes on 1 and 2 do not carry that flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execve needs null-terminated argument and environment arrays, hence the trailing null
  // pointers.
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Standard input reads /dev/null, so the program sees end of input at once.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Groups and group id are dropped before the user id, because after setuid the process could
    // no longer change them. Exit code 126 marks a failed identity change and 127 a failed exec.
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) {
      _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent closes its write ends so that drain sees end of file once the child's copies close.
  close(out[1]);
  close(err[1]);
  return pid;
}

// Reads both pipes until each reaches end of file or fails. Serving both keeps the child from
// blocking on one full pipe while the other is waited on.
void drain(int out, int err, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // An interrupted poll is retried. Any other poll error ends draining with what was read so
    // far.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_text : err_text).append(buffer, static_cast<std::size_t>(n));
      } else {
        // A read of 0 or an error closes that end, and the negative fd makes poll skip it from
        // then on.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Retries waitpid when interrupted. A child killed by SIGTERM (15) reports 143.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::optional<Identity> as = std::nullopt) {
  int out[2], err[2];
  RunResult result;
  result.pid = start_program(argv, env, out, err, as);
  // Output is drained before waiting, so a child that writes a lot is not blocked while the parent
  // waits for it to exit.
  drain(out[0], err[0], result.out, result.err);
  result.exit_code = wait_exit(result.pid);
  return result;
}

// Connects, sends the bytes, optionally ends its side, and returns all it gets back until the
// application closes the connection.
std::string raw_exchange(const std::string& path, const std::string& bytes, bool end_writes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. Sending
    // stops at the first failure.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Shutting down the write side gives the application end of stream, which is how the cut-short
  // cases end their input.
  if (end_writes) shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;  // end, or a reset of a connection closed with unread bytes
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return received;
}

// The body of a single reply frame, or nothing when the bytes are not exactly one frame.
std::optional<Json> reply_of(const std::string& received) {
  // The limit of ~0u accepts any announced length here. The size check below also rejects any
  // bytes beyond the one frame.
  const auto scan = tw::protocol::scan_control_frame(received, ~0u);
  if (scan.state != tw::protocol::FrameScan::State::kComplete ||
      received.size() != tw::protocol::kFrameHeaderBytes + scan.body.size()) {
    return std::nullopt;
  }
  return Json::parse(scan.body);
}

// Replaces the client's request id (its pid, a hyphen, nanoseconds) after checking its form.
std::string with_id_masked(const std::string& text, pid_t client) {
  // The optional space matches both compact and pretty output. Group 1 is the client's pid, group
  // 2 the time part.
  static const std::regex id(R"re("requestId": ?"(\d+)-(\d+)")re");
  std::smatch m;
  if (!std::regex_search(text, m, id)) return text;
  EXPECT_EQ(m[1].str(), std::to_string(client));
  EXPECT_GT(m[2].str().size(), 15u);  // nanoseconds since 1970
  // The replacement keeps the output's own spacing after the colon, so masked text still matches
  // expected compact or pretty lines.
  const std::string colon = text.find("\"requestId\": ") != std::string::npos ? ": " : ":";
  return std::regex_replace(text, id, "\"requestId\"" + colon + "\"<id>\"");
}

// The application of a user whose folders are `folders`, on that display and the test
// process's private session bus (the application's tray lives there).
std::unique_ptr<tw::testing::AppUnderTest> start_app(const tw::testing::XDisplay& display,
                                                     const tw::testing::AppFolders& folders) {
  // The application gets an environment built from its folders, the display name and this
  // process's session bus address.
  return std::make_unique<tw::testing::AppUnderTest>(
      kAppPath, folders,
      tw::testing::AppUnderTest::Options{
          {},
          tw::testing::app_environment(folders, display.name(),
                                       std::getenv("DBUS_SESSION_BUS_ADDRESS"))});
}

const std::string kClientFix =
    "Run `tesselwickctl bridge status --json`, preserve this error message, and do not retry a "
    "mutation without inspecting current state.";
const std::string kEngineFix =
    "Capture or list the current desktop state, use exact fresh identifiers or coordinates, and "
    "verify the result before retrying.";

// Builds the exact stderr line the client prints for an error it raises itself, with requestId
// "client" and a trailing newline. The parts are pasted in raw, so they must need no JSON
// escaping.
std::string client_error(const std::string& code, const std::string& message,
                         const std::string& fix, bool retryable) {
  return R"({"data":null,"debugLogs":[],"error":{"code":")" + code +
         R"(","details":null,"message":")" + message + R"(","recommendedFix":")" + fix +
         R"(","retryable":)" + (retryable ? "true" : "false") +
         R"(},"requestId":"client","success":false})" + "\n";
}

class ControlEndToEnd : public ::testing::Test {
 protected:
  // Builds one display, bus, folder set and application for the whole suite. The display and
  // folders must exist before the application starts. The socket path comes from the folders and
  // the application's pid.
  static void SetUpTestSuite() {
    display_ = new tw::testing::XDisplay(false);
    bus_ = new tw::testing::SessionBus();
    folders_ = new tw::testing::AppFolders();
    app_ = start_app(*display_, *folders_).release();
    socket_ = folders_->control_socket(app_->pid()).string();
    // A loaded machine can take many seconds to bring up the web view and the keyring.
    ASSERT_TRUE(wait_until(
        [] {
          return ctl({"bridge", "status", "--json"}).exit_code == 0;
        },
        60))
        << "the application never answered on " << socket_ << ": " << app_->err();
  }

  // Deletes in reverse order of creation, so the application stops before its folders, bus and
  // display go.
  static void TearDownTestSuite() {
    delete app_;
    delete folders_;
    delete bus_;
    delete display_;
  }

  // The client sees only PATH and the socket variable. A test can point it at another socket.
  static RunResult ctl(const std::vector<std::string>& args,
                       std::optional<std::string> socket = std::nullopt) {
    std::vector<std::string> argv{kCtlPath};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    env.push_back("TESSELWICK_BRIDGE_SOCKET=" + socket.value_or(socket_));
    return run(argv, env);
  }

  static tw::testing::XDisplay* display_;
  static tw::testing::SessionBus* bus_;
  static tw::testing::AppFolders* folders_;
  static tw::testing::AppUnderTest* app_;
  static std::string socket_;
};

tw::testing::XDisplay* ControlEndToEnd::display_ = nullptr;
tw::testing::SessionBus* ControlEndToEnd::bus_ = nullptr;
tw::testing::AppFolders* ControlEndToEnd::folders_ = nullptr;
tw::testing::AppUnderTest* ControlEndToEnd::app_ = nullptr;
std::string ControlEndToEnd::socket_;

TEST_F(ControlEndToEnd, ClientCommandLinesAgainstTheRunningApplication) {
  const std::string workflow =
      "Capture the desktop or list windows, act with current screen coordinates or an exact "
      "window ID, then capture again to verify.";
  // The expected help lists 29 command words, one per indented line. It is printed both with no
  // arguments and for `learn --help`.
  std::string help =
      "Tesselwick native computer use\nUsage: tesselwickctl <command> [options]\n\nCommands:\n";
  for (const char* word :
       {"bridge",    "permissions", "screen",  "image", "capture",    "see",    "verify",  "click",
        "type",      "set-value",   "action",  "press", "scroll",     "paste",  "drag",    "move",
        "window",    "menu",        "menubar", "app",   "dock",       "dialog", "browser", "space",
        "clipboard", "clean",       "tools",   "learn", "completions"}) {
    help += std::string("  ") + word + "\n";
  }
  help += "\nUse --json or --json-output for compact structured output.\n";

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"},
       0,
       "{\n  \"data\": {\n    \"name\": \"tesselwickctl\",\n    \"protocolVersion\": 1,\n    "
       "\"version\": \"0.3.26\"\n  },\n  \"success\": true\n}\n",
       ""},
      {{"--json", "--version"},
       0,
       R"({"data":{"name":"tesselwickctl","protocolVersion":1,"version":"0.3.26"},"success":true})"
       "\n",
       ""},
      {{}, 0, help, ""},
      {{"learn", "--help"}, 0, help, ""},
      {{"bridge", "status", "--json"},
       0,
       R"({"data":{"engine":"tesselwick-native-windows","platform":"windows","protocolVersion":1,)"
       R"("state":"ready","version":"0.3.26"},"debugLogs":[],"error":null,"requestId":"<id>",)"
       R"("success":true})"
       "\n",
       ""},
      {{"learn"},
       0,
       "{\n  \"data\": {\n    \"platform\": \"windows\",\n    \"workflow\": \"" + workflow +
           "\"\n  },\n  \"debugLogs\": [],\n  \"error\": null,\n  \"requestId\": \"<id>\",\n  "
           "\"success\": true\n}\n",
       ""},
      // Unknown to the client: refused before anything is sent.
      {{"Click"},
       1,
       "",
       client_error("CLIENT_FAILURE", "unknown command: Click", kClientFix, false)},
      // Known to the client, not routed by the engine: the engine's reply, exit 1.
      {{"verify", "--json"},
       1,
       R"({"data":null,"debugLogs":[],"error":{"code":"COMMAND_UNSUPPORTED","details":null,)"
       R"("message":"`tesselwickctl verify` is not available in the Windows native engine",)"
       R"("recommendedFix":")" +
           kEngineFix + R"(","retryable":false},"requestId":"<id>","success":false})" + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = ctl(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Masks the request id after checking that its prefix is this client's pid.
    EXPECT_EQ(with_id_masked(r.out, r.pid), c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ControlEndToEnd, ClientWithoutAReachableApplication) {
  const tw::testing::TempDir temp("tw-e2e-stale");
  const std::string folder = temp.path().string();
  // Binding creates the socket file and closing leaves it behind with no listener, so connecting
  // to it is refused.
  const std::string stale = folder + "/tesselwick-control-1";
  {
    // Bound and closed: a file nobody answers on.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const std::string host_fix =
      "Open Tesselwick, then rerun `tesselwickctl bridge status --json` before retrying the "
      "requested action.";

  // No socket variable at all: the client reports on stderr, with nothing on stdout.
  const RunResult unset = run({kCtlPath, "bridge", "status", "--json"}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, client_error("BRIDGE_SOCKET_NOT_CONFIGURED",
                                    "TESSELWICK_BRIDGE_SOCKET is not configured",
                                    "Run the bundled CLI through Tesselwick's authorized SSH "
                                    "shell, or set TESSELWICK_BRIDGE_SOCKET to the socket "
                                    "exported by the running desktop app.",
                                    false));

  struct Case {
    std::string socket;
    std::string message;
  };
  // A missing path and a dead socket both report CONTROL_HOST_UNAVAILABLE, marked retryable, with
  // the OS error text as the message.
  for (const Case& c : {Case{folder + "/missing", "No such file or directory (os error 2)"},
                        Case{stale, "Connection refused (os error 111)"}}) {
    const RunResult r = ctl({"learn"}, c.socket);
    EXPECT_EQ(r.exit_code, 1) << c.socket;
    EXPECT_EQ(r.out, "") << c.socket;
    EXPECT_EQ(r.err, client_error("CONTROL_HOST_UNAVAILABLE", c.message, host_fix, true));
  }
}

TEST_F(ControlEndToEnd, MalformedFramesEndTheirConnectionOnlyAndLimitsHold) {
  // A request of exactly the limit is answered: BridgeTest checks it under a deadline of its own,
  // since the application's would cut a 4 MiB transfer short on a loaded machine.
  const std::string learn = R"({"command":"learn","requestId":"r"})";

  struct Case {
    const char* what;
    std::string bytes;
    bool end_writes;
    std::optional<std::string> request_id;  // nothing: no reply at all
  };
  // Each case without a request id expects the application to close the connection without sending
  // a byte. 4,194,305 is one over the request limit. The cut-short body announces 40 bytes but
  // sends 35.
  const std::vector<Case> cases = {
      {"length 0", frame_header(0), false, std::nullopt},
      {"length one above the limit", frame_header(4'194'305), false, std::nullopt},
      {"header cut short", frame_header(20).substr(0, 3), true, std::nullopt},
      {"body cut short", frame_header(40) + learn, true, std::nullopt},
      {"not JSON", frame("{\"command\":"), false, std::nullopt},
      {"trailing letter", frame(learn + "x"), false, std::nullopt},
      {"second value", frame(learn + learn), false, std::nullopt},
      {"NUL and garbage after the value", frame(learn + std::string("\0garbage{", 9)), false,
       std::nullopt},
      {"number out of range", frame(R"({"command":"learn","requestId":"r","n":1e400})"), false,
       std::nullopt},
      {"trailing white space", frame(learn + " \t\r\n"), false, "r"},
      {"no request id, another protocol version",
       frame(R"({"command":"learn","protocolVersion":2})"), false, "windows-bridge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string received = raw_exchange(socket_, c.bytes, c.end_writes);
    if (!c.request_id) {
      EXPECT_EQ(received.size(), 0u);
      continue;
    }
    const auto reply = reply_of(received);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["success"], true);
    EXPECT_EQ((*reply)["requestId"], *c.request_id);
    EXPECT_EQ((*reply)["data"]["platform"], "windows");
  }
  // After every bad connection the application is still running and answering.
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(ctl({"bridge", "status", "--json"}).exit_code, 0);
}

TEST_F(ControlEndToEnd, ConnectionsAreServedIndependently) {
  // A client that has connected and sent half a header holds its own connection only.
  const int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_.c_str());
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      frame(R"({"arguments":["status"],"command":"bridge","requestId":"a"})");
  ASSERT_EQ(send(idle, request.data(), 2, MSG_NOSIGNAL), 2);

  // Two clients at the same time, while the first connection is still open.
  int out_a[2], err_a[2], out_b[2], err_b[2];
  const std::vector<std::string> env{"TESSELWICK_BRIDGE_SOCKET=" + socket_};
  const pid_t a = start_program({kCtlPath, "bridge", "status", "--json"}, env, out_a, err_a);
  const pid_t b = start_program({kCtlPath, "learn", "--json"}, env, out_b, err_b);
  RunResult ra, rb;
  // Both clients are already running, so draining one after the other still lets them run at the
  // same time.
  drain(out_a[0], err_a[0], ra.out, ra.err);
  drain(out_b[0], err_b[0], rb.out, rb.err);
  EXPECT_EQ(wait_exit(a), 0) << ra.err;
  EXPECT_EQ(wait_exit(b), 0) << rb.err;
  EXPECT_NE(ra.out.find(R"("state":"ready")"), std::string::npos);
  EXPECT_NE(rb.out.find(R"("platform":"windows")"), std::string::npos);

  // The rest of the half-sent frame still gets its own reply, read until the application closes
  // the connection.
  ASSERT_EQ(send(idle, request.data() + 2, request.size() - 2, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() - 2));
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = recv(idle, buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(idle);
  const auto reply = reply_of(received);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["requestId"], "a");
  EXPECT_EQ((*reply)["data"]["state"], "ready");
}

TEST_F(ControlEndToEnd, TheLargestScrollLeavesOtherRequestsAnswered) {
  // The largest accepted count, with a status request behind it on the control thread.
  int out_s[2], err_s[2], out_b[2], err_b[2];
  const std::vector<std::string> env{"TESSELWICK_BRIDGE_SOCKET=" + socket_};
  const pid_t scroll =
      start_program({kCtlPath, "scroll", "--ticks", "17895697", "--json"}, env, out_s, err_s);
  const pid_t status = start_program({kCtlPath, "bridge", "status", "--json"}, env, out_b, err_b);
  RunResult rs, rb;
  // The status reply is drained first and must arrive while the scroll request may still be
  // running.
  drain(out_b[0], err_b[0], rb.out, rb.err);
  drain(out_s[0], err_s[0], rs.out, rs.err);
  EXPECT_EQ(wait_exit(status), 0) << rb.err;
  EXPECT_EQ(wait_exit(scroll), 0) << rs.err;
  EXPECT_NE(rb.out.find(R"("state":"ready")"), std::string::npos) << rb.out;
  // What was scrolled, not what was asked.
  EXPECT_NE(rs.out.find(R"("data":{"outcome":"unverifiable","ticks":1000})"), std::string::npos)
      << rs.out;
}

TEST_F(ControlEndToEnd, ClientOfAnotherUserIsRefused) {
  // Running the client as another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const Identity other{nobody->pw_uid, nobody->pw_gid};

  // The client binary where the other user can run it.
  const tw::testing::TempDir temp("tw-e2e-bin");
  const std::string bin = temp.path().string();
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  const std::string ctl_copy = bin + "/tesselwickctl";
  // The copy sits in a 0755 folder with a 0755 mode, so the other user can run it.
  fs::copy_file(kCtlPath, ctl_copy);
  ASSERT_EQ(chmod(ctl_copy.c_str(), 0755), 0);
  const std::vector<std::string> argv{ctl_copy, "bridge", "status", "--json"};
  const std::vector<std::string> env{"TESSELWICK_BRIDGE_SOCKET=" + socket_};

  // The folder and file modes keep the other user out.
  const RunResult shut_out = run(argv, env, other);
  EXPECT_EQ(shut_out.exit_code, 1);
  EXPECT_EQ(shut_out.out, "");
  EXPECT_EQ(shut_out.err,
            client_error("CLIENT_FAILURE", "Permission denied (os error 13)", kClientFix, false));

  // With the modes opened up, the peer check closes the connection without a reply.
  const std::string root = folders_->root().string();
  const std::string runtime = folders_->runtime().string();
  ASSERT_EQ(chmod(root.c_str(), 0711), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  const RunResult refused = run(argv, env, other);
  // The modes are restored right after the run, before any check below can fail and leave them
  // open.
  ASSERT_EQ(chmod(socket_.c_str(), 0600), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  // Depending on whether the client wrote before the close, its write or its read fails.
  const Json refusal = Json::parse(refused.err);
  EXPECT_EQ(refusal["error"]["code"], "CLIENT_FAILURE");
  // Any one of these three failures counts as a refusal.
  EXPECT_THAT(refusal["error"]["message"].get<std::string>(),
              ::testing::AnyOf("failed to fill whole buffer", "Broken pipe (os error 32)",
                               "Connection reset by peer (os error 104)"));

  // The owner's client still gets answers after the refusal.
  EXPECT_EQ(ctl({"bridge", "status", "--json"}).exit_code, 0);
}

// Its own application each time: the signals end it.
TEST(ControlApplication, ServesSilentlyUntilSignalledThenExitsCleanly) {
  tw::testing::XDisplay display(false);
  tw::testing::SessionBus bus;
  // A fresh application for each signal, because the signal ends it.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const tw::testing::AppFolders folders;
    const auto app = start_app(display, folders);
    const std::string socket = folders.control_socket(app->pid()).string();
    const std::vector<std::string> env{"TESSELWICK_BRIDGE_SOCKET=" + socket};
    ASSERT_TRUE(wait_until([&] {
      return run({kCtlPath, "bridge", "status", "--json"}, env).exit_code == 0;
    }));
    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    // Only the owner may read or write the socket.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    app->signal(signal_number);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(app->out(), "");
    EXPECT_EQ(app->err(), "");
    // symlink_status also catches a dangling link left where the socket was.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  }
}

}  // namespace
