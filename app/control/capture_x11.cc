// Linux stand-in for the GDI capture calls: the "screen DC" is the control thread's X connection,
// the bitmap remembers what BitBlt asked for, and GetDIBits reads the root window straight into
// the caller's buffer (MIT-SHM when the server offers it, XGetImage otherwise) in bands, so no
// second image-sized copy exists. Parts of the rectangle outside the root window stay zero.
// Ours first: Xlib defines a Status macro.
#include "app/control/capture_api.h"
#include "app/control/x11_connection.h"
#include "base/owned_thread.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <set>

namespace tw::control {

namespace {

// Upper bound on the bytes of one band; read_root divides it by the row size to get rows per band.
// For 1920 columns a row is 7680 bytes, so 16777216 / 7680 gives 2184 rows, and the clamp then
// cuts that to the rows actually visible, so a 1080-row screen is read in one band.
constexpr std::size_t kBandBytes = std::size_t{16} << 20;
// The only value desktop_window returns; get_dc ignores its window argument, so this token is
// never looked up.
constexpr GdiHandle kRootWindowToken = 1;

// What a screen DC handle points to: heap-allocated by open_screen, freed by close_screen, holding
// the control thread's display at the time it was opened.
struct ScreenConnection {
  Display* display = nullptr;
};

// A compatible bitmap records its size at creation and the source offset at bit_blt; blitted must
// be set before get_di_bits accepts it. screen is the DC given to create_compatible_bitmap, and
// read_root takes its display from it.
struct Bitmap {
  int width = 0;
  int height = 0;
  bool blitted = false;
  int src_x = 0;
  int src_y = 0;
  ScreenConnection* screen = nullptr;
};

// A memory DC knows its screen and the bitmap selected into it; it starts with stock_bitmap
// selected.
struct MemoryDc {
  ScreenConnection* screen = nullptr;
  Bitmap* selected = nullptr;
};

// The stock object a fresh memory DC holds, so SelectObject has something to hand back.
Bitmap stock_bitmap;

// Counts the zero bits below the lowest set bit, e.g. 0xFF00 gives 8; a zero mask gives 0.
int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Scales a channel of any width to 0..255. With a 5-bit mask such as 0xF800 the maximum is 31, so
// a raw 31 gives 255 and a raw 16 gives 16 * 255 / 31 = 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> mask_shift(mask);
  const unsigned long max = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(value * 255 / max);
}

// Copies `rows` rows of `image` into BGRX rows of `dst` (stride `dst_stride`).
void copy_rows(XImage* image, int columns, int rows, std::uint8_t* dst, std::size_t dst_stride,
               const Visual* visual) {
  // Fast path when the image already has the BGRX memory layout: 32 bits per pixel, little-endian,
  // red in bits 16-23, green 8-15 and blue 0-7. Rows are then copied byte for byte.
  const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                    visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
                    visual->blue_mask == 0xFF;
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* out = dst + dst_stride * static_cast<std::size_t>(r);
    if (bgrx) {
      // Source rows start bytes_per_line apart, which may include padding; only columns * 4 bytes
      // of each are copied.
      std::memcpy(out, image->data + static_cast<std::ptrdiff_t>(image->bytes_per_line) * r,
                  static_cast<std::size_t>(columns) * 4);
      continue;
    }
    // Slow path for any other layout: XGetPixel decodes each pixel, and the fourth byte of each
    // output pixel is left as it already was in dst.
    for (int c = 0; c < columns; ++c, out += 4) {
      const unsigned long pixel = XGetPixel(image, c, r);
      out[0] = channel(pixel, visual->blue_mask);
      out[1] = channel(pixel, visual->green_mask);
      out[2] = channel(pixel, visual->red_mask);
    }
  }
}

