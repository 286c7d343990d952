// The probe's client run against stand-in clients: small scripts with a chosen exit code and
// standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/control/computer_use.h"
#include "app/control/computer_use_fake.h"
#include "tests/support/temp_dir.h"

namespace tw::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;

class StubClients : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-stub-client"};
  void SetUp() override { dir_ = temp_.path().string(); }

  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    if (executable) chmod(path.c_str(), 0755);
    return path;
  }

  NativeControlStatus probe(const std::string& client, std::chrono::milliseconds deadline = 30s) {
    ProbeSettings settings;
    settings.client_path = [client] { return Result<std::string>(client); };
    settings.pipe_name = [] { return std::string("/run/test/tesselwick-control-1"); };
    settings.client_deadline = deadline;
    return probe_native_control(lock_, bridge_, settings);
  }

  std::string dir_;
  FakeBridge bridge_{kBridgeStateReady};
  ProbeLock lock_;
};

TEST_F(StubClients, OutcomeOfTheClientRun) {
  struct Case {
    const char* body;
    NativeControlStatus status;
  } cases[] = {
      {"echo '{\"success\":true}'; echo noise >&2; exit 0", NativeControlStatus::ready()},
      // The application answered success false: printed on standard output only.
      {"echo '{\"success\":false}'; exit 1",
       NativeControlStatus::failed("Tesselwick native control is not responding")},
      {"printf ' \\t\\n' >&2; exit 1",
       NativeControlStatus::failed("Tesselwick native control is not responding")},
      {"printf '  {\"error\":{\"code\":\"CLIENT_FAILURE\"}}\\n' >&2; exit 1",
       NativeControlStatus::failed("{\"error\":{\"code\":\"CLIENT_FAILURE\"}}")},
      {"printf 'bad \\377\\360\\237 end\\302\\240\\n' >&2; exit 2",
       NativeControlStatus::failed("bad \xEF\xBF\xBD\xEF\xBF\xBD end")},
      // What the client is given: its arguments and the pipe variable.
      {"echo \"$#:$*:$TESSELWICK_BRIDGE_SOCKET\" >&2; exit 3",
       NativeControlStatus::failed("3:bridge status --json:/run/test/tesselwick-control-1")},
      {"kill -KILL $$", NativeControlStatus::failed("Tesselwick native control is not responding")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(probe(script("client" + std::to_string(n++), c.body)), c.status);
  }
  EXPECT_TRUE(bridge_.calls().empty());
}

TEST_F(StubClients, ClientThatCannotStart) {
  EXPECT_EQ(probe(script("plain-file", "exit 0", false)),
            NativeControlStatus::failed("Permission denied (os error 13)"));
  EXPECT_EQ(probe(dir_ + "/gone"),
            NativeControlStatus::failed("No such file or directory (os error 2)"));
}

// The client's standard input is the application's own, not a pipe of the probe: the stand-in
// compares its input with the file this test puts there.
TEST_F(StubClients, ClientKeepsTheApplicationsStandardInput) {
  const std::string input = dir_ + "/input";
  std::ofstream(input) << "application input\n";
  struct stat file {};
  ASSERT_EQ(stat(input.c_str(), &file), 0);
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  const int opened = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(dup2(opened, 0), 0);
  close(opened);
  const auto status = probe(script(
      "stdin", "[ \"$(stat -L -c %d:%i /dev/stdin)\" = " + std::to_string(file.st_dev) + ":" +
                   std::to_string(file.st_ino) + " ] || { echo redirected >&2; exit 1; }"));
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(status, NativeControlStatus::ready());
}

TEST_F(StubClients, HungClientIsKilledAtTheDeadline) {
  const std::string pid_file = dir_ + "/pid";
  // Long enough for a loaded machine to start the shell and write its id before the kill.
  const auto status = probe(script("hung", "echo $$ > " + pid_file + "; exec sleep 100"), 2s);
  EXPECT_EQ(status, NativeControlStatus::failed("Tesselwick native control is not responding"));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Reaped by the probe: no process of that id is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  // The lock is free again for the next probe.
  EXPECT_EQ(probe(script("quick", "exit 0")), NativeControlStatus::ready());
}

TEST_F(StubClients, ConcurrentStatusCallsRunOneProbeAfterTheOther) {
  // The stand-in fails when another run of it is in progress.
  const std::string client =
      script("exclusive", "mkdir " + dir_ + "/busy || exit 9; sleep 0.2; rmdir " + dir_ + "/busy");
  auto state = create_computer_use_state();
  ProbeSettings settings;
  settings.client_path = [client] { return Result<std::string>(client); };
  settings.pipe_name = [] { return std::string("unused"); };
  std::string first, second;
  {
    std::jthread a([&] { first = get_computer_use_status(state, bridge_, settings).dump(); });
    std::jthread b([&] { second = get_computer_use_status(state, bridge_, settings).dump(); });
  }
  const std::string ready = native_control_status_json(NativeControlStatus::ready()).dump();
  EXPECT_EQ(first, ready);
  EXPECT_EQ(second, ready);
}

}  // namespace
}  // namespace tw::control
