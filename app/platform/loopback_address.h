#pragma once
// Where a server of ours listens on this machine.

#include <cstdint>
#include <string>

namespace tw {

struct LoopbackAddress {
  std::string ip;  // always "127.0.0.1"
  std::uint16_t port = 0;
};

}  // namespace tw
