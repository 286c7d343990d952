// The application's mark, a ring drawn with a few overlapping strokes, rendered at compile time
// with 4x4 supersampling.

#include <array>
#include <cstddef>
#include <cstdint>

#include "app/shell/icons.h"

namespace tw::shell {

namespace {

struct Stroke {
  double cx, cy, radius, width;
};

// The strokes for a 44-pixel canvas; smaller canvases scale them.
constexpr std::array<Stroke, 3> kRing{{
    {22.0, 22.0, 14.0, 3.2},
    {22.6, 21.4, 13.3, 2.4},
    {21.4, 22.6, 14.7, 2.0},
}};

constexpr bool in_ring(double x, double y, double scale) {
  for (const Stroke& s : kRing) {
    const double dx = x - s.cx * scale;
    const double dy = y - s.cy * scale;
    const double d2 = dx * dx + dy * dy;
    const double inner = (s.radius - s.width / 2) * scale;
    const double outer = (s.radius + s.width / 2) * scale;
    if (d2 >= inner * inner && d2 <= outer * outer) return true;
  }
  return false;
}

// Coverage of one pixel by the ring, 0 to 16 samples.
constexpr int ring_coverage(int px, int py, double scale) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      if (in_ring(px + (sx + 0.5) / 4, py + (sy + 0.5) / 4, scale)) ++hits;
    }
  }
  return hits;
}

constexpr std::uint8_t coverage_alpha(int hits) {
  return static_cast<std::uint8_t>((hits * 255 + 8) / 16);
}

constexpr std::size_t kTraySide = 44;
constexpr std::array<std::uint8_t, kTraySide* kTraySide* 4> kTrayPixels = [] {
  std::array<std::uint8_t, kTraySide * kTraySide * 4> out{};
  for (std::size_t y = 0; y < kTraySide; ++y) {
    for (std::size_t x = 0; x < kTraySide; ++x) {
      out[(y * kTraySide + x) * 4 + 3] =
          coverage_alpha(ring_coverage(static_cast<int>(x), static_cast<int>(y), 1.0));
    }
  }
  return out;
}();

// Inside a square of side 28 with corners of radius 6, centred on a 32-pixel canvas.
constexpr bool in_rounded_square(double x, double y) {
  constexpr double lo = 2, hi = 30, r = 6;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  const double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The ring on its near-white rounded square, `side` pixels wide, into side * side RGBA pixels.
constexpr void render_app_icon(std::size_t side, std::uint8_t* out) {
  const double unit = 32.0 / static_cast<double>(side);  // canvas units per pixel
  constexpr double scale = 22.0 / 44.0;                  // the ring fills the middle of the square
  constexpr double offset = 5.0;
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      int square = 0;
      int ring = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double fx = (static_cast<double>(x) + (sx + 0.5) / 4) * unit;
          const double fy = (static_cast<double>(y) + (sy + 0.5) / 4) * unit;
          if (!in_rounded_square(fx, fy)) continue;
          ++square;
          if (in_ring(fx - offset, fy - offset, scale)) ++ring;
        }
      }
      // Near-white paper, darkened where the ring covers it.
      const int shade = square == 0 ? 0 : 246 - (246 - 28) * ring / square;
      std::uint8_t* p = &out[(y * side + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(shade);
      p[3] = coverage_alpha(square);
    }
  }
}

constexpr std::size_t kWindowSide = 32;
constexpr std::array<std::uint8_t, kWindowSide* kWindowSide* 4> kWindowPixels = [] {
  std::array<std::uint8_t, kWindowSide * kWindowSide * 4> out{};
  render_app_icon(kWindowSide, out.data());
  return out;
}();

}  // namespace

const runtime::RgbaImage& tray_icon_image() {
  static const runtime::RgbaImage image{
      kTraySide, kTraySide, {kTrayPixels.begin(), kTrayPixels.end()}};
  return image;
}

const runtime::RgbaImage& default_window_icon() {
  static const runtime::RgbaImage image{
      kWindowSide, kWindowSide, {kWindowPixels.begin(), kWindowPixels.end()}};
  return image;
}

runtime::RgbaImage app_icon_image(std::uint32_t side) {
  runtime::RgbaImage image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  render_app_icon(side, image.pixels.data());
  return image;
}

}  // namespace tw::shell
