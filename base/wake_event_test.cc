#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/wake_event.h"

namespace tw {
namespace {

template <class Wake>
bool readable(const Wake& wake, int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD fd{static_cast<SOCKET>(wake.pollable()), POLLRDNORM, 0};
  return WSAPoll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLRDNORM) != 0;
#else
  pollfd fd{static_cast<int>(wake.pollable()), POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLIN) != 0;
#endif
}

TEST(WakeEvent, StaysRaisedUntilClearedHoweverOftenRaised) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.ok()) << wake.error().message;
  EXPECT_FALSE(readable(*wake, 0));
  wake->raise();
  wake->raise();
  EXPECT_TRUE(readable(*wake, 0));
  EXPECT_TRUE(readable(*wake, 0));
  wake->clear();
  EXPECT_FALSE(readable(*wake, 0));
  wake->clear();  // clearing a lowered event neither blocks nor fails
  EXPECT_FALSE(readable(*wake, 0));
}

TEST(WakeEvent, RaiseFromAnotherThreadEndsABlockedPoll) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.ok());
  std::jthread raiser([&] { wake->raise(); });
  EXPECT_TRUE(readable(*wake, -1));
}

TEST(WakeEvent, WaitEndsWhenRaisedAndOtherwiseWhenTheTimeIsUp) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.ok());
  EXPECT_FALSE(wake->wait(0));
  EXPECT_FALSE(wake->wait(10));
  {
    // However long the wait would be, the raise ends it.
    std::jthread raiser([&] { wake->raise(); });
    EXPECT_TRUE(wake->wait(3'600'000));
  }
  EXPECT_TRUE(wake->wait(0));  // still raised
  EXPECT_FALSE(WakeEvent().wait(0));
}

TEST(WakeEvent, MovedFromAndEmptyEventsAreHarmless) {
  auto created = WakeEvent::create();
  ASSERT_TRUE(created.ok());
  WakeEvent moved = std::move(*created);
  EXPECT_FALSE(created->valid());
  created->raise();
  created->clear();
  WakeEvent empty;
  empty.raise();
  moved.raise();
  EXPECT_TRUE(readable(moved, 0));
}

// A raise leaves the event raised until a clear that starts after it, also while other threads
// raise and clear it at once: a datagram the system refuses for a moment is sent again.
TEST(WakeEvent, NoRaiseIsLostWhileOthersRaiseAndClear) {
  auto wake = WakeEvent::create();
  ASSERT_TRUE(wake.ok());
  std::atomic<int> clears_started{0}, clears_ended{0}, lost{0};
  std::atomic<bool> raising{true};
  // Like the SSH server's connection: a poll that waits, then the clear.
  std::jthread clearer([&] {
    while (raising.load()) {
      (void)readable(*wake, 20);
      ++clears_started;
      wake->clear();
      ++clears_ended;
    }
  });
  {
    std::vector<std::jthread> raisers;
    for (int r = 0; r < 3; ++r) {
      raisers.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          const int ended = clears_ended.load();
          const int started = clears_started.load();
          wake->raise();
          // Only a clear under way or begun since may have taken the raise away.
          if (!readable(*wake, 0) && started == ended && clears_started.load() == started) {
            ++lost;
          }
        }
      });
    }
  }
  raising.store(false);
  EXPECT_EQ(lost.load(), 0);
}

// The waiter's loop as the SSH server runs it, against a raiser that never waits: once the raiser
// is done, a change the waiter has not seen must have left the event raised.
TEST(CoalescingWake, NoRaiseIsLostWhileTheWaiterDrains) {
  for (int round = 0; round < 500; ++round) {
    auto event = WakeEvent::create();
    ASSERT_TRUE(event.ok());
    CoalescingWake wake(std::move(*event));
    constexpr int kChanges = 2000;
    std::atomic<int> made{0};
    std::atomic<bool> done{false};
    std::jthread raiser([&] {
      for (int i = 1; i <= kChanges; ++i) {
        made.store(i);
        wake.raise();
      }
      done.store(true);
    });
    int seen = 0;
    while (seen < kChanges) {
      const bool finished = done.load();
      if (!readable(wake, finished ? 0 : 20)) {
        ASSERT_FALSE(finished) << "round " << round << ": change " << made.load()
                               << " raised nothing; the waiter saw " << seen;
        continue;
      }
      wake.drain();
      seen = made.load();
    }
  }
}

}  // namespace
}  // namespace tw
