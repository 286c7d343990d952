/*
 * Tests the Windows guard, where the lock is a named session mutex and the endpoint is a named
 * pipe. The tests cover holding and forwarding, release and retaking, and dropping junk or silent
 * clients. They also check that a mutex with no pipe server fails after the given attempts, and
 * that a mutex that denies access counts as a running instance. Each test gets a fresh name
 * because these objects outlive a single guard.
 */
#include <windows.h>

#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/runtime/single_instance.h"
#include "base/local_socket.h"
#include "base/wide_text.h"

namespace tw::runtime {
namespace {

class SingleInstance : public ::testing::Test {
 protected:
  // Names are machine-wide (pipe) and session-wide (mutex): one of its own per test.
  void SetUp() override {
    // The process id keeps separate test runs apart, and the counter keeps tests within one run
    // apart.
    static int counter = 0;
    name_ = "tesselwick-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
  }

  SingleInstanceOptions options(int attempts = 100) {
    SingleInstanceOptions o;
    o.name = name_;
    o.attempts = attempts;
    o.retry = std::chrono::milliseconds(10);
    return o;
  }

  struct Inbox {
    std::mutex mutex;
    std::vector<SecondLaunch> launches;
    SingleInstanceGuard::Handler handler() {
      return [this](SecondLaunch launch) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(launch));
      };
    }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return launches.size();
    }
  };

  std::string name_;
};

TEST_F(SingleInstance, TheFirstHoldsTheGuardAndLaterLaunchesAreForwarded) {
  Inbox inbox;
  SingleInstanceGuard first(options(), inbox.handler());
  ASSERT_EQ(*first.acquire({{"C:\\app.exe"}, "C:\\"}), InstanceRole::kPrimary);
  EXPECT_TRUE(first.held());
  // lock_path reports the mutex name, and socket_path reports the pipe name ending in "-" and the
  // session id.
  EXPECT_EQ(first.lock_path().string(), "Local\\" + name_);
  EXPECT_THAT(first.socket_path().string(), ::testing::StartsWith("\\\\.\\pipe\\" + name_ + "-"));

  // The quote, line feed and non-ASCII character must all survive the message round trip.
  const SecondLaunch launch{{"C:\\app.exe", "--open-at-login", "with \"quotes\"\n é"},
                            "C:\\Users\\user"};
  SingleInstanceGuard second(options(), [](SecondLaunch) { FAIL() << "not the holder"; });
  ASSERT_EQ(*second.acquire(launch), InstanceRole::kForwarded);
  EXPECT_FALSE(second.held());
  EXPECT_FALSE(*second.try_take());
  {
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.launches.size(), 1u);  // acknowledged only once handled
    EXPECT_EQ(inbox.launches[0], launch);
  }

  EXPECT_TRUE(first.release());
  EXPECT_FALSE(first.release());
  SingleInstanceGuard third(options(), inbox.handler());
  EXPECT_EQ(*third.acquire({{"C:\\app.exe"}, "C:\\"}), InstanceRole::kPrimary);
  // first cannot create the mutex while third's handle keeps it in existence.
  EXPECT_FALSE(*first.try_take());
  third.release();
  // Closing third's handle destroyed the mutex, so first creates it anew and listens again.
  EXPECT_TRUE(*first.try_take());
  SingleInstanceGuard fourth(options(), [](SecondLaunch) {});
  EXPECT_EQ(*fourth.acquire({{"C:\\app.exe"}, "C:\\"}), InstanceRole::kForwarded);
  // The two launches are second's and fourth's; third became the holder and forwarded nothing.
  EXPECT_EQ(inbox.count(), 2u);
}

