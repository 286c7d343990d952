#pragma once
// How far a channel's output runs ahead of what the peer has taken. The peer's window allows all
// of it in flight, but a peer that is itself the slowest part then holds all of it in its own
// buffers, and a large backlog costs it far more per byte than a short one (OpenSSH's client
// re-copies its backlog on every write). So the output in flight is kept near what the road
// holds without a queue: twice the rate at which the peer takes output times the fastest round
// trip seen, never less than a floor and never more than the window. The pacer stands aside for
// good when the peer gives no window back until more is sent (some peers wait for half of their
// window).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace tw::host {

class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // In flight at first and never less: some peers give window back only once three of the
  // largest packets have arrived, so it stays well above that.
  static constexpr std::size_t kFloorBytes = 512 * 1024;
  // No window back for this long (or eight of the fastest round trips, when longer) while held
  // back by the pacer: the peer waits for more, and the pacer stands aside.
  static constexpr auto kStallLimit = std::chrono::milliseconds(50);

  // How much may be sent now, given the peer's window for the channel.
  std::size_t allowance(std::uint32_t window, Clock::time_point now) {
    if (!started_) {
      started_ = true;
      first_window_ = window;
      last_progress_ = now;
    }
    if (off_) return window;
    settle(window, now);
    if (off_) return window;
    const std::uint64_t in_flight = window < first_window_ ? first_window_ - window : 0;
    if (in_flight >= cap_) {
      held_ = window > 0;
      if (held_ && now - last_progress_ >= stall_limit()) {
        off_ = true;
        held_ = false;
        return window;
      }
      return 0;
    }
    held_ = false;
    return static_cast<std::size_t>(std::min<std::uint64_t>(window, cap_ - in_flight));
  }

  void sent(std::size_t n, Clock::time_point now) {
    if (n == 0) return;
    if (sent_ == acked_) last_progress_ = now;  // nothing was in flight: the wait starts now
    sent_ += n;
    if (!off_ && samples_.size() < kMaxSamples) samples_.push_back({sent_, now, acked_});
  }

  // When the loop has to look again although nothing wakes it: while the pacer holds output
  // back, the moment it would stand aside.
  Clock::time_point deadline() const {
    if (off_ || !held_) return Clock::time_point::max();
    return last_progress_ + stall_limit();
  }

 private:
  struct Sample {
    std::uint64_t end;  // bytes sent up to and including this send
    Clock::time_point at;
    std::uint64_t acked_then;
  };
  static constexpr std::size_t kMaxSamples = 256;

  Clock::duration stall_limit() const {
    if (fastest_ == Clock::duration::max()) return kStallLimit;
    return std::max<Clock::duration>(kStallLimit, 8 * fastest_);
  }

  // What the window says the peer has taken since the first look, and what that tells of the
  // round trip and of the rate at which the peer takes output.
  void settle(std::uint32_t window, Clock::time_point now) {
    if (std::uint64_t{window} + sent_ < first_window_) return;
    const std::uint64_t acked = std::uint64_t{window} + sent_ - first_window_;
    if (acked <= acked_) return;
    acked_ = acked;
    last_progress_ = now;
    double rate = 0;  // bytes a second
    bool sampled = false;
    while (!samples_.empty() && samples_.front().end <= acked) {
      const Sample& s = samples_.front();
      const Clock::duration trip = now - s.at;
      fastest_ = std::min(fastest_, trip);
      if (trip > Clock::duration::zero()) {
        rate = std::max(rate, static_cast<double>(acked - s.acked_then) /
                                  std::chrono::duration<double>(trip).count());
        sampled = true;
      }
      samples_.pop_front();
    }
    if (!sampled) return;
    // Twice what the road holds at that rate without a queue.
    const double road = 2 * rate * std::chrono::duration<double>(fastest_).count();
    const double most = static_cast<double>(std::max<std::uint64_t>(first_window_, kFloorBytes));
    cap_ = static_cast<std::uint64_t>(std::clamp(road, static_cast<double>(kFloorBytes), most));
  }

  bool started_ = false;
  bool off_ = false;
  bool held_ = false;
  std::uint64_t first_window_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  std::uint64_t cap_ = kFloorBytes;
  Clock::duration fastest_ = Clock::duration::max();
  Clock::time_point last_progress_{};
  std::deque<Sample> samples_;
};

}  // namespace tw::host
