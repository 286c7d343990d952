// The floor under `tesselwickctl screen --json`: the root window through MIT-SHM, libpng at
// level 6 with its default filters, the PNG written out as base64 and a line feed.
//   floor_screen           capture, encode, print
//   floor_screen --paint   first draw a busy, desktop-like picture on the root window and exit
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills a screen-sized buffer of 4-byte pixels, draws panels into it and makes it the root
// window's background. The fixed seed 7 gives the same picture on every run. Byte 0 of each pixel
// is the byte that main later reads back as blue.
void paint(Display* display) {
  const int screen = DefaultScreen(display);
  const int w = DisplayWidth(display, screen), h = DisplayHeight(display, screen);
  std::vector<char> px(std::size_t(w) * h * 4);
  std::mt19937 random(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // v stays within 0.05 to 0.95 and n within -4 to 4. For example, v = 0.5 and n = 0 give
      // bytes 155, 120 and 100.
      const double v =
          0.5 + 0.25 * std::sin(x / 97.0) * std::cos(y / 61.0) + 0.2 * std::sin((x + 2 * y) / 23.0);
      const int n = static_cast<int>(random() % 9) - 4;
      char* p = px.data() + (std::size_t(y) * w + x) * 4;
      p[0] = static_cast<char>(std::clamp(110 + v * 90 + n, 0.0, 255.0));
      p[1] = static_cast<char>(std::clamp(70 + v * 100 + n, 0.0, 255.0));
      p[2] = static_cast<char>(std::clamp(40 + v * 120 + n, 0.0, 255.0));
      // Byte 3 is padding and stays zero throughout.
      p[3] = 0;
    }
  }
  // Panels with lines of small glyph-like marks, as windows with text would give.
  for (int panel = 0; panel < 3; ++panel) {
    // Panel k starts at (w/20 + k*w/3, h/20 + k*h/8) and is w/4 wide and h/2 tall, clipped to the
    // screen. At 1920x1080, panel 2 starts at (1376, 324) and reaches x 1856 and y 864.
    const int x0 = w / 20 + panel * w / 3, y0 = h / 20 + panel * h / 8;
    for (int y = y0; y < std::min(h, y0 + h / 2); ++y) {
      for (int x = x0; x < std::min(w, x0 + w / 4); ++x) {
        char* p = px.data() + (std::size_t(y) * w + x) * 4;
        // Each 18-row band has 12 rows where about one pixel in five becomes ink, then 6 blank
        // rows, which reads as lines of text. Only bytes 0 to 2 are written.
        const bool ink = (y - y0) % 18 < 12 && (random() % 5 == 0);
        const char c = ink ? 30 : static_cast<char>(240);
        p[0] = p[1] = p[2] = c;
      }
    }
  }
  Visual* visual = DefaultVisual(display, screen);
  // The image points at px's storage, with 32-bit padding and bytes_per_line left for Xlib to
  // compute.
  XImage* image =
      XCreateImage(display, visual, static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                   0, px.data(), static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  const Window root = RootWindow(display, screen);
  Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                static_cast<unsigned>(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  // Setting the pixmap as background and then clearing the window repaints the root. XSync waits
  // until the server has done both before the image is torn down.
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  XSync(display, False);
  // data is cleared first so that XDestroyImage does not free px's storage, which the vector owns.
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(display, gc);
  // The pixmap stays as the background after we are gone.
  XSetCloseDownMode(display, RetainPermanent);
}

// libpng calls this for every block of output it produces. It appends the block to the std::string
// registered as the io pointer in main.
void write_png_data(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

// Standard base64 encoding: each 3 input bytes become 4 characters. A tail of 2 bytes gives three
// characters and one '=', and a tail of 1 byte gives two characters and "==". For 5 bytes, reserve
// asks for (5+2)/3*4 = 8.
std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (unsigned(std::uint8_t(in[i])) << 16) |
                       (unsigned(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += abc[v & 63];
  }
  if (i < in.size()) {
    unsigned v = unsigned(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= unsigned(std::uint8_t(in[i + 1])) << 8;
    out += abc[v >> 18], out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Exit codes: 2 when no display opens, 3 when the capture fails, and 4 when libpng reports an
// error.
int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  if (argc > 1 && std::strcmp(argv[1], "--paint") == 0) {
    paint(display);
    XCloseDisplay(display);
    return 0;
  }
  const int screen = DefaultScreen(display);
  const int w = DisplayWidth(display, screen), h = DisplayHeight(display, screen);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(
      display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
      ZPixmap, nullptr, &info, static_cast<unsigned>(w), static_cast<unsigned>(h));
  // The segment holds bytes_per_line*h bytes, which can be more than w*4 per row. IPC_RMID right
  // after attaching marks it for removal once both client and server detach, so it does not
  // outlive the process.
  info.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  info.readOnly = False;
  XShmAttach(display, &info);
  shmctl(info.shmid, IPC_RMID, nullptr);
  // One request copies the root window into the shared segment, with no pixel data sent over the
  // socket.
  if (!XShmGetImage(display, RootWindow(display, screen), image, 0, 0, AllPlanes)) return 3;

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pinfo = png_create_info_struct(png);
  // libpng jumps back here on any write error, making main return 4.
  if (setjmp(png_jmpbuf(png))) return 4;
  png_set_write_fn(png, &out, write_png_data, nullptr);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, pinfo, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, pinfo);
  // BGRX in memory: to RGBA with an opaque alpha, as our PNG holds it.
  std::vector<png_byte> row(std::size_t(w) * 4);
  for (int y = 0; y < h; ++y) {
    const auto* in =
        reinterpret_cast<const png_byte*>(image->data + std::size_t(y) * image->bytes_per_line);
    for (int x = 0; x < w; ++x) {
      // Bytes 0 and 2 are swapped. in advances by bytes_per_line per row, not by w*4.
      row[4 * x] = in[4 * x + 2], row[4 * x + 1] = in[4 * x + 1], row[4 * x + 2] = in[4 * x];
      row[4 * x + 3] = 0xFF;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, pinfo);
  png_destroy_write_struct(&png, &pinfo);
  // The whole PNG is held in memory first, then written as a single base64 line.
  const std::string text = base64(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  XShmDetach(display, &info);
  shmdt(info.shmaddr);
  XCloseDisplay(display);
  return 0;
}
