// Screen capture cost: our PNG writer against libpng and libspng at level 6 on a busy 1920x1080
// picture, then capture + encode + base64 of the whole Xvfb screen through the dispatcher
// against ImageMagick's `import -window root png:-` on the same display.
//
//   png_bench [runs [tesselwick_app tesselwickctl]]   (needs Xvfb and ImageMagick's import)
// With the two programs, `tesselwickctl screen` through the running application is timed too.
#include <png.h>
#include <signal.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/control/capture_api.h"
#include "app/control/dispatch.h"
#include "app/control/png.h"
#include "protocol/envelope.h"
#include "tests/support/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using tw::protocol::Json;

using Clock = std::chrono::steady_clock;
// The size of the synthetic picture. show_on_root also pushes exactly this size to the root
// window.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Runs body `runs` times and returns the middle of the sorted times. For 7 runs that is index 3,
// the fourth fastest; for 6 it is index 3, the upper of the two middle values. runs must be at
// least 1, which main ensures.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A desktop-like picture: a photo-like backdrop, framed panels, lines of glyphs and a noisy
// image region. BGRX, as a capture delivers it.
std::vector<std::uint8_t> busy_picture() {
  // put stores blue at byte 0, green at byte 1, red at byte 2 and zero at byte 3. Seed 7 keeps the
  // picture and so the encoded sizes the same from run to run.
  std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 random(7);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = px.data() + (std::size_t{static_cast<unsigned>(y)} * kWidth + x) * 4;
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double v =
          0.5 + 0.25 * std::sin(x / 97.0) * std::cos(y / 61.0) + 0.2 * std::sin((x + 2 * y) / 23.0);
      const int n = static_cast<int>(random() % 9) - 4;
      put(x, y, static_cast<std::uint8_t>(std::clamp(40 + v * 120 + n, 0.0, 255.0)),
          static_cast<std::uint8_t>(std::clamp(70 + v * 100 + n, 0.0, 255.0)),
          static_cast<std::uint8_t>(std::clamp(110 + v * 90 + n, 0.0, 255.0)));
    }
  }
  // The mask 0x3E keeps bits 1 to 5, so a glyph row is at most 5 pixels wide inside its 6-pixel
  // cell. Bit 0, the left column, stays blank as spacing.
  std::uint8_t glyphs[96][8];
  for (auto& g : glyphs) {
    for (auto& row : g) row = static_cast<std::uint8_t>(random() & 0x3E);
  }
  // Each panel is {x, y, width, height}. The second overlaps the first and is drawn over it.
  const int panels[][4] = {{60, 40, 900, 620}, {700, 300, 1100, 700}, {1300, 80, 560, 900}};
  for (const auto& p : panels) {
    for (int y = p[1]; y < p[1] + p[3]; ++y) {
      for (int x = p[0]; x < p[0] + p[2]; ++x) {
        // Each panel gets a one-pixel grey frame, a 28-row title bar and a light body.
        const bool edge = x == p[0] || y == p[1] || x == p[0] + p[2] - 1 || y == p[1] + p[3] - 1;
        if (edge)
          put(x, y, 90, 90, 90);
        else if (y < p[1] + 28)
          put(x, y, 50, 80, 160);
        else
          put(x, y, 248, 248, 246);
      }
    }
    // Text lines start 40 rows below the panel top and are 14 rows apart, stopping while an 8-row
    // glyph still fits. The length ranges from 20 to p[2]/7 - 1 glyphs at 7 pixels each. For the
    // 900-wide panel that is 20 to 127.
    for (int line = p[1] + 40; line + 10 < p[1] + p[3]; line += 14) {
      const int length = 20 + static_cast<int>(random() % static_cast<unsigned>(p[2] / 7 - 20));
      for (int c = 0; c < length; ++c) {
        const auto& g = glyphs[random() % 96];
        for (int gy = 0; gy < 8; ++gy) {
          for (int gx = 0; gx < 6; ++gx) {
            if (g[gy] & (1 << gx)) put(p[0] + 8 + c * 7 + gx, line + gy, 20, 20, 30);
          }
        }
      }
    }
  }
  // A 540x280 block of random red, x^y green and (x*y)>>6 blue, which compresses poorly.
  for (int y = 760; y < 1040; ++y) {
    for (int x = 80; x < 620; ++x) {
      put(x, y, static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(x ^ y),
          static_cast<std::uint8_t>((x * y) >> 6));
    }
  }
  return px;
}

