/*
 * Implements the capture API for tests. Each call appends its name to log and returns a fixed
 * handle, or 0 when that name is in fail. The handles are distinct constants, so the release and
 * delete entries can show which object came back to them. The bitmap size recorded by
 * create_compatible_bitmap is checked by the copy and the header read, and the read fills every
 * pixel with a known pattern. desktop_window is not logged, so a log shows only the calls a test
 * cares about.
 */
#pragma once
// A scripted GDI for tests: every call is logged, and the calls named in `fail` fail.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/control/capture_api.h"

namespace tw::control::testing {

constexpr GdiHandle kScreen = 0x10, kDesktopWindow = 0x20, kCreated = 0x30, kMemory = 0x40,
                    kBitmap = 0x50, kStock = 0x60;

class FakeCapture final : public CaptureApi {
 public:
  std::vector<std::string> log;
  std::set<std::string> fail;
  // Indexed by index minus kSmXVirtualScreen. The defaults describe a 4×3 virtual screen at the
  // origin.
  int metrics[4] = {0, 0, 4, 3};
  unsigned long error = 0;
  // Written as the fourth byte of every pixel, so a test can set what the encoder receives there.
  std::uint8_t fourth_byte = 0x7F;

  int system_metric(int index) override {
    log.push_back("metric " + std::to_string(index));
    return metrics[index - kSmXVirtualScreen];
  }
  GdiHandle desktop_window() override { return kDesktopWindow; }
  GdiHandle get_dc(GdiHandle window) override {
    const std::string call = window == 0 ? "GetDC(0)" : "GetDC(desktop)";
    return step(call, kScreen);
  }
  int release_dc(GdiHandle window, GdiHandle dc) override {
    log.push_back(std::string(window == kDesktopWindow ? "ReleaseDC(desktop" : "ReleaseDC(0") +
                  (dc == kScreen ? ",screen)" : ",?)"));
    return 1;
  }
  GdiHandle create_display_dc() override { return step("CreateDC", kCreated); }
  bool delete_dc(GdiHandle dc) override {
    // "?" marks a handle that should never reach this call.
    log.push_back(dc == kMemory ? "DeleteDC(memory)" : dc == kCreated ? "DeleteDC(created)" : "?");
    return true;
  }
  GdiHandle create_compatible_dc(GdiHandle) override { return step("CreateCompatibleDC", kMemory); }
  GdiHandle create_compatible_bitmap(GdiHandle, int w, int h) override {
    width_ = w;
    height_ = h;
    return step("CreateCompatibleBitmap", kBitmap);
  }
  GdiHandle select_object(GdiHandle, GdiHandle object) override {
    // Every successful select returns kStock as the previous object, so restoring it logs
    // SelectObject(stock).
    return step(object == kBitmap ? "SelectObject(bitmap)" : "SelectObject(stock)", kStock);
  }
  bool delete_object(GdiHandle object) override {
    log.push_back(object == kBitmap ? "DeleteObject(bitmap)" : "DeleteObject(?)");
    return true;
  }
  bool bit_blt(GdiHandle, int, int, int w, int h, GdiHandle src, int, int,
               std::uint32_t rop) override {
    const bool first = rop == kRopSrcCopyCaptureBlt;
    // The error is set before the result is known: 5 after the capture-flag copy, 6 after the
    // plain copy. last_error therefore names whichever copy ran last.
    error = first ? 5 : 6;
    // A copy whose size differs from the bitmap's, or whose source is not a screen DC, fails
    // without a log entry, because && stops before step runs.
    return w == width_ && h == height_ && (src == kScreen || src == kCreated) &&
           step(first ? "BitBlt(CAPTUREBLT)" : "BitBlt(SRCCOPY)", 1) != 0;
  }
  int get_di_bits(GdiHandle, GdiHandle, unsigned first, unsigned lines, void* bits,
                  const DibHeader& header) override {
    // The header is checked only on the success path. A scripted failure returns 0 before writing
    // anything.
    if (step("GetDIBits", 1) == 0) return 0;
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(header.size, 40u);
    EXPECT_EQ(header.width, width_);
    EXPECT_EQ(header.height, -height_);
    EXPECT_EQ(header.bit_count, 32);
    EXPECT_EQ(header.compression, 0u);
    EXPECT_EQ(header.image_size, static_cast<std::uint32_t>(width_ * height_ * 4));
    auto* p = static_cast<std::uint8_t*>(bits);
    // Fills width × height pixels. The blue byte is the pixel index truncated to 8 bits.
    for (int i = 0; i < width_ * height_; ++i, p += 4) {
      p[0] = static_cast<std::uint8_t>(i);  // blue
      p[1] = 100;
      p[2] = 200;  // red
      p[3] = fourth_byte;
    }
    // Reports every requested line as copied.
    return static_cast<int>(lines);
  }
  unsigned long last_error() override { return error; }

 private:
  GdiHandle step(const std::string& call, GdiHandle result) {
    log.push_back(call);
    // A failure is scripted by the same name that is logged.
    return fail.contains(call) ? 0 : result;
  }
  int width_ = 0;
  int height_ = 0;
};

}  // namespace tw::control::testing
