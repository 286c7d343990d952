#pragma once
// Screen capture primitives of the desktop layer, shaped like the GDI calls a capture makes so
// that the order of acquisition, fallbacks and releases is shared logic. Windows passes them
// through to gdi32/user32; the Linux stand-in reads the X root window.

#include <cstdint>

#include "app/control/command_arguments.h"
#include "app/control/png.h"

namespace tw::control {

// An HWND, HDC, HBITMAP or HGDIOBJ value; 0 is none.
using GdiHandle = std::uintptr_t;

inline constexpr int kSmXVirtualScreen = 76;
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
inline constexpr std::uint32_t kRopSrcCopyCaptureBlt = 0x40cc0020;
inline constexpr std::uint32_t kRopSrcCopy = 0xcc0020;

inline constexpr std::uint64_t kMaxCapturePixels = 33'554'432;

// The fields of the BITMAPINFOHEADER a capture asks for; the rest are zero.
struct DibHeader {
  std::uint32_t size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows top-down
  std::uint16_t planes = 1;
  std::uint16_t bit_count = 32;
  std::uint32_t compression = 0;  // BI_RGB
  std::uint32_t image_size = 0;
};

class CaptureApi {
 public:
  virtual ~CaptureApi() = default;
  virtual int system_metric(int index) = 0;
  virtual GdiHandle desktop_window() = 0;
  virtual GdiHandle get_dc(GdiHandle window) = 0;
  virtual int release_dc(GdiHandle window, GdiHandle dc) = 0;
  virtual GdiHandle create_display_dc() = 0;  // CreateDCW("DISPLAY", ...)
  virtual bool delete_dc(GdiHandle dc) = 0;
  virtual GdiHandle create_compatible_dc(GdiHandle dc) = 0;
  virtual GdiHandle create_compatible_bitmap(GdiHandle dc, int width, int height) = 0;
  virtual GdiHandle select_object(GdiHandle dc, GdiHandle object) = 0;
  virtual bool delete_object(GdiHandle object) = 0;
  virtual bool bit_blt(GdiHandle dst, int x, int y, int width, int height, GdiHandle src, int src_x,
                       int src_y, std::uint32_t rop) = 0;
  // Lines copied into `bits` (DIB_RGB_COLORS), 0 on failure.
  virtual int get_di_bits(GdiHandle dc, GdiHandle bitmap, unsigned first_line, unsigned lines,
                          void* bits, const DibHeader& header) = 0;
  // The thread's last error right after a failed call.
  virtual unsigned long last_error() = 0;
};

// PNG bytes of the screen rectangle, or the failure of the first step that failed.
Result<ByteBuffer> capture_screen_rect(CaptureApi& api, std::int32_t x, std::int32_t y,
                                       std::int32_t width, std::int32_t height);

// Encodes (and consumes) a BGRX buffer of png_work_buffer_size(width, height) bytes.
Result<ByteBuffer> encode_capture_png(ByteBuffer pixels, std::int32_t width, std::int32_t height);

}  // namespace tw::control
