/*
 * Turns a screen rectangle into PNG bytes and builds the replies of two commands: the whole
 * virtual desktop, and the on-screen rectangle of one window. capture_screen_rect refuses bad
 * sizes before any API call. It then opens a screen DC through three fallbacks, held by a ScreenDc
 * that gives it back the matching way when the function returns. Next it makes a memory DC and
 * bitmap, copies the screen into them and reads the pixels as 32-bit top-down rows into a buffer
 * the PNG encoder reuses in place. It releases its GDI objects in reverse order and only then
 * reports the first failure. The handlers check the session before touching the API, and they turn
 * an allocation failure while building the JSON into a control error.
 */
#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "app/control/capture_api.h"
#include "app/control/desktop_guard.h"
#include "app/control/handlers.h"
#include "app/control/window_list_api.h"
#include "base/base64.h"

namespace tw::control {

namespace {

// The screen DC with the way it has to be given back; released once, when the capture ends.
class ScreenDc {
 public:
  // kWindowDc came from get_dc and must go back through release_dc with the same window.
  // kCreatedDc came from create_display_dc and is deleted instead.
  enum class Form { kWindowDc, kCreatedDc };
  ScreenDc(CaptureApi& api, GdiHandle dc, GdiHandle window, Form form)
      : api_(api), dc_(dc), window_(window), form_(form) {}
  // With copying deleted there is no implicit move either, so the destructor's release runs
  // exactly once and open_screen_dc has to build the optional with std::in_place.
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  ~ScreenDc() {
    if (form_ == Form::kWindowDc) {
      api_.release_dc(window_, dc_);
    } else {
      api_.delete_dc(dc_);
    }
  }
  GdiHandle get() const { return dc_; }

