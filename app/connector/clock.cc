#include "app/connector/clock.h"

#include <thread>

namespace tw::connector {

namespace {

class SteadyClock final : public ConnectorClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    // In slices, so that huge intervals cannot overflow the sleep's own arithmetic.
    constexpr std::chrono::milliseconds kSlice = std::chrono::hours(1);
    while (duration > kSlice) {
      std::this_thread::sleep_for(kSlice);
      duration -= kSlice;
    }
    std::this_thread::sleep_for(duration);
  }
  bool wait_for(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                std::stop_token stop, std::chrono::milliseconds limit,
                const std::function<bool()>& done) override {
    if (limit == kNoLimit) return changed.wait(lock, stop, done);
    return changed.wait_for(lock, stop, limit, done);
  }
};

}  // namespace

ConnectorClock& steady_connector_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace tw::connector
