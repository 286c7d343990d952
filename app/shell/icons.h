#pragma once
// The application's images, compiled into the program.

#include <cstdint>

#include "app/runtime/image.h"

namespace tw::shell {

// The tray icon: 44x44, black, the application's ring in the alpha channel alone.
const runtime::RgbaImage& tray_icon_image();
// The default window icon: 32x32, a dark ring on a near-white rounded square.
const runtime::RgbaImage& default_window_icon();
// The default window icon's picture at any size (the programs' icon files are made from it).
runtime::RgbaImage app_icon_image(std::uint32_t side);

}  // namespace tw::shell
