#pragma once
// Raw control frames for tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::ctl {

inline std::string frame_header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

inline std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace tw::ctl
