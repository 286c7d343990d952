#pragma once
// Who gets in among the connections that have not logged in yet. The tunnel's own relays always
// do, whatever other local programs hold. The others share the rest: below the start of early
// drops every newcomer is taken; from there on a growing share of them is turned away at random,
// up to all of them at the cap, so no crowd decides alone which newcomer gets the last places.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

namespace tw::host {

struct DesktopSshServerLimits;

// Counts one admitted connection until it logs in or ends.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  explicit AdmissionTicket(std::atomic<std::size_t>* count) : count_(count) {}
  AdmissionTicket(AdmissionTicket&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)) {}
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
      reset();
      count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
  }
  ~AdmissionTicket() { reset(); }
  void reset() {
    if (count_ != nullptr) std::exchange(count_, nullptr)->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* count_ = nullptr;  // the gate's, which outlives its tickets
};

class AdmissionGate {
 public:
  // `start` at or above `cap`: no early drops, only the cap. `percent`: the share turned away at
  // `start`, rising linearly to all at `cap`.
  AdmissionGate(std::size_t start, unsigned percent, std::size_t cap,
                std::uint32_t seed = std::random_device{}());
  explicit AdmissionGate(const DesktopSshServerLimits& limits);

  // A ticket for a connection that may go on, or nothing for one to close at once. `own`: a
  // relay of this process's tunnel, which is let in and not counted.
  std::optional<AdmissionTicket> admit(bool own);
  // Not-own connections holding a ticket.
  std::size_t waiting() const { return count_.load(); }

 private:
  std::size_t start_;
  unsigned percent_;
  std::size_t cap_;
  std::atomic<std::size_t> count_{0};
  std::mutex random_mutex_;
  std::minstd_rand random_;
};

}  // namespace tw::host
