#pragma once
// A flag that another thread raises to end a blocking poll. The waiter polls `pollable()` for
// readability beside what it is blocked on: a descriptor on POSIX, a socket for WSAPoll on
// Windows (which polls sockets only). Raising is safe from any thread and, on POSIX, from a
// signal handler.

#include <cstdint>
#include <utility>

#include "base/result.h"

namespace tw::base {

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

  std::intptr_t pollable() const { return native_; }
  int fd() const { return static_cast<int>(native_); }  // POSIX

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit WakeEvent(std::intptr_t native) : native_(native) {}
  void close();
  std::intptr_t native_ = kNone;
};

}  // namespace tw::base
