#pragma once
// Thread primitives of the concurrency model: a multi-producer queue that reports when every
// sender is gone, a one-shot slot, and a watch cell.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tw {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone; the item is dropped then.
  bool send(T item) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
    }
    // Outside the lock, so the woken receiver does not at once block on it again.
    core_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->ready.notify_all();
    }
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() { close(); }

  // The next item; nothing once the queue is empty and every sender is gone.
  std::optional<T> receive() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

namespace detail {
template <class T>
struct OneShotCore {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    reset();
    core_ = std::move(other.core_);
    return *this;
  }
  ~OneShotSender() { reset(); }

  // False when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_gone) {
        core_->value = std::move(value);
        delivered = true;
      }
      core_->sender_gone = true;
      core_->ready.notify_all();
    }
    core_.reset();
    return delivered;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_gone = true;
      core_->ready.notify_all();
    }
    // Outside the lock: this may be the last owner, and the mutex goes with the core.
    core_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() { close(); }

  // The value; nothing when the sender went away without one or the stop was requested.
  std::optional<T> wait(std::stop_token stop = {}) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, stop, [&] { return core_->sender_gone; });
    return std::exchange(core_->value, std::nullopt);
  }

  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, stop, timeout, [&] { return core_->sender_gone; });
    return std::exchange(core_->value, std::nullopt);
  }

  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      core_->value.reset();
    }
    // Outside the lock: this may be the last owner, and the mutex goes with the core.
    core_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

// A value with a version: readers wait for a change, a timeout or a stop request.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }

  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  // True when the version moved past `seen` before the timeout or the stop request.
  template <class Rep, class Period>
  bool wait_changed(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout,
                    std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, stop, timeout, [&] { return version_ != seen; });
  }

  bool wait_changed(std::uint64_t seen, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [&] { return version_ != seen; });
  }

  // The same with the caller's own waiting, for a clock of its own: `wait(changed, lock,
  // moved)` is called with the lock held and returns moved()'s last value.
  template <class Wait>
  bool wait_changed_with(std::uint64_t seen, Wait&& wait) const {
    std::unique_lock lock(mutex_);
    return wait(changed_, lock, [&] { return version_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace tw
