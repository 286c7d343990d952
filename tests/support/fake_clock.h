#pragma once
// The connector's clock under a test's hand: time moves only when a sleep asks for it or the
// test calls advance(), and every wait on it is counted, so a test waits for the code under test
// to be waiting instead of sleeping itself.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "app/connector/clock.h"

namespace tw::testing {

class FakeClock final : public connector::ConnectorClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Takes no time of anyone else's: the sleeper moves the clock on by what it asked for.
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration.count());
    }
    advance(duration);
  }

  bool wait_for(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                std::stop_token stop, std::chrono::milliseconds limit,
                const std::function<bool()>& done) override {
    std::uint64_t id = 0;
    TimePoint deadline;
    {
      std::lock_guard own(mutex_);
      id = ++begun_;
      limits_.push_back(limit);
      const auto room =
          std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - now_);
      deadline = limit >= room ? TimePoint::max() : now_ + limit;
      waiters_[id] = {&changed, lock.mutex(), now_};
    }
    events_.notify_all();
    const bool result = changed.wait(lock, stop, [&] {
      if (done()) return true;
      std::lock_guard own(mutex_);
      waiters_[id].seen = now_;
      events_.notify_all();
      return now_ >= deadline;
    });
    {
      std::lock_guard own(mutex_);
      waiters_.erase(id);
    }
    events_.notify_all();
    return result;
  }

  // Moves time on, and returns once every wait has seen the new time: each has either ended
  // or gone back to waiting.
  void advance(std::chrono::milliseconds duration) {
    std::vector<Waiter> woken;
    TimePoint target;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      target = now_;
      for (const auto& [id, waiter] : waiters_) woken.push_back(waiter);
    }
    // Under the waiter's lock, so that a waiter between its check and its sleep is not missed.
    for (const Waiter& waiter : woken) {
      std::lock_guard lock(*waiter.mutex);
      waiter.changed->notify_all();
    }
    std::unique_lock lock(mutex_);
    events_.wait(lock, [&] {
      for (const auto& [id, waiter] : waiters_) {
        if (waiter.seen < target) return false;
      }
      return true;
    });
  }

  // Waits (up to `limit` of real time) until `count` waits have begun.
  bool await_waits(std::uint64_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return events_.wait_for(lock, limit, [&] { return begun_ >= count; });
  }
  std::uint64_t waits_begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  // Waits not ended yet.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  // The limit of every wait, in order.
  std::vector<std::chrono::milliseconds> limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  // What every sleep asked for, in milliseconds, in order.
  std::vector<long long> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  struct Waiter {
    std::condition_variable_any* changed = nullptr;
    std::mutex* mutex = nullptr;
    TimePoint seen;
  };
  std::mutex mutex_;
  std::condition_variable events_;
  TimePoint now_{std::chrono::hours(1)};
  std::uint64_t begun_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
  std::vector<std::chrono::milliseconds> limits_;
  std::vector<long long> sleeps_;
};

}  // namespace tw::testing