// Swaps bytes 0 and 2 and sets an opaque alpha, giving the RGBA that libpng and libspng take here.
// It is done once, outside their timings.
std::vector<std::uint8_t> to_rgba(const std::vector<std::uint8_t>& bgrx) {
  std::vector<std::uint8_t> rgba(bgrx.size());
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    rgba[i] = bgrx[i + 2], rgba[i + 1] = bgrx[i + 1], rgba[i + 2] = bgrx[i], rgba[i + 3] = 255;
  }
  return rgba;
}

// Encodes into a vector through a captureless lambda, which converts to libpng's callback pointer.
// PNG_ALL_FILTERS lets libpng choose a filter per row. Only the byte count is returned.
std::size_t libpng_encode(const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_filter(png, 0, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) {
    png_write_row(png, rgba.data() + std::size_t{static_cast<unsigned>(y)} * w * 4);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

// The PNG goes to libspng's own buffer, which is fetched only to be freed. size stays 0 when
// encoding fails.
std::size_t spng_encode(std::vector<std::uint8_t>& rgba, int w, int h) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
  spng_ihdr ihdr{static_cast<std::uint32_t>(w),
                 static_cast<std::uint32_t>(h),
                 8,
                 SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                 0,
                 0,
                 0};
  spng_set_ihdr(ctx, &ihdr);
  std::size_t size = 0;
  int error = 0;
  if (spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    free(spng_get_png_buffer(ctx, &size, &error));
  }
  spng_ctx_free(ctx);
  return size;
}

// The BGRX copy is grown to the size png_work_buffer_size gives for w x h, then handed to
// encode_png_in_place. The copy is part of every timed run. It returns 0 when encoding fails.
std::size_t ours_encode(const std::vector<std::uint8_t>& bgrx, int w, int h) {
  std::vector<std::uint8_t> work(bgrx);
  work.resize(tw::control::png_work_buffer_size(static_cast<std::uint32_t>(w),
                                                static_cast<std::uint32_t>(h)));
  auto png = tw::control::encode_png_in_place(work.data(), static_cast<std::uint32_t>(w),
                                              static_cast<std::uint32_t>(h));
  return png ? png->size : 0;
}

// Puts the picture on the root window, as its background, so every reader sees the same screen.
void show_on_root(const std::string& name, std::vector<std::uint8_t>& bgrx) {
  // Opens its own display connection. RetainPermanent keeps the pixmap, and so the background,
  // after XCloseDisplay, so later captures read these pixels.
  Display* d = XOpenDisplay(name.c_str());
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bgrx.data()), kWidth, kHeight, 32, 0);
  const Pixmap pixmap = XCreatePixmap(d, root, kWidth, kHeight, 24);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XSync(d, False);
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(d, gc);
  XSetCloseDownMode(d, RetainPermanent);
  XCloseDisplay(d);
}

// The bytes a command writes on its standard output.
std::size_t drain(const std::string& command) {
  // Returns 0 when popen fails.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char buffer[1 << 16];
  std::size_t total = 0;
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) total += n;
  pclose(pipe);
  return total;
}

// `tesselwickctl screen` against an application started on this display; 0 when it cannot run.
double ctl_ms(int runs, const std::string& app, const std::string& ctl, std::size_t* bytes) {
  // The child gets a fresh XDG_RUNTIME_DIR and exits with 127 if exec fails. The socket path is
  // built from the child's pid as fork returns it. tesselwickctl reaches the socket through
  // TESSELWICK_BRIDGE_SOCKET, and bytes holds the last run's output size.
  char folder[] = "/tmp/tw-png-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_RUNTIME_DIR", folder, 1);
    execl(app.c_str(), app.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string socket = std::string(folder) + "/tesselwick-control-" + std::to_string(pid);
  tw::testing::wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, 10);
  const std::string command = "TESSELWICK_BRIDGE_SOCKET='" + socket + "' '" + ctl + "' screen";
  const double ms = median_ms(runs, [&] { *bytes = drain(command); });
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string cleanup = std::string("rm -rf '") + folder + "'";
  if (std::system(cleanup.c_str()) != 0) return ms;
  return ms;
}

