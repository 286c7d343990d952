#pragma once
// Raw pixel images.

#include <cstdint>
#include <vector>

namespace tw::runtime {

// 8-bit RGBA, rows from the top.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace tw::runtime