// One shared-memory image reused for every band; absent when the server cannot share memory.
class ShmBand {
 public:
  // Every early return leaves attached_ false, so usable() reports the band unusable and
  // shared_band drops it; the destructor frees whatever was created before the return.
  ShmBand(Display* display, Visual* visual, int depth, int width, int height) : display_(display) {
    if (!XShmQueryExtension(display)) return;
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image_ == nullptr) return;
    // Kept in rows so that fits can accept later requests of the same width for fewer rows.
    capacity_ = height;
    const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * height;
    // A private segment with owner-only read and write, sized for the full band.
    info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    // shmat signals failure with (char*)-1, not null; the pointers are cleared so the destructor
    // does not pass that address to shmdt.
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      return;
    }
    info_.readOnly = False;
    {
      // Attach is judged by both its return value and the trap, so an X error raised by the attach
      // also leaves the band unusable.
      x11::ErrorTrap trap(display);
      attached_ = XShmAttach(display, &info_) && !trap.failed();
    }
    // Marked for removal at once: the segment goes away with the last detach, even on a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  // Teardown order: the server detaches and XSync waits for it, then the local mapping goes, then
  // the image is destroyed.
  ~ShmBand() {
    // A connection that was replaced took its attachment with it.
    if (attached_ && display_ == x11::control_display()) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    // Reached when the segment was created but never mapped; the constructor returned before
    // marking it for removal, so it is marked here.
    if (info_.shmid >= 0 && info_.shmaddr == nullptr) shmctl(info_.shmid, IPC_RMID, nullptr);
    if (image_ != nullptr) {
      // The data is shared memory, not Xlib's allocation, so it is cleared before XDestroyImage
      // frees the image.
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  ShmBand(const ShmBand&) = delete;
  ShmBand& operator=(const ShmBand&) = delete;

  bool usable() const { return attached_; }
  // Reusable only on the same connection, for the exact same width, and for no more rows than were
  // allocated.
  bool fits(Display* display, int width, int height) const {
    return attached_ && display == display_ && image_->width == width && capacity_ >= height;
  }
  // Sets the image height to the band's row count so only those rows are read; each grab
  // overwrites the same buffer, so its rows must be copied out before the next call.
  XImage* grab(Window root, int x, int y, int rows) {
    image_->height = rows;
    return XShmGetImage(display_, root, image_, x, y, AllPlanes) ? image_ : nullptr;
  }

 private:
  Display* display_;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  XImage* image_ = nullptr;
  int capacity_ = 0;  // rows
  bool attached_ = false;
};

// Handles are heap pointers cast to GdiHandle: screen DCs are ScreenConnection, memory DCs
// MemoryDc, bitmaps Bitmap. bit_blt only records the source offset; get_di_bits performs the read
// into the caller's buffer.
class X11Capture final : public CaptureApi {
 public:
  // Answers only the virtual-screen width and height, from the default screen of the control
  // display; any other index, or no display, gives 0.
  int system_metric(int index) override {
    if (index != kSmCxVirtualScreen && index != kSmCyVirtualScreen) return 0;
    Display* display = x11::control_display();
    if (display == nullptr) return 0;
    const int screen = DefaultScreen(display);
    return index == kSmCxVirtualScreen ? DisplayWidth(display, screen)
                                       : DisplayHeight(display, screen);
  }

  GdiHandle desktop_window() override { return kRootWindowToken; }

  // get_dc and create_display_dc each allocate a fresh ScreenConnection; release_dc returns 1 on
  // success, as ReleaseDC does.
  GdiHandle get_dc(GdiHandle) override { return open_screen(); }
  int release_dc(GdiHandle, GdiHandle dc) override { return close_screen(dc) ? 1 : 0; }
  GdiHandle create_display_dc() override { return open_screen(); }
  // A handle found in memory_dcs_ is a memory DC; any other handle is treated as a
  // ScreenConnection.
  bool delete_dc(GdiHandle dc) override {
    auto* memory = reinterpret_cast<MemoryDc*>(dc);
    if (memory_dcs_.erase(memory) == 1) {
      delete memory;
      return true;
    }
    return close_screen(dc);
  }

  GdiHandle create_compatible_dc(GdiHandle dc) override {
    auto* screen = reinterpret_cast<ScreenConnection*>(dc);
    // The new DC starts with stock_bitmap selected, so the first select_object returns it and the
    // caller can select it back before deleting its own bitmap.
    auto* memory = new (std::nothrow) MemoryDc{screen, &stock_bitmap};
    if (memory == nullptr) return fail(ENOMEM);
    memory_dcs_.insert(memory);
    return reinterpret_cast<GdiHandle>(memory);
  }

  // The bitmap keeps the DC as its screen, and read_root later reads its display, so that screen
  // DC has to stay open until get_di_bits has run.
  GdiHandle create_compatible_bitmap(GdiHandle dc, int width, int height) override {
    if (width <= 0 || height <= 0) return fail(EINVAL);
    auto* bitmap = new (std::nothrow) Bitmap;
    if (bitmap == nullptr) return fail(ENOMEM);
    bitmap->width = width;
    bitmap->height = height;
    bitmap->screen = reinterpret_cast<ScreenConnection*>(dc);
    return reinterpret_cast<GdiHandle>(bitmap);
  }

  GdiHandle select_object(GdiHandle dc, GdiHandle object) override {
    auto* memory = reinterpret_cast<MemoryDc*>(dc);
    Bitmap* previous = memory->selected;
    memory->selected = reinterpret_cast<Bitmap*>(object);
    return reinterpret_cast<GdiHandle>(previous);
  }

  // stock_bitmap is one static shared by every memory DC, so deleting it is refused with false.
  bool delete_object(GdiHandle object) override {
    auto* bitmap = reinterpret_cast<Bitmap*>(object);
    if (bitmap == &stock_bitmap) return false;
    delete bitmap;
    return true;
  }

  bool bit_blt(GdiHandle dst, int x, int y, int width, int height, GdiHandle src, int src_x,
               int src_y, std::uint32_t) override {
    auto* memory = reinterpret_cast<MemoryDc*>(dst);
    auto* screen = reinterpret_cast<ScreenConnection*>(src);
    Bitmap* bitmap = memory->selected;
    // Only a blit of the whole bitmap to the origin is accepted, and only into a memory DC holding
    // a bitmap of its own.
    if (bitmap == &stock_bitmap || x != 0 || y != 0 || width != bitmap->width ||
        height != bitmap->height) {
      return failed(EINVAL);
    }
    // The read itself happens in get_di_bits; here the server only has to answer.
    Window root = None;
    int at_x = 0, at_y = 0;
    unsigned root_width = 0, root_height = 0, border = 0, depth = 0;
    // A round trip that only shows the server still answers; the geometry it returns is discarded.
    if (!XGetGeometry(screen->display, DefaultRootWindow(screen->display), &root, &at_x, &at_y,
                      &root_width, &root_height, &border, &depth)) {
      return failed(EIO);
    }
    bitmap->blitted = true;
    bitmap->src_x = src_x;
    bitmap->src_y = src_y;
    return true;
  }

  int get_di_bits(GdiHandle, GdiHandle object, unsigned first_line, unsigned lines, void* bits,
                  const DibHeader& header) override {
    auto* bitmap = reinterpret_cast<Bitmap*>(object);
    if (!bitmap->blitted || first_line != 0 || header.bit_count != 32 ||
        header.width != bitmap->width || header.height != -bitmap->height ||
        lines != static_cast<unsigned>(bitmap->height)) {
      fail(EINVAL);
      return 0;
    }
    // Returns the number of lines read, as GetDIBits does, or 0 on failure.
    return read_root(*bitmap, static_cast<std::uint8_t*>(bits)) ? bitmap->height : 0;
  }

  unsigned long last_error() override { return last_error_; }

 private:
  // Records an errno-style code for last_error and returns the 0 handle; failed gives false to the
  // bool methods.
  GdiHandle fail(int error) {
    last_error_ = static_cast<unsigned long>(error);
    return 0;
  }
  bool failed(int error) {
    fail(error);
    return false;
  }

  GdiHandle open_screen() {
    Display* display = x11::control_display();
    if (display == nullptr) return fail(static_cast<int>(x11::kNoDisplayError));
    auto* connection = new (std::nothrow) ScreenConnection{display};
    if (connection == nullptr) return fail(ENOMEM);
    return reinterpret_cast<GdiHandle>(connection);
  }

  bool close_screen(GdiHandle dc) {
    auto* connection = reinterpret_cast<ScreenConnection*>(dc);
    if (connection == nullptr) return false;
    delete connection;
    return true;
  }

  // Clips the bitmap's rectangle to the root window, then reads it band by band straight into
  // bits, whose rows are bitmap.width * 4 bytes; bytes outside the clip are not written.
  bool read_root(const Bitmap& bitmap, std::uint8_t* bits) {
    Display* display = bitmap.screen->display;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int root_width = DisplayWidth(display, screen);
    const int root_height = DisplayHeight(display, screen);
    const std::size_t stride = static_cast<std::size_t>(bitmap.width) * 4;

    // The part of the rectangle that lies on the root window; 64-bit so edges cannot overflow.
    const long long left = std::max<long long>(bitmap.src_x, 0);
    const long long top = std::max<long long>(bitmap.src_y, 0);
    const long long right = std::min<long long>(0LL + bitmap.src_x + bitmap.width, root_width);
    const long long bottom = std::min<long long>(0LL + bitmap.src_y + bitmap.height, root_height);
    // A rectangle entirely off the root window reads nothing and still succeeds; e.g. src_x -100
    // with width 50 gives right -50, below left 0.
    if (left >= right || top >= bottom) return true;
    const int columns = static_cast<int>(right - left);
    const int rows = static_cast<int>(bottom - top);
    // Points at the first visible pixel. With src_x -10, src_y -5 and width 100 this skips 5 rows
    // of 400 bytes plus 10 pixels, 40 bytes.
    std::uint8_t* dst = bits + stride * static_cast<std::size_t>(top - bitmap.src_y) +
                        static_cast<std::size_t>(left - bitmap.src_x) * 4;
    // At least one row per band, so rows wider than the byte limit still progress, and at most the
    // visible rows.
    const int band = static_cast<int>(std::clamp<std::size_t>(
        kBandBytes / (static_cast<std::size_t>(columns) * 4), 1, static_cast<std::size_t>(rows)));

    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    // One trap spans the whole read, so an X error in any band shows up in trap.failed().
    x11::ErrorTrap trap(display);
    // Null means no shared memory, and every band goes through XGetImage instead.
    ShmBand* shm = shared_band(display, visual, depth, columns, band);
    for (int done = 0; done < rows; done += band) {
      const int count = std::min(band, rows - done);
      const int y = static_cast<int>(top) + done;
      std::uint8_t* out = dst + stride * static_cast<std::size_t>(done);
      if (shm != nullptr) {
        XImage* image = shm->grab(root, static_cast<int>(left), y, count);
        // A failed shared read discards the segment, so it is not reused.
        if (image == nullptr || trap.failed()) {
          // The next capture starts with a fresh segment.
          shm_.reset();
          return failed(EIO);
        }
        copy_rows(image, columns, count, out, stride, visual);
        continue;
      }
      // XGetImage allocates a new image for each band, destroyed once its rows are copied.
      XImage* image =
          XGetImage(display, root, static_cast<int>(left), y, static_cast<unsigned>(columns),
                    static_cast<unsigned>(count), AllPlanes, ZPixmap);
      if (image == nullptr || trap.failed()) {
        if (image != nullptr) XDestroyImage(image);
        return failed(EIO);
      }
      copy_rows(image, columns, count, out, stride, visual);
      XDestroyImage(image);
    }
    return true;
  }

  // The segment stays from one capture to the next: a fresh one costs its creation and a page
  // fault per page on both sides, about as much as the capture itself.
  ShmBand* shared_band(Display* display, Visual* visual, int depth, int width, int rows) {
    // An existing segment is reused when it fits; otherwise it is rebuilt, and a null result sends
    // read_root to XGetImage.
    if (shm_ && shm_->fits(display, width, rows)) return shm_.get();
    // The old segment is released before the new one is created, so two are never held at once.
    shm_.reset();
    shm_ = std::make_unique<ShmBand>(display, visual, depth, width, rows);
    if (!shm_->usable()) shm_.reset();
    return shm_.get();
  }

  std::unique_ptr<ShmBand> shm_;
  // The live memory DCs, which is how delete_dc tells them from screen DCs.
  std::set<MemoryDc*> memory_dcs_;
  // The code of the last failure; a later success does not clear it.
  unsigned long last_error_ = 0;
};

}  // namespace

CaptureApi* platform_capture() {
  // Never destroyed: at exit the display may be gone before it, and the system drops the segment.
  return &leak_forever<X11Capture>();
}

}  // namespace tw::control