// Times the whole import process, from start to the end of its output. stderr is discarded, and
// bytes holds the last run's PNG size.
double import_ms(int runs, std::size_t* bytes) {
  return median_ms(runs, [&] {
    FILE* pipe = popen("import -window root png:- 2>/dev/null", "r");
    char buffer[1 << 16];
    std::size_t total = 0;
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) total += n;
    pclose(pipe);
    *bytes = total;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] sets the run count, with at least 1 and a default of 7.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<std::uint8_t> bgrx = busy_picture();
  std::vector<std::uint8_t> rgba = to_rgba(bgrx);

  std::size_t ours = 0, libpng = 0, spng = 0;
  const double ours_ms = median_ms(runs, [&] { ours = ours_encode(bgrx, kWidth, kHeight); });
  const double libpng_ms = median_ms(runs, [&] { libpng = libpng_encode(rgba, kWidth, kHeight); });
  const double spng_ms = median_ms(runs, [&] { spng = spng_encode(rgba, kWidth, kHeight); });
  std::printf("PNG encode of a busy 1920x1080 picture, level 6, adaptive filters (median of %d)\n",
              runs);
  std::printf("  %-28s %8.1f ms %10zu bytes\n", "ours (libdeflate)", ours_ms, ours);
  std::printf("  %-28s %8.1f ms %10zu bytes\n", "libpng (zlib)", libpng_ms, libpng);
  std::printf("  %-28s %8.1f ms %10zu bytes\n", "libspng (zlib)", spng_ms, spng);
  // A negative percentage means ours is smaller. For example, 2.0 MB against 2.1 MB gives -4.76%.
  std::printf("  ours vs libpng: %.2fx faster, %+.2f%% size\n", libpng_ms / ours_ms,
              100.0 * (double(ours) - double(libpng)) / double(libpng));

  // The picture is put on this display so that the dispatcher and import capture the same pixels.
  tw::testing::XDisplay x(false);
  show_on_root(x.name(), bgrx);
  const Json request = tw::protocol::control_request("bench", "screen", {});
  std::size_t reply_bytes = 0;
  std::size_t png_bytes = 0;
  // This calls the dispatcher directly, with no socket. The PNG size comes from the base64 length:
  // length/4*3 minus the '=' padding in the last two characters. For example, 8 characters ending
  // "==" give 6 - 2 = 4 bytes.
  const double road_ms = median_ms(runs, [&] {
    const Json reply =
        tw::control::dispatch_control_request(request, tw::control::platform_desktop());
    const std::string body = tw::protocol::encode_json(reply);
    reply_bytes = body.size();
    const auto& text = reply["data"]["image"]["base64"].get_ref<const std::string&>();
    png_bytes =
        text.size() / 4 * 3 - static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  });
  std::size_t import_bytes = 0;
  const double imagemagick_ms = import_ms(runs, &import_bytes);
  std::printf("\nWhole screen, capture + PNG + base64 + reply JSON (median of %d)\n", runs);
  std::printf("  %-28s %8.1f ms  PNG ~%zu bytes, reply %zu bytes\n", "screen (dispatcher)", road_ms,
              png_bytes, reply_bytes);
  std::printf("  %-28s %8.1f ms  PNG %zu bytes\n", "import -window root png:-", imagemagick_ms,
              import_bytes);
  std::printf("  ratio: %.2fx faster than import\n", imagemagick_ms / road_ms);
  // The tesselwickctl timing runs only when both program paths are given.
  if (argc > 3) {
    std::size_t ctl_bytes = 0;
    const double ctl = ctl_ms(runs, argv[2], argv[3], &ctl_bytes);
    std::printf("  %-28s %8.1f ms  output %zu bytes; %.2fx faster than import\n",
                "tesselwickctl screen", ctl, ctl_bytes, imagemagick_ms / ctl);
  }
  std::printf("  screen PNG vs libpng level 6 of the same pixels: %+.2f%%\n",
              100.0 * (double(png_bytes) - double(libpng)) / double(libpng));
  // Exits with 1 when the dispatcher's reply encoded to nothing.
  return reply_bytes > 0 ? 0 : 1;
}
