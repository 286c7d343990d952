/*
 * Tests the POSIX guard in a private temporary folder. They check that one guard becomes the
 * holder and later guards forward to it, and that a stale socket file is replaced. They also check
 * that malformed lines get no reply and that a held lock with nobody listening makes acquire fail
 * with its message. Inbox collects, under its mutex, what a holder's handler receives.
 */
#include "app/runtime/single_instance.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace tw::runtime {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-single"};
  void SetUp() override { folder_ = temp_.path(); }

  // 100 attempts with a 10 ms retry give a forwarding guard roughly a second of retries;
  // options(3) makes the failure case quick.
  SingleInstanceOptions options(int attempts = 100) {
    SingleInstanceOptions o;
    o.folder = folder_;
    o.name = "tesselwick-test";
    o.attempts = attempts;
    o.retry = std::chrono::milliseconds(10);
    return o;
  }

  // Records forwarded launches.
  struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<SecondLaunch> launches;
    SingleInstanceGuard::Handler handler() {
      return [this](SecondLaunch launch) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(launch));
        arrived.notify_all();
      };
    }
  };

  fs::path folder_;
};

TEST_F(SingleInstance, TheFirstHoldsTheGuardAndLaterLaunchesAreForwarded) {
  Inbox inbox;
  SingleInstanceGuard first(options(), inbox.handler());
  ASSERT_EQ(*first.acquire({{"/opt/app"}, "/"}), InstanceRole::kPrimary);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.lock_path(), folder_ / "tesselwick-test.lock");
  EXPECT_TRUE(fs::is_socket(folder_ / "tesselwick-test.sock"));

  // The quote and line feed survive only if launch_message encodes them, since the holder reads
  // just up to the first raw line feed.
  const SecondLaunch launch{{"/opt/app", "--open-at-login", "with \"quotes\"\n"}, "/home/user"};
  SingleInstanceGuard second(options(), [](SecondLaunch) { FAIL() << "not the holder"; });
  // flock belongs to the open file description, so a second guard in this same process conflicts
  // as another process would.
  ASSERT_EQ(*second.acquire(launch), InstanceRole::kForwarded);
  EXPECT_FALSE(second.held());
  EXPECT_FALSE(*second.try_take());
  {
    std::lock_guard lock(inbox.mutex);
    // forward returns only after "ok", which is written after the handler ran, so the launch is
    // already recorded without waiting.
    ASSERT_EQ(inbox.launches.size(), 1u);  // acknowledged only once handled
    EXPECT_EQ(inbox.launches[0], launch);
  }

  // Released: the socket is gone and the next one becomes the holder.
  EXPECT_TRUE(first.release());
  // Already released, so the call returns false.
  EXPECT_FALSE(first.release());
  EXPECT_FALSE(fs::exists(folder_ / "tesselwick-test.sock"));
  SingleInstanceGuard third(options(), inbox.handler());
  EXPECT_EQ(*third.acquire({{"/opt/app"}, "/"}), InstanceRole::kPrimary);
  // And the first can take it again only once the third has let go.
  EXPECT_FALSE(*first.try_take());
  third.release();
  EXPECT_TRUE(*first.try_take());
  EXPECT_TRUE(fs::is_socket(folder_ / "tesselwick-test.sock"));
}

TEST_F(SingleInstance, ALeftoverSocketOfADeadHolderIsReplaced) {
  // A socket file nobody listens on, and a free lock.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder_ / "tesselwick-test.sock").string();
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);

  Inbox inbox;
  SingleInstanceGuard guard(options(), inbox.handler());
  ASSERT_EQ(*guard.acquire({{"/opt/app"}, "/"}), InstanceRole::kPrimary);
  SingleInstanceGuard later(options(), inbox.handler());
  // A forwarded result shows the holder removed the leftover file and bound its own.
  EXPECT_EQ(*later.acquire({{"/opt/app", "again"}, "/"}), InstanceRole::kForwarded);
}

TEST_F(SingleInstance, GarbageOnTheSocketIsIgnoredAndAHolderThatNeverAnswersIsAnError) {
  Inbox inbox;
  SingleInstanceGuard guard(options(), inbox.handler());
  ASSERT_EQ(*guard.acquire({{"/opt/app"}, "/"}), InstanceRole::kPrimary);
  // The lines are not JSON, a non-string argument, and no arguments; parse_launch_message is
  // expected to reject each one.
  for (const std::string& junk : {std::string("not json\n"), std::string("{\"arguments\":[1]}\n"),
                                  std::string("{\"cwd\":\"/\"}\n")}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = guard.socket_path().string();
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    char reply[8];
    // A read of 0 is end of stream: the holder closed the connection without writing.
    EXPECT_EQ(read(fd, reply, sizeof reply), 0);  // closed without an answer
    close(fd);
  }
  EXPECT_TRUE(inbox.launches.empty());
  SingleInstanceGuard later(options(), inbox.handler());
  EXPECT_EQ(*later.acquire({{"/opt/app"}, "/"}), InstanceRole::kForwarded);
  // The handler ran before the "ok" that completed acquire.
  EXPECT_EQ(inbox.launches.size(), 1u);

  // The lock held, but nobody listening: the later launch gives up with a message.
  ASSERT_EQ(unlink(guard.socket_path().c_str()), 0);
  SingleInstanceGuard stranded(options(3), inbox.handler());
  auto role = stranded.acquire({{"/opt/app"}, "/"});
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error().message, "Another Tesselwick instance holds " +
                                      guard.lock_path().string() + " but does not answer on " +
                                      guard.socket_path().string() + ".");
}

}  // namespace
}  // namespace tw::runtime
