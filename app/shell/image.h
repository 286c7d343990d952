#pragma once
// Raw pixel images compiled into the program.

#include <cstdint>
#include <vector>

namespace tw::shell {

// 8-bit RGBA, rows from the top.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The tray icon: 44x44, black, the application's ring in the alpha channel alone.
const RgbaImage& tray_icon_image();
// The default window icon: 32x32, a dark ring on a near-white rounded square.
const RgbaImage& default_window_icon();

}  // namespace tw::shell
