// The GDI calls of a capture, passed through.
#include <windows.h>

#include "app/control/capture_api.h"

namespace tw::control {

namespace {

// `as` and `handle` reinterpret between the opaque GdiHandle and the Win32 handle types, so each
// override hands its handles straight through.
template <class H>
H as(GdiHandle value) {
  return reinterpret_cast<H>(value);
}
template <class H>
GdiHandle handle(H value) {
  return reinterpret_cast<GdiHandle>(value);
}

class GdiCapture final : public CaptureApi {
 public:
  // Each override calls the Win32 function of the same shape and returns its result, changing only
  // BOOL results to bool by comparing with zero.
  int system_metric(int index) override { return GetSystemMetrics(index); }
  GdiHandle desktop_window() override { return handle(GetDesktopWindow()); }
  GdiHandle get_dc(GdiHandle window) override { return handle(GetDC(as<HWND>(window))); }
  int release_dc(GdiHandle window, GdiHandle dc) override {
    return ReleaseDC(as<HWND>(window), as<HDC>(dc));
  }
  GdiHandle create_display_dc() override {
    // The "DISPLAY" driver with no device name gives a DC covering the whole display.
    return handle(CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr));
  }
  bool delete_dc(GdiHandle dc) override { return DeleteDC(as<HDC>(dc)) != 0; }
  GdiHandle create_compatible_dc(GdiHandle dc) override {
    return handle(CreateCompatibleDC(as<HDC>(dc)));
  }
  GdiHandle create_compatible_bitmap(GdiHandle dc, int width, int height) override {
    return handle(CreateCompatibleBitmap(as<HDC>(dc), width, height));
  }
  GdiHandle select_object(GdiHandle dc, GdiHandle object) override {
    const HGDIOBJ previous = SelectObject(as<HDC>(dc), as<HGDIOBJ>(object));
    // SelectObject reports failure as HGDI_ERROR; it becomes 0, the same "none" value the other
    // handle calls return when they fail.
    return previous == HGDI_ERROR ? 0 : handle(previous);
  }
  bool delete_object(GdiHandle object) override { return DeleteObject(as<HGDIOBJ>(object)) != 0; }
  bool bit_blt(GdiHandle dst, int x, int y, int width, int height, GdiHandle src, int src_x,
               int src_y, std::uint32_t rop) override {
    return BitBlt(as<HDC>(dst), x, y, width, height, as<HDC>(src), src_x, src_y, rop) != 0;
  }
  int get_di_bits(GdiHandle dc, GdiHandle bitmap, unsigned first_line, unsigned lines, void* bits,
                  const DibHeader& header) override {
    // Zero-initialised, so every header field not copied below, such as resolution and
    // colour-table counts, is zero when GetDIBits reads it.
    BITMAPINFO info{};
    info.bmiHeader.biSize = header.size;
    info.bmiHeader.biWidth = header.width;
    info.bmiHeader.biHeight = header.height;
    info.bmiHeader.biPlanes = header.planes;
    info.bmiHeader.biBitCount = header.bit_count;
    info.bmiHeader.biCompression = header.compression;
    info.bmiHeader.biSizeImage = header.image_size;
    return GetDIBits(as<HDC>(dc), as<HBITMAP>(bitmap), first_line, lines, bits, &info,
                     DIB_RGB_COLORS);
  }
  unsigned long last_error() override { return GetLastError(); }
};

}  // namespace

CaptureApi* platform_capture() {
  // A function-local static: built on the first call, then the same instance for every caller.
  static GdiCapture capture;
  return &capture;
}

}  // namespace tw::control
