/*
 * Test doubles for the probe. FakeBridge answers the BridgeControl calls from public fields the
 * test sets, and logs "take", "stopped" and "start" in call order. PauseRecorder stands in for the
 * pause function and lets a test move the bridge at a given pause count.
 */
#pragma once
// A scripted bridge for the probe's tests: its state moves only when the script says so.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/computer_use.h"

namespace tw::control::testing {

class FakeBridge final : public BridgeControl {
 public:
  explicit FakeBridge(std::uint32_t initial) : state_(initial) {}

  std::uint32_t state() override { return state_.load(); }
  void set_state(std::uint32_t value) { state_.store(value); }
  void set_stopped() override {
    note("stopped");
    state_.store(kBridgeStateStopped);
  }
  std::optional<Status> stop_taken_server() override {
    note("take");
    // With an empty slot the stop result is not consulted; otherwise the slot empties, so a second
    // take returns nothing.
    if (!has_server) return std::nullopt;
    has_server = false;
    return stop_result;
  }
  // A failing start leaves the state and slot untouched; a good one moves to state_after_start and
  // fills the slot.
  Status start() override {
    note("start");
    if (!start_result) return start_result;
    state_.store(state_after_start);
    has_server = true;
    return {};
  }
  // Ok unless failure_text is set, so a test can reach either of the probe's two failure texts.
  Status failure() override {
    if (!failure_text) return {};
    return make_error(*failure_text);
  }

  // Returns a copy under the lock, since the probe may be logging calls from another thread.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool has_server = true;
  Status stop_result;
  Status start_result;
  std::uint32_t state_after_start = kBridgeStateStarting;
  std::optional<std::string> failure_text;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::atomic<std::uint32_t> state_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Records the probe's pauses instead of sleeping; `on_pause` may move the bridge along.
struct PauseRecorder {
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(std::size_t count)> on_pause;
  std::function<void(std::chrono::milliseconds)> as_function() {
    return [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      if (on_pause) on_pause(pauses.size());
    };
  }
};

}  // namespace tw::control::testing