 private:
  CaptureApi& api_;
  GdiHandle dc_;
  GdiHandle window_;
  Form form_;
};

// The first non-zero DC wins, in this order: get_dc(0), then get_dc on the desktop window, then a
// newly created display DC. Each form records how it must be released.
std::optional<ScreenDc> open_screen_dc(CaptureApi& api) {
  if (const GdiHandle dc = api.get_dc(0); dc != 0) {
    return std::optional<ScreenDc>(std::in_place, api, dc, 0, ScreenDc::Form::kWindowDc);
  }
  // The desktop window is only looked up once the first get_dc has returned 0.
  const GdiHandle desktop = api.desktop_window();
  if (const GdiHandle dc = api.get_dc(desktop); dc != 0) {
    return std::optional<ScreenDc>(std::in_place, api, dc, desktop, ScreenDc::Form::kWindowDc);
  }
  if (const GdiHandle dc = api.create_display_dc(); dc != 0) {
    return std::optional<ScreenDc>(std::in_place, api, dc, 0, ScreenDc::Form::kCreatedDc);
  }
  return std::nullopt;
}

// Takes 64-bit values so that a window's bounds are reported as measured, even when the capture
// had to clamp them.
Json bounds_object(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// The PNG as the reply's image object; the PNG is freed as soon as its text exists.
Json image_object(ByteBuffer png) {
  std::string text;
  base64_append(png.data.get(), png.size, text);
  png = ByteBuffer{};
  Json image = Json::object();
  image["mimeType"] = "image/png";
  image["base64"] = std::move(text);
  return image;
}

// A width or height beyond 32 bits still has to fail the size checks, whatever its sign.
std::int32_t clamp_extent(std::int64_t extent) {
  // Without the clamp, a width of 4,294,967,306 (2^32 + 10) would truncate to 10 and be captured.
  // Clamped, it becomes INT32_MAX and fails the pixel limit, and any negative value becomes -1 and
  // fails the positive check.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(extent, -1, INT32_MAX));
}

// Returned when building the JSON reply throws std::bad_alloc.
Error out_of_memory() {
  return control_error("Could not allocate memory for the capture reply");
}

}  // namespace

// The unsigned casts keep the value because capture_screen_rect has already refused non-positive
// sizes. An encoder error is passed through unchanged.
Result<ByteBuffer> encode_capture_png(ByteBuffer pixels, std::int32_t width, std::int32_t height) {
  auto png = encode_png_in_place(pixels.data.get(), static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height));
  if (!png) return std::move(png).error();
  return std::move(png).value();
}

Result<ByteBuffer> capture_screen_rect(CaptureApi& api, std::int32_t x, std::int32_t y,
                                       std::int32_t width, std::int32_t height) {
  // Both size checks come before the first API call, so a refused size leaves the API untouched.
  if (width <= 0 || height <= 0) return invalid_argument("Capture dimensions must be positive");
  // The product is taken in 64 bits, so even INT32_MAX squared cannot wrap. 8192 × 4096 =
  // 33,554,432 equals the limit and passes, while 8283 × 4051 = 33,554,433 is refused.
  const std::uint64_t pixel_count = std::uint64_t(width) * std::uint64_t(height);
  if (pixel_count > kMaxCapturePixels) {
    return invalid_argument("Capture dimensions exceed the safe size limit");
  }

  // screen lives until the function returns, so its DC is released after the inner block has freed
  // the memory DC and bitmap.
  std::optional<ScreenDc> screen = open_screen_dc(api);
  if (!screen) return control_error("Could not open the interactive desktop device context");

  // Declared after the screen DC, so it is freed before the DC is released on every path.
  ByteBuffer pixels;
  // A failed copy is stored rather than returned, so the bitmap is still read and the cleanup
  // below still runs. It is reported only after that cleanup.
  std::optional<Error> blt_error;
  int lines = 0;
  {
    // Each failure in this block undoes the earlier steps in reverse order. A bitmap failure
    // deletes the memory DC, and a select failure deletes the bitmap and then the DC.
    const GdiHandle memory_dc = api.create_compatible_dc(screen->get());
    if (memory_dc == 0)
      return control_error("Could not allocate the capture memory device context");
    const GdiHandle bitmap = api.create_compatible_bitmap(screen->get(), width, height);
    if (bitmap == 0) {
      api.delete_dc(memory_dc);
      return control_error("Could not allocate the capture bitmap");
    }
    // previous is the object the bitmap replaced. It is selected back before the bitmap is
    // deleted, so the bitmap is no longer in the DC when it is deleted.
    const GdiHandle previous = api.select_object(memory_dc, bitmap);
    if (previous == 0) {
      api.delete_object(bitmap);
      api.delete_dc(memory_dc);
      return control_error("Could not select the capture bitmap");
    }

    // The copy with the capture flag is tried first and the plain copy only if it fails.
    // last_error is read right after the second failure, so the error reported is that call's
    // error.
    if (!api.bit_blt(memory_dc, 0, 0, width, height, screen->get(), x, y, kRopSrcCopyCaptureBlt) &&
        !api.bit_blt(memory_dc, 0, 0, width, height, screen->get(), x, y, kRopSrcCopy)) {
      blt_error = windows_control_error(api.last_error());
    }

    // The negative height asks for top-down rows. image_size is at most 33,554,432 × 4 =
    // 134,217,728 bytes, which fits in 32 bits.
    DibHeader header;
    header.width = width;
    header.height = -height;
    header.image_size = static_cast<std::uint32_t>(pixel_count * 4);
    // The buffer has png_work_buffer_size bytes, so the encoder can work inside it. A null data
    // pointer marks a failed allocation; the read is then skipped, but the cleanup still runs.
    pixels = allocate_zeroed(png_work_buffer_size(static_cast<std::uint32_t>(width),
                                                  static_cast<std::uint32_t>(height)));
    if (pixels.data) {
      lines = api.get_di_bits(memory_dc, bitmap, 0, static_cast<unsigned>(height),
                              pixels.data.get(), header);
    }

    // Releases happen in reverse order of acquisition: deselect, delete the bitmap, delete the
    // memory DC.
    api.select_object(memory_dc, previous);
    api.delete_object(bitmap);
    api.delete_dc(memory_dc);
  }

  // When several steps failed, the copy error wins, then the allocation failure, then an empty
  // read.
  if (blt_error) return std::move(*blt_error);
  if (!pixels.data) return control_error("Could not allocate the capture pixel buffer");
  if (lines == 0) return control_error("Windows returned no capture pixels");
  return encode_capture_png(std::move(pixels), width, height);
}

// The session guard comes first, so a disconnected session makes no capture call at all.
HandlerResult capture_desktop(Desktop& desktop, const ParsedArguments&) {
  TW_TRY(session_guard(desktop));
  if (desktop.capture == nullptr) return area_unavailable("capture");
  CaptureApi& api = *desktop.capture;
  // The virtual screen's origin can be negative when a monitor sits left of or above the primary
  // one.
  const int x = api.system_metric(kSmXVirtualScreen);
  const int y = api.system_metric(kSmYVirtualScreen);
  const int width = api.system_metric(kSmCxVirtualScreen);
  const int height = api.system_metric(kSmCyVirtualScreen);
  auto png = capture_screen_rect(api, x, y, width, height);
  if (!png) return std::move(png).error();
  // The try covers only the building of the JSON. Capture failures have already come back as
  // results.
  try {
    Json data = Json::object();
    data["image"] = image_object(std::move(png).value());
    data["bounds"] = bounds_object(x, y, width, height);
    return data;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

HandlerResult capture_window_or_region(Desktop& desktop, const ParsedArguments& args) {
  TW_TRY(session_guard(desktop));
  // This handler needs both the capture API and the window list.
  if (desktop.capture == nullptr || desktop.windows == nullptr) return area_unavailable("see");
  auto window = resolve_target_window(*desktop.windows, args.options);
  if (!window) return std::move(window).error();
  // A minimized window is refused before any capture is attempted.
  if (window->minimized) {
    return control_error("The requested window is minimized and has no truthful visible pixels");
  }
  const WindowRect& r = window->rect;
  // 64-bit: a rectangle wider than 32 bits can hold is refused by the size checks, not wrapped.
  const std::int64_t width = std::int64_t{r.right} - r.left;
  const std::int64_t height = std::int64_t{r.bottom} - r.top;
  auto png = capture_screen_rect(*desktop.capture, r.left, r.top, clamp_extent(width),
                                 clamp_extent(height));
  if (!png) return std::move(png).error();
  try {
    Json data = Json::object();
    data["windowId"] = window_id(window->handle);
    data["pid"] = window->pid;
    data["image"] = image_object(std::move(png).value());
    // The bounds carry the unclamped 64-bit extents, not the clamped values that were passed to
    // the capture.
    data["bounds"] = bounds_object(r.left, r.top, width, height);
    data["captureMode"] = "visible-screen-region";
    return data;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace tw::control
