#pragma once
// How a receiver gives a sender window back, as the sender's OpenSSH debug log shows it, and an
// upload that says when the road ahead of it is full. POSIX, header-only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace tw::testing {

inline constexpr std::uint64_t kChannelWindowBytes = 2097152;
inline constexpr std::uint64_t kChannelPacketBytes = 32768;

// The window adjusts an OpenSSH client's or server's debug log shows it received, in order.
inline std::vector<std::uint64_t> window_adjusts_in(const std::string& log) {
  constexpr std::string_view kMark = "rcvd adjust ";
  std::vector<std::uint64_t> sizes;
  for (auto at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1)) {
    sizes.push_back(std::strtoull(log.c_str() + at + kMark.size(), nullptr, 10));
  }
  return sizes;
}

// Window comes back a few packets at a time, never half a window at once, and all that was
// consumed of an upload of `bytes` is given back but for at most one window.
inline ::testing::AssertionResult credit_in_small_steps(const std::vector<std::uint64_t>& steps,
                                                        std::uint64_t bytes) {
  const std::uint64_t given = std::accumulate(steps.begin(), steps.end(), std::uint64_t{0});
  const std::uint64_t largest = steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end());
  if (largest <= 4 * kChannelPacketBytes && given + kChannelWindowBytes >= bytes) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure();
  failure << steps.size() << " steps, " << given << " bytes in all for " << bytes
          << ", the largest " << largest << ":";
  for (const std::uint64_t step : steps) failure << " " << step;
  return failure;
}

// Writes all of `data` to `fd` (a pipe or a socket, made non-blocking); `on_full` runs once, the
// first time `fd` takes no more for now. False when a write failed.
inline bool write_noting_full(int fd, std::string_view data, const std::function<void()>& on_full) {
  struct stat info {};
  const bool socket = ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool noted = false;
  while (!data.empty()) {
    const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                             : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!noted) {
      noted = true;
      on_full();
    }
    pollfd writable{fd, POLLOUT, 0};
    (void)::poll(&writable, 1, -1);
  }
  return true;
}

}  // namespace tw::testing
