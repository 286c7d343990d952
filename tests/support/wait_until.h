#pragma once
// For events that send no notice a test could wait on (a window mapped, a file written by
// another process): polls `condition` every 20 ms for up to `seconds`. Native and Windows.

#include <chrono>
#include <functional>
#include <thread>

namespace tw::testing {

inline bool wait_until(const std::function<bool()>& condition, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace tw::testing
