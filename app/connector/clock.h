#pragma once
// The connector's time: what sign-in and the tunnel supervisor read and wait on, so that tests
// can step it instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tw::connector {

class ConnectorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A wait without a time limit.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

  virtual ~ConnectorClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // With `lock` held on the mutex `changed` is notified under: waits until `done()`, a stop
  // request, or `limit` on this clock; returns done()'s last value.
  virtual bool wait_for(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock,
                        std::stop_token stop, std::chrono::milliseconds limit,
                        const std::function<bool()>& done) = 0;
};

ConnectorClock& steady_connector_clock();

}  // namespace tw::connector
