#include "app/host/ssh_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tw::host {
namespace {

using Clock = SendPacer::Clock;
constexpr std::uint64_t kWindow = 2 * 1024 * 1024;
constexpr std::uint64_t kPacket = 32 * 1024;
constexpr auto kTick = std::chrono::microseconds(10);

// When a peer gives window back.
enum class Adjust {
  kEveryFewPackets,  // once more than three packets were taken (as OpenSSH's client does)
  kBelowHalf,        // only once less than half of its window is left
};

struct Road {
  std::string name;
  Adjust adjust;
  int one_way_ticks;             // delay each way
  std::uint64_t taken_per_tick;  // how fast the peer takes output
  std::uint64_t total;
};

struct Outcome {
  long ticks = 0;               // until the peer took the last byte
  std::uint64_t most_held = 0;  // the largest backlog the peer held
};

// A sender that always has output, on `road`, in simulated time; paced or not.
Outcome transfer(const Road& road, bool paced) {
  SendPacer pacer;
  std::uint64_t window = kWindow;  // as the sender sees it
  std::uint64_t peer_window = kWindow;
  std::uint64_t sent = 0, taken = 0, held = 0, unadjusted = 0;
  std::deque<std::pair<long, std::uint64_t>> data, adjusts;  // arrival tick, bytes
  Outcome out;
  for (long t = 0; taken < road.total; ++t) {
    if (t > 100'000'000 / kTick.count()) {
      ADD_FAILURE() << road.name << ": stalled with " << taken << " of " << road.total;
      break;
    }
    const Clock::time_point now = Clock::time_point{} + t * kTick;
    while (!data.empty() && data.front().first <= t) {
      held += data.front().second;
      data.pop_front();
    }
    out.most_held = std::max(out.most_held, held);
    const std::uint64_t take = std::min(held, road.taken_per_tick);
    held -= take;
    taken += take;
    unadjusted += take;
    const bool give_back = road.adjust == Adjust::kEveryFewPackets ? unadjusted > 3 * kPacket
                                                                   : peer_window < kWindow / 2;
    if (give_back && unadjusted > 0) {
      adjusts.emplace_back(t + road.one_way_ticks, unadjusted);
      peer_window += unadjusted;
      unadjusted = 0;
    }
    while (!adjusts.empty() && adjusts.front().first <= t) {
      window += adjusts.front().second;
      adjusts.pop_front();
    }
    std::uint64_t allowed = window;
    if (paced) allowed = pacer.allowance(static_cast<std::uint32_t>(window), now);
    const std::uint64_t n = std::min({allowed, road.total - sent, 8 * kPacket});
    if (n > 0) {
      if (paced) pacer.sent(n, now);
      sent += n;
      window -= n;
      peer_window -= n;
      data.emplace_back(t + road.one_way_ticks, n);
    }
    out.ticks = t;
  }
  return out;
}

TEST(SendPacer, KeepsThePeersBacklogShortWithoutSlowingAnyRoad) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const Road roads[] = {
      // A peer that is the slowest part, next to the sender: the pacer's case.
      {"loopback", Adjust::kEveryFewPackets, 5, 3000, 64 * kMiB},
      // Round trips of 40 and 80 ms: the whole window is needed to fill them.
      {"wide area", Adjust::kEveryFewPackets, 2000, 1000, 16 * kMiB},
      {"far", Adjust::kEveryFewPackets, 4000, 1000, 16 * kMiB},
      // A peer that waits for half of its window: never held back for good.
      {"late window", Adjust::kBelowHalf, 5, 3000, 32 * kMiB},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const Outcome plain = transfer(road, false);
    const Outcome paced = transfer(road, true);
    // No slower than sending all the window allows, but for a short start and one stall.
    EXPECT_LE(paced.ticks, plain.ticks * 11 / 10 + 2 * (SendPacer::kStallLimit / kTick) +
                               8 * road.one_way_ticks);
    if (road.name == "loopback") {
      EXPECT_GE(plain.most_held, kWindow * 3 / 4);
      EXPECT_LE(paced.most_held, SendPacer::kFloorBytes + 8 * kPacket);
    }
  }
}

}  // namespace
}  // namespace tw::host
