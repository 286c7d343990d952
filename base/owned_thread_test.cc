#include "base/owned_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Holds threads that ignore their stop request until the test lets them go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Counts threads down to zero. Not std::latch: the atomic wait it is built on misses wake-ups
// in MinGW's library under wine, and the waiter then blocks for good.
struct Countdown {
  std::mutex mutex;
  std::condition_variable changed;
  int left;
  explicit Countdown(int n) : left(n) {}
  void count_down() {
    std::lock_guard lock(mutex);
    if (--left == 0) changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return left == 0; });
  }
};

void until_stopped(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::unique_lock lock(mutex);
  changed.wait(lock, stop, [] { return false; });
}

TEST(OwnedThread, StopAndJoinEndsAThreadThatWaitsForItsStop) {
  OwnedThread thread("waiter", until_stopped);
  EXPECT_FALSE(thread.finished());
  EXPECT_TRUE(thread.stop_and_join(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(thread.finished());
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(OwnedThread().stop_and_join(std::chrono::steady_clock::now()));
}

TEST(OwnedThread, AThreadPastItsDeadlineIsReportedAndStillJoinedLater) {
  Gate gate;
  OwnedThread thread("stubborn", [&](std::stop_token) { gate.wait(); });
  EXPECT_FALSE(thread.stop_and_join(std::chrono::steady_clock::now() + 20ms));
  EXPECT_TRUE(thread.running());
  gate.release();
  EXPECT_TRUE(thread.stop_and_join(ThreadDeadline::max()));
}

TEST(ThreadGroup, StopAndJoinEndsEveryThreadAndNamesTheLateOnes) {
  Gate gate;
  ThreadGroup group;
  Countdown waiters_ended(4);
  for (int i = 0; i < 4; ++i) {
    group.spawn("waiter", [&](std::stop_token stop) {
      until_stopped(stop);
      waiters_ended.count_down();
    });
  }
  group.spawn("stubborn", [&](std::stop_token) { gate.wait(); });
  // Only the stubborn one may be late, however slowly a loaded machine runs the others.
  group.request_stop();
  waiters_ended.wait();
  EXPECT_EQ(group.stop_and_join(std::chrono::steady_clock::now() + 1s),
            std::vector<std::string>{"stubborn"});
  EXPECT_EQ(group.size(), 1u);  // kept, so that it is joined once it ends
  gate.release();
  EXPECT_TRUE(group.stop_and_join(ThreadDeadline::max()).empty());
  EXPECT_EQ(group.size(), 0u);

  // Once stopping, a new thread starts with its stop already requested.
  std::atomic<bool> saw_stop{false};
  group.spawn("late", [&](std::stop_token stop) { saw_stop = stop.stop_requested(); });
  EXPECT_TRUE(group.stop_and_join(ThreadDeadline::max()).empty());
  EXPECT_TRUE(saw_stop);
}

TEST(ThreadGroup, FinishedThreadsAreJoinedOnTheNextSpawnAndLateSpawnsAreJoinedToo) {
  ThreadGroup group;
  for (int i = 0; i < 50; ++i) {
    OwnedThread quick("quick", [](std::stop_token) {});
    while (!quick.finished()) std::this_thread::yield();
    group.adopt(std::move(quick));
  }
  EXPECT_EQ(group.size(), 1u);

  // A thread that spawns into its group while the group is being stopped.
  std::atomic<bool> child_ran{false};
  group.spawn("parent", [&](std::stop_token stop) {
    until_stopped(stop);
    group.spawn("child", [&](std::stop_token) { child_ran = true; });
  });
  EXPECT_TRUE(group.stop_and_join(std::chrono::steady_clock::now() + 10s).empty());
  EXPECT_TRUE(child_ran);
  EXPECT_EQ(group.size(), 0u);
}

TEST(ThreadGroup, TheDestructorJoinsWhatAThreadSpawnsWhileTheGroupGoes) {
  std::atomic<bool> child_ran{false};
  {
    ThreadGroup group;
    group.spawn("parent", [&](std::stop_token stop) {
      until_stopped(stop);
      group.spawn("child", [&](std::stop_token) { child_ran = true; });
    });
  }
  EXPECT_TRUE(child_ran);
}

TEST(UnfinishedThreadsLine, OneLineNamingEveryThread) {
  EXPECT_EQ(unfinished_threads_line({}), "");
  EXPECT_EQ(unfinished_threads_line({"a", "b"}),
            "Tesselwick exits with threads still running: a, b");
}

}  // namespace
}  // namespace tw
