#pragma once
// An SSH relay on loopback that flips one bit of one packet after the key exchange
// (tests/support/tamper_relay.py, which the runs under wine start themselves): a test puts it
// between a real client and server agreed on AES-GCM and reads how the connection ended.
// POSIX.

#include <cstddef>
#include <optional>
#include <string>

#include "app/platform/process.h"
#include "base/unique_fd.h"

namespace tw::testing {

class TamperRelay {
 public:
  enum class Direction { kToServer, kToClient };
  enum class Spot { kCiphertext, kTag };
  // The altered packet is the first that starts `offset` bytes or more after NEWKEYS.
  TamperRelay(int target_port, Direction direction, Spot spot, std::size_t offset);
  ~TamperRelay();  // the relay ends with its input
  TamperRelay(const TamperRelay&) = delete;
  TamperRelay& operator=(const TamperRelay&) = delete;

  int port() const { return port_; }

  // Whether the side that received the altered packet closed the connection that carried it
  // first; nothing when no such connection ended within `seconds`.
  std::optional<bool> closed_by_victim(double seconds);

 private:
  std::string next_line(double seconds);

  std::optional<Process> process_;
  UniqueFd in_, out_;
  std::string buffered_;
  int port_ = 0;
};

}  // namespace tw::testing
