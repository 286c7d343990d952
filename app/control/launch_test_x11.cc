// App launch and typed navigation on a real X desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/control/dispatch.h"
#include "app/control/launch_api.h"
#include "protocol/envelope.h"
#include "tests/support/x_display.h"

namespace tw::control {
namespace {

// Builds a control request from the command and its arguments and runs it through
// dispatch_control_request on the platform desktop, returning the reply envelope.
Json request(std::string command, std::vector<std::string> arguments) {
  return dispatch_control_request(
      protocol::control_request("t", std::move(command), std::move(arguments)), platform_desktop());
}

TEST(LaunchX11, OpenStartsXtermOnceThenReportsTheRunningOne) {
  tw::testing::XDisplay x;
  // The first open must start a new xterm: launched is true and every window it already reports
  // belongs to the new pid.
  const Json first = request("app", {"open", "--name", "xterm"});
  ASSERT_TRUE(first["success"].get<bool>()) << first.dump();
  const Json& started = first["data"];
  EXPECT_EQ(started["launched"], true);
  const int pid = started["pid"].get<int>();
  ASSERT_GT(pid, 0);
  for (const Json& w : started["windows"]) EXPECT_EQ(w["pid"], pid);
  // On a loaded machine the window can map after the launch stopped watching; the second
  // request finds the running program by its window, so wait for it.
  ASSERT_TRUE(tw::testing::wait_until([&] {
    const Json list = request("window", {"list"});
    for (const Json& w : list["data"]["windows"]) {
      if (w["pid"] == pid) return true;
    }
    return false;
  }));

  // The second open must find the running xterm rather than start another: same pid, launched
  // false, and its first window matches the first reply's when that reply listed any.
  const Json second = request("app", {"open", "--name", "xterm"});
  ASSERT_TRUE(second["success"].get<bool>()) << second.dump();
  EXPECT_EQ(second["data"]["launched"], false);
  EXPECT_EQ(second["data"]["pid"], pid);
  ASSERT_FALSE(second["data"]["windows"].empty()) << second.dump();
  if (!started["windows"].empty()) {
    EXPECT_EQ(second["data"]["windows"][0]["windowId"], started["windows"][0]["windowId"]);
  }
  // Stops the xterm the first request started.
  kill(pid, SIGTERM);
}

TEST(LaunchX11, NavigateTypesTheAddressIntoTheWindow) {
  tw::testing::XDisplay x;
  // The file name carries this process's id so parallel runs do not share it, and it is removed
  // first so text left by an earlier run cannot match.
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("tw-navigate-" + std::to_string(getpid()));
  std::filesystem::remove(out);
  // The xterm runs cat into the file, so whatever keystrokes reach the terminal land in it
  // unchanged.
  x.spawn({"xterm", "-T", "navigate-target", "-e", "sh", "-c", "cat > " + out.string()});
  std::string id;
  ASSERT_TRUE(tw::testing::wait_until([&] {
    const Json list = request("window", {"list"});
    for (const Json& w : list["data"]["windows"]) {
      // The id is kept as a decimal string because navigate takes it as a command argument; an
      // empty id keeps the wait going.
      if (w["title"] == "navigate-target") id = std::to_string(w["windowId"].get<std::int64_t>());
    }
    return !id.empty();
  }));
  const std::string url = "https://example.test/path?q=1";
  const Json reply = request("browser", {"navigate", "--window-id", id, "--url", url});
  ASSERT_TRUE(reply["success"].get<bool>()) << reply.dump();
  EXPECT_EQ(reply["data"]["windowId"].get<std::int64_t>(), std::stoll(id));
  // Ctrl+L reaches the terminal as a form feed, then the address and the Enter.
  const std::string expected = "\f" + url + "\n";
  std::string text;
  // Rereads the whole file until it equals the expected bytes; text holds the last read so a
  // timeout shows what did arrive.
  EXPECT_TRUE(tw::testing::wait_until([&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return text == expected;
  })) << text;
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace tw::control
