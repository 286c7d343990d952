#pragma once
// A mutex that stays unusable once a holder left its section by an exception, so that later
// callers get an error instead of a half-changed record.

#include <exception>
#include <mutex>
#include <string_view>

namespace tw {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
    }

    // False once the mutex is poisoned; the lock is held all the same, for cleanup.
    explicit operator bool() const { return !owner_->poisoned_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace tw
