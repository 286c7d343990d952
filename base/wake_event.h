#pragma once
// A flag that another thread raises to end a blocking poll. The waiter polls `pollable()` for
// readability beside what it is blocked on: a descriptor on POSIX, a socket for WSAPoll on
// Windows (which polls sockets only). Raising is safe from any thread and, on POSIX, from a
// signal handler.

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/result.h"

namespace tw {

class WakeEvent {
 public:
  // Fails only when the system has no descriptor or socket left.
  static Result<WakeEvent> create();

  WakeEvent() = default;  // empty: raising and clearing do nothing
  WakeEvent(WakeEvent&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  WakeEvent& operator=(WakeEvent&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  ~WakeEvent() { close(); }

  bool valid() const { return native_ != kNone; }
  // Stays raised until cleared, however many times it was raised.
  void raise() const;
  void clear() const;
  // True once raised, waiting at most `timeout_ms` (-1: for as long as it takes); an empty
  // event waits out the time. Leaves the event as it is.
  bool wait(int timeout_ms) const;

  std::intptr_t pollable() const { return native_; }
  int fd() const { return static_cast<int>(native_); }  // POSIX

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit WakeEvent(std::intptr_t native) : native_(native) {}
  void close();
  std::intptr_t native_ = kNone;
};

// A wake event that many threads raise often: only the first raise after a drain reaches the
// system. The waiter drains, then looks at what the raisers changed before their raise.
class CoalescingWake {
 public:
  explicit CoalescingWake(WakeEvent event) : event_(std::move(event)) {}
  void raise() {
    if (!pending_.exchange(true)) event_.raise();
  }
  void drain() {
    // Lowered before the flag: a raise between the two finds the flag set and raises nothing,
    // but its change is made and the look after the drain sees it. The other order could lower
    // the event of a raise that found the flag clear, and every later raise would find it set.
    event_.clear();
    pending_.store(false);
  }
  std::intptr_t pollable() const { return event_.pollable(); }

 private:
  WakeEvent event_;
  std::atomic<bool> pending_{false};
};

}  // namespace tw