TEST_F(SingleInstance, GarbageAndSilentPeersAreDroppedAndAHolderThatNeverAnswersIsAnError) {
  Inbox inbox;
  SingleInstanceGuard guard(options(), inbox.handler());
  ASSERT_EQ(*guard.acquire({{"C:\\app.exe"}, "C:\\"}), InstanceRole::kPrimary);
  const std::string pipe = guard.socket_path().string();
  for (const std::string junk : {"not json\n", "{\"arguments\":[1]}\n", "{\"cwd\":\"/\"}\n"}) {
    auto peer = connect_local(pipe);
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    ASSERT_EQ(*(*peer)->write_some(junk.data(), junk.size()), junk.size());
    char reply[8];
    auto got = (*peer)->read_some(reply, sizeof reply);
    // Either a read error or zero bytes counts as closed.
    EXPECT_TRUE(!got || *got == 0);  // closed without an answer
  }
  {
    // Connected and silent: cut off, and the holder serves the next launch.
    auto silent = connect_local(pipe);
    ASSERT_TRUE(silent.ok());
    SingleInstanceGuard later(options(), inbox.handler());
    EXPECT_EQ(*later.acquire({{"C:\\app.exe"}, "C:\\"}), InstanceRole::kForwarded);
  }
  // Only later's launch arrived; the junk lines added none.
  EXPECT_EQ(inbox.count(), 1u);

  // The mutex exists but nobody serves the pipe: the later launch gives up with a message.
  const std::string orphan_name = name_ + "-orphan";
  // A bare mutex with this name makes try_lock report that it exists, but no pipe server answers,
  // so every forward fails.
  HANDLE orphan = CreateMutexW(nullptr, FALSE, to_wide("Local\\" + orphan_name).c_str());
  ASSERT_NE(orphan, nullptr);
  SingleInstanceOptions stranded_options = options(3);
  stranded_options.name = orphan_name;
  SingleInstanceGuard stranded(stranded_options, inbox.handler());
  auto role = stranded.acquire({{"C:\\app.exe"}, "C:\\"});
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error().message, "Another Tesselwick instance holds Local\\" + orphan_name +
                                      " but does not answer on " + stranded.socket_path().string() +
                                      ".");
  CloseHandle(orphan);
  // The last handle is gone, so the mutex no longer exists and the same guard creates it and
  // becomes primary.
  EXPECT_EQ(*stranded.acquire({{"C:\\app.exe"}, "C:\\"}), InstanceRole::kPrimary);
}

TEST_F(SingleInstance, AMutexThatRefusesUsIsAnInstanceThatRuns) {
  // As an elevated instance's mutex once refused the user's normal launches.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The mutex gets a restrictive descriptor; the check below confirms it really refuses a plain
  // create.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;GA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE foreign = CreateMutexW(&attributes, FALSE, to_wide("Local\\" + name_).c_str());
  LocalFree(descriptor);
  ASSERT_NE(foreign, nullptr);
  HANDLE again = CreateMutexW(nullptr, FALSE, to_wide("Local\\" + name_).c_str());
  // If the system granted access anyway, the refused path cannot be exercised, so the test skips.
  if (again != nullptr) {
    CloseHandle(again);
    CloseHandle(foreign);
    GTEST_SKIP() << "this system does not check a mutex's DACL";
  }

  // Its holder answers on the pipe.
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  // The test serves the pipe itself, under the name the guard derives: the pipe prefix, the name,
  // "-" and the session id.
  auto server = create_local_server("\\\\.\\pipe\\" + name_ + "-" + std::to_string(session));
  ASSERT_TRUE(server.ok()) << server.error().message;
  // This thread reads one line and answers "ok" without parsing it.
  std::jthread holder([&] {
    auto peer = (*server)->accept(std::stop_token());
    if (!peer || !*peer) return;
    char buffer[4096];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto got = (**peer)->read_some(buffer, sizeof buffer);
      if (!got || *got == 0) return;
      line.append(buffer, *got);
    }
    (void)(**peer)->write_some("ok\n", 3);
  });
  // try_lock gets access denied and treats the mutex as existing, so acquire forwards to the
  // test's server.
  SingleInstanceGuard later(options(3), [](SecondLaunch) {});
  auto role = later.acquire({{"C:\\app.exe"}, "C:\\"});
  ASSERT_TRUE(role.ok()) << role.error().message;
  EXPECT_EQ(*role, InstanceRole::kForwarded);
  // The join happens before the mutex handle is closed, so the server is done first.
  holder.join();
  CloseHandle(foreign);
}

}  // namespace
}  // namespace tw::runtime
